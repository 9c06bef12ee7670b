#include "sdk2/proxy/http_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tunnelcore::proxy {
namespace {

// A client that sends `text` and ends its data.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  IoResult Read(std::span<std::byte> buffer) override {
    if (offset_ == text_.size()) return IoResult::Failed(EndOfData());
    const std::size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    return IoResult::Done(n);
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

// Found by fuzzing: a client that ends before sending anything passed for a complete request
// with an empty method and target.
TEST(ReadHttpRequestTest, AStreamThatEndsAtOnceIsNoRequest) {
  TextReader empty("");
  auto request = ReadHttpRequest(empty);
  ASSERT_FALSE(request);
  EXPECT_TRUE(request.error().IsEndOfData()) << request.error().Text();

  TextReader whole("GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
  auto ok = ReadHttpRequest(whole);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->method, "GET");
}

}  // namespace
}  // namespace tunnelcore::proxy
