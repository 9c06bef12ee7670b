/*
 * Tests the byte counters and the two copies using a Sink writer, which can fail after a byte
 * limit, and a Source reader, which hands out its data and then returns a fixed error. The
 * counters are shared by the whole process, so the fixture empties both before each test.
 */
#include "sdk2/tunnel/byte_counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tunnelcore::tunnel {
namespace {

// Takes everything; optionally fails after `limit` bytes, keeping the ones before it.
class Sink : public Writer {
 public:
  explicit Sink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  IoResult Write(std::span<const std::byte> data) override {
    // n is the number of bytes still allowed: with a limit of 3 and 10 bytes offered, n is 3 and
    // the write fails.
    std::size_t n = std::min(data.size(), limit_ - got.size());
    got.append(reinterpret_cast<const char*>(data.data()), n);
    if (n < data.size()) return IoResult::Failed(Error("broken pipe"), n);
    return IoResult::Done(n);
  }
  std::string got;

 private:
  std::size_t limit_;
};

// Hands out `data` in reads no larger than the buffer, then ends with `end`.
class Source : public Reader {
 public:
  Source(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  IoResult Read(std::span<std::byte> buffer) override {
    // Records the largest buffer offered, so a test can check the copy's buffer size.
    largest_buffer = std::max(largest_buffer, buffer.size());
    // Once the data is used up, every read returns end_ with no bytes.
    if (data_.empty()) return IoResult::Failed(end_);
    std::size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_.erase(0, n);
    return IoResult::Done(n);
  }
  std::size_t largest_buffer = 0;

 private:
  std::string data_;
  Error end_;
};

class ByteCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters keep values left by other tests, so they are drained before each test.
    SnapshotAndResetUpload();
    SnapshotAndResetDownload();
  }
};

TEST_F(ByteCountersTest, SecondSwapWithoutTrafficGivesZero) {
  UploadBytes.fetch_add(7);
  DownloadBytes.fetch_add(9);
  EXPECT_EQ(SnapshotAndResetUpload(), 7);
  // With no traffic in between, a second swap finds nothing.
  EXPECT_EQ(SnapshotAndResetUpload(), 0);
  EXPECT_EQ(SnapshotAndResetDownload(), 9);
  EXPECT_EQ(SnapshotAndResetDownload(), 0);
}

TEST_F(ByteCountersTest, CountingWriterCountsThePartOfAFailedWrite) {
  Sink sink(3);
  CountingWriter writer(sink, UploadBytes);
  // With a limit of 3 and 10 bytes, 3 are written, the error is returned, and the counter grows by
  // 3.
  IoResult r = writer.Write(AsBytes("0123456789"));
  EXPECT_EQ(r.count, 3u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "broken pipe");
  EXPECT_EQ(SnapshotAndResetUpload(), 3);
  EXPECT_EQ(SnapshotAndResetDownload(), 0);
  // The writer's fields refer to the very sink and counter it was given.
  EXPECT_EQ(&writer.W, &sink);
  EXPECT_EQ(&writer.Counter, &UploadBytes);
}

TEST_F(ByteCountersTest, ConcurrentAddsAndSwapsLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 20000;
  std::atomic<bool> writing{true};
  std::int64_t swapped = 0;
  // The swapper drains the counter while the writers add to it; its total plus one last drain must
  // equal every byte written.
  std::thread swapper([&] {
    while (writing.load()) swapped += SnapshotAndResetDownload();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([] {
      class Null : public Writer {
       public:
        IoResult Write(std::span<const std::byte> d) override { return IoResult::Done(d.size()); }
      } null;
      CountingWriter writer(null, DownloadBytes);
      for (int i = 0; i < kWrites; ++i) writer.Write(AsBytes("abc"));
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  swapper.join();
  swapped += SnapshotAndResetDownload();
  // 3 bytes × 4 writers × 20000 writes = 240000.
  EXPECT_EQ(swapped, std::int64_t{3} * kWriters * kWrites);
}

TEST_F(ByteCountersTest, CopiesCountTheirDirectionAndTreatTheEndAsSuccess) {
  const std::string data(100000, 'z');
  Source up_source(data, EndOfData());
  Sink up_sink;
  EXPECT_TRUE(CopyUpload(up_sink, up_source));
  EXPECT_EQ(up_sink.got, data);
  // 100000 bytes are read in pieces, and the largest buffer offered is exactly 32768 bytes.
  EXPECT_EQ(up_source.largest_buffer, 32u * 1024);

  Source down_source("hello", EndOfData());
  Sink down_sink;
  EXPECT_TRUE(CopyDownload(down_sink, down_source));
  // Each copy counted only its own direction: 100000 bytes up and 5 bytes down.
  EXPECT_EQ(SnapshotAndResetUpload(), 100000);
  EXPECT_EQ(SnapshotAndResetDownload(), 5);
}

TEST_F(ByteCountersTest, CopiesReturnReadAndWriteFailures) {
  Source failing("abc", Error("connection reset", Error::Kind::kReset));
  Sink sink;
  // The source hands out "abc" and then a reset error; the copy returns that error after writing
  // the bytes.
  Status st = CopyUpload(sink, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection reset");
  EXPECT_EQ(sink.got, "abc");

  Source source("0123456789", EndOfData());
  Sink short_sink(4);
  // The sink takes 4 of the 10 bytes and then fails.
  st = CopyDownload(short_sink, source);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "broken pipe");
  // The upload counter still holds the 3 bytes from the failed read above, and the download
  // counter holds the 4 bytes the short sink took.
  EXPECT_EQ(SnapshotAndResetUpload(), 3);
  EXPECT_EQ(SnapshotAndResetDownload(), 4);
}

}  // namespace
}  // namespace tunnelcore::tunnel
