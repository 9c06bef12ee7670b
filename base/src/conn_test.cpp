/*
 * Tests ReadFull and WriteAll against scripted peers. ScriptedReader replays bytes and errors step
 * by step, an idle reader never makes progress, and a dribbling writer takes one byte per call
 * until it is told to fail.
 */
#include "base/conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace base {
namespace {

// Hands out the scripted results one per call.
class ScriptedReader : public Reader {
 public:
  // One scripted result. Its bytes are handed out over as many calls as the buffer needs, and its
  // error comes with the last of them.
  struct Step {
    std::string bytes;
    std::optional<Error> error;
  };
  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  IoResult Read(std::span<std::byte> buffer) override {
    // Once the script runs out, every read reports end of data, so an empty script is an immediate
    // EOF.
    if (steps_.empty()) return IoResult::Failed(EndOfData());
    Step& step = steps_.front();
    std::size_t n = std::min(buffer.size(), step.bytes.size());
    std::memcpy(buffer.data(), step.bytes.data(), n);
    step.bytes.erase(0, n);
    // Bytes remain in this step, so its error waits until they are all handed out.
    if (!step.bytes.empty()) return IoResult::Done(n);
    std::optional<Error> error = step.error;
    steps_.pop_front();
    return IoResult{n, error};
  }

 private:
  std::deque<Step> steps_;
};

std::string ConnText(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each case reads into a 4-byte buffer. "abc" with EndOfData fills 3 of 4 and gives "unexpected
// EOF". "abcd" with EndOfData fills the buffer and succeeds.
TEST(ReadFullTest, EndsOfDataByPosition) {
  struct Case {
    const char* name;
    std::deque<ScriptedReader::Step> steps;
    const char* want;  // nullptr: success
  };
  std::vector<Case> cases;
  cases.push_back({"whole in pieces", {{"ab", {}}, {"cd", {}}}, nullptr});
  cases.push_back({"last bytes with the end", {{"abcd", EndOfData()}}, nullptr});
  cases.push_back({"end before any byte", {}, "EOF"});
  cases.push_back({"end after some bytes", {{"ab", {}}}, "unexpected EOF"});
  cases.push_back({"end together with some bytes", {{"abc", EndOfData()}}, "unexpected EOF"});
  cases.push_back({"other error kept", {{"a", Error("boom")}}, "boom"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(std::move(c.steps));
    std::string buffer(4, '\0');
    Status st = ReadFull(reader, AsWritableBytes(buffer));
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(buffer, "abcd");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(ReadFullTest, ReaderThatNeverProgressesIsAnError) {
  class Idle : public Reader {
   public:
    // Returns zero bytes and no error on every call, so ReadFull stops after its idle-read limit.
    IoResult Read(std::span<std::byte>) override { return IoResult::Done(0); }
  } idle;
  std::string buffer(1, '\0');
  EXPECT_FALSE(ReadFull(idle, AsWritableBytes(buffer)));
}

TEST(WriteAllTest, LoopsOverShortWritesAndStopsAtTheFirstError) {
  class Dribble : public Writer {
   public:
    IoResult Write(std::span<const std::byte> data) override {
      if (fail_after == 0) return IoResult::Failed(Error("broken"));
      --fail_after;
      got += ConnText(data.first(1));
      return IoResult::Done(1);
    }
    // Calls left before Write starts failing. 100 is more than the five-byte first write needs.
    int fail_after = 100;
    std::string got;
  } dribble;
  EXPECT_TRUE(WriteAll(dribble, AsBytes("hello")));
  EXPECT_EQ(dribble.got, "hello");

  // Two calls succeed and the third fails, so "xy" is appended and the error text comes back
  // unchanged.
  dribble.fail_after = 2;
  Status st = WriteAll(dribble, AsBytes("xyz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "broken");
  EXPECT_EQ(dribble.got, "helloxy");
}

}  // namespace
}  // namespace base
