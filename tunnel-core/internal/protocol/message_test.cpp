/*
 * Tests the frame format and the protobuf schema byte for byte. In-memory streams stand in for the
 * connection: ByteStream hands out fixed bytes in bounded pieces and then a chosen error, WriteLog
 * records each write separately and can fail one of them, and MessageLogCapture redirects the
 * standard logger's lines so a test can check what ReadMessage logged.
 */
#include "internal/protocol/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"

namespace tunnelcore::protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each int becomes one char, so byte values above 127 can be written as numbers.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The prefix need not match the payload's size, which lets tests build frames whose length
// promises more or fewer bytes than follow.
std::string Frame(std::uint32_t length, const std::string& payload = {}) {
  std::string out = Bytes({int(length >> 24) & 0xff, int(length >> 16) & 0xff,
                           int(length >> 8) & 0xff, int(length) & 0xff});
  return out + payload;
}

// A stream over fixed bytes, read in small pieces, ending with `end` once they run out.
class ByteStream : public Reader {
 public:
  explicit ByteStream(std::string data, Error end = EndOfData())
      : data_(std::move(data)), end_(std::move(end)) {}
  IoResult Read(std::span<std::byte> buffer) override {
    // Once the data is used up every read returns `end_`, so a test picks between a clean end and
    // another error.
    if (pos_ == data_.size()) return IoResult::Failed(end_);
    // At most 64 KiB per read, so a 1 MiB payload arrives in sixteen pieces.
    std::size_t n = std::min({buffer.size(), data_.size() - pos_, std::size_t{65536}});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return IoResult::Done(n);
  }
  std::size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  Error end_;
  std::size_t pos_ = 0;
};

// Keeps every write apart; the write numbered `fail_at` (from 0) fails.
class WriteLog : public Writer {
 public:
  IoResult Write(std::span<const std::byte> data) override {
    // A failed write still adds an empty entry, so `writes.size()` counts attempts, the failed one
    // included.
    if (static_cast<int>(writes.size()) == fail_at) {
      writes.emplace_back();
      return IoResult::Failed(Error("write " + std::to_string(fail_at) + " failed"));
    }
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return IoResult::Done(data.size());
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  int fail_at = -1;
};

// Collects the core logger's lines.
class MessageLogCapture {
 public:
  MessageLogCapture() {
    // The previous sink is kept and put back in the destructor, so captures on the stack nest and
    // leave other tests unaffected.
    previous_ = logger::SetStdSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~MessageLogCapture() { logger::SetStdSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  logger::LineSink previous_;
};

std::string Encode(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

TEST(WriteMessageTest, DomainConnectRequestIsTheElevenKnownBytes) {
  socks5_protocol::ConnectRequest request;
  request.set_addr_type(socks5_protocol::DOMAIN);
  request.set_address("a");
  request.set_port(80);
  WriteLog out;
  ASSERT_TRUE(WriteMessage(out, Encode(request)));
  // Four length bytes for 7, then the payload, in which 0x61 is "a" and 0x50 is port 80.
  EXPECT_EQ(out.All(), Bytes({0x00, 0x00, 0x00, 0x07, 0x08, 0x01, 0x12, 0x01, 0x61, 0x18, 0x50}));
  EXPECT_EQ(out.writes.size(), 2u);
}

TEST(WriteMessageTest, Ipv4ConnectRequestCarriesNoAddressType) {
  socks5_protocol::ConnectRequest request;
  request.set_addr_type(socks5_protocol::IPV4);
  request.set_address("1.2.3.4");
  request.set_port(443);
  const std::string payload = Encode(request);
  // IPV4 is the enumeration's zero value and is left out of the encoding; port 443 is the varint
  // 0xbb 0x03 (0x3b with the continuation bit, then 443 >> 7 = 3).
  EXPECT_EQ(payload, Bytes({0x12, 0x07}) + "1.2.3.4" + Bytes({0x18, 0xbb, 0x03}));
}

TEST(WriteMessageTest, EmptyPayloadIsFourZeroBytesInTwoWrites) {
  WriteLog out;
  ASSERT_TRUE(WriteMessage(out, ""));
  EXPECT_EQ(out.All(), Bytes({0, 0, 0, 0}));
  // The second write is empty: an empty payload is still written.
  EXPECT_THAT(out.writes, ElementsAre(Bytes({0, 0, 0, 0}), ""));
}

TEST(WriteMessageTest, ReturnsTheFirstFailingWritesError) {
  for (int fail_at : {0, 1}) {
    WriteLog out;
    out.fail_at = fail_at;
    Status st = WriteMessage(out, "payload");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "write " + std::to_string(fail_at) + " failed");
    // With fail_at 0 only the length write is tried; with 1 the length went out and the payload
    // write failed, and nothing further is attempted.
    EXPECT_EQ(out.writes.size(), static_cast<std::size_t>(fail_at + 1));
  }
}

TEST(ReadMessageTest, ReadsAFrameAndPrintsItsProgress) {
  testing::internal::CaptureStdout();
  ByteStream in(Frame(3, "abc") + "next");
  auto payload = ReadMessage(in);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(*payload, "abc");
  // 4 length bytes plus 3 payload bytes: the following "next" is left for the next frame.
  EXPECT_EQ(in.Consumed(), 7u);
  EXPECT_EQ(out, "读取消息长度开始\n读取消息长度完成 [0 0 0 3]\n");
}

TEST(ReadMessageTest, LargestFrameIsReadWhole) {
  const std::string payload(1'048'576, 'q');
  ByteStream in(Frame(1'048'576, payload));
  testing::internal::CaptureStdout();
  auto got = ReadMessage(in);
  // 1048576 is exactly kMaxMessageSize, the largest length accepted.
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[0 16 0 0]"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_EQ(*got, payload);
}

TEST(ReadMessageTest, OversizedFrameIsRefusedAndItsPayloadLeftUnread) {
  struct Case {
    std::uint32_t length;
    const char* text;
  };
  for (const Case& c : {Case{1'048'577, "消息过大: 1048577 bytes"},
                        Case{0xffffffff, "消息过大: 4294967295 bytes"}}) {
    ByteStream in(Frame(c.length, std::string(16, 'x')));
    testing::internal::CaptureStdout();
    auto got = ReadMessage(in);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    // Only the length is consumed; the 16 payload bytes stay unread.
    EXPECT_EQ(in.Consumed(), 4u);
  }
}

TEST(ReadMessageTest, EmptyFrameDecodesToDefaults) {
  ByteStream in(Frame(0));
  testing::internal::CaptureStdout();
  auto got = ReadMessage(in);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, IsEmpty());
  socks5_protocol::ConnectResponse response;
  // A zero-length payload parses as a message with every field at its default.
  ASSERT_TRUE(response.ParseFromString(*got));
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(), "");
}

TEST(ReadMessageTest, StreamsThatEndEarly) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    bool logged;  // failures in the length are logged, those in the payload are not
  };
  // Ends in the length come back as read (EOF before any byte, unexpected EOF after some); an end
  // anywhere in the payload, even before its first byte, becomes unexpected EOF.
  const Case cases[] = {
      {"before the length", "", "EOF", true},
      {"after one length byte", Bytes({0}), "unexpected EOF", true},
      {"after three length bytes", Bytes({0, 0, 0}), "unexpected EOF", true},
      {"right after the length", Frame(5), "unexpected EOF", false},
      {"inside the payload", Frame(5, "ab"), "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLogCapture log;
    ByteStream in(c.bytes);
    testing::internal::CaptureStdout();
    auto got = ReadMessage(in);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    if (c.logged) {
      // Exactly one line, since the length failure is logged once and INFO passes the logger's
      // threshold.
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_THAT(log.lines[0],
                  HasSubstr(std::string("[INFO] quic: 读取消息长度失败: ") + c.error + "\n"));
    } else {
      EXPECT_THAT(log.lines, IsEmpty());
    }
  }
}

TEST(ReadMessageTest, OtherStreamErrorsComeBackUnchanged) {
  const Error reset("stream reset", Error::Kind::kReset);
  // One case each: before the length, inside the length, inside the payload; an error other than
  // the end is never turned into unexpected EOF.
  for (const std::string& bytes : {std::string(), Bytes({0, 0}), Frame(4, "x")}) {
    ByteStream in(bytes, reset);
    testing::internal::CaptureStdout();
    auto got = ReadMessage(in);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "stream reset");
    EXPECT_TRUE(got.error().Is(Error::Kind::kReset));
  }
}

TEST(SchemaTest, FieldNumbersAndEnumerations) {
  socks5_protocol::AuthRequest auth;
  auth.set_version(1);
  auth.set_token("t");
  auth.set_client_id("c");
  auth.set_timestamp(2);
  auth.set_nonce(3);
  auth.set_ip("i");
  // Each tag byte is the field number shifted left 3 plus the wire type (0 varint, 2
  // length-delimited); 0x32 is field 6, ip, as a string.
  EXPECT_EQ(Encode(auth),
            Bytes({0x08, 1, 0x12, 1, 't', 0x1a, 1, 'c', 0x20, 2, 0x28, 3, 0x32, 1, 'i'}));

  socks5_protocol::AuthResponse answer;
  answer.set_status(socks5_protocol::AUTH_SERVER_ERROR);
  answer.set_user_id("u");
  answer.set_message("m");
  answer.set_expires_at(4);
  answer.set_server_id("s");
  // AUTH_SERVER_ERROR encodes as 5, one past AUTH_RATE_LIMIT.
  EXPECT_EQ(Encode(answer), Bytes({0x08, 5, 0x12, 1, 'u', 0x1a, 1, 'm', 0x20, 4, 0x2a, 1, 's'}));

  socks5_protocol::ConnectResponse ok;
  ok.set_success(true);
  ok.set_error("e");
  EXPECT_EQ(Encode(ok), Bytes({0x08, 1, 0x12, 1, 'e'}));

  socks5_protocol::EchoRequest echo;
  echo.set_message("hi");
  EXPECT_EQ(Encode(echo), Bytes({0x0a, 2, 'h', 'i'}));
  socks5_protocol::EchoResponse echoed;
  // An EchoRequest's bytes parse as an EchoResponse, so both keep the message in field 1.
  ASSERT_TRUE(echoed.ParseFromString(Encode(echo)));
  EXPECT_EQ(echoed.message(), "hi");

  socks5_protocol::HeartbeatMessage beat;
  beat.set_type(socks5_protocol::HeartbeatMessage::PONG);
  beat.set_timestamp(9);
  EXPECT_EQ(Encode(beat), Bytes({0x08, 1, 0x10, 9}));

  socks5_protocol::Message message;
  message.mutable_connect_request()->set_port(1);
  // The connect request is field 3 (0x1a) of Message, holding only port 1.
  EXPECT_EQ(Encode(message), Bytes({0x1a, 2, 0x18, 1}));
  message.mutable_heartbeat();
  EXPECT_TRUE(message.has_heartbeat());
  // Setting the heartbeat clears the connect request.
  EXPECT_FALSE(message.has_connect_request());

  EXPECT_EQ(socks5_protocol::AUTH_SUCCESS, 0);
  EXPECT_EQ(socks5_protocol::AUTH_FAILED, 1);
  EXPECT_EQ(socks5_protocol::AUTH_INVALID, 2);
  EXPECT_EQ(socks5_protocol::AUTH_EXPIRED, 3);
  EXPECT_EQ(socks5_protocol::AUTH_RATE_LIMIT, 4);
  EXPECT_EQ(socks5_protocol::IPV6, 2);
  EXPECT_EQ(socks5_protocol::HeartbeatMessage::PING, 0);
}

TEST(SchemaTest, DecodingIgnoresUnknownFields) {
  socks5_protocol::ConnectResponse response;
  // 0x78 is field 15 as a varint, which ConnectResponse lacks; it is skipped and the fields around
  // it still decode.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x08, 1, 0x78, 5, 0x12, 1, 'e'})));
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.error(), "e");
}

TEST(AddressTypeTextTest, NamesAndNumbers) {
  EXPECT_EQ(AddressTypeText(0), "IPV4");
  EXPECT_EQ(AddressTypeText(1), "DOMAIN");
  EXPECT_EQ(AddressTypeText(2), "IPV6");
  EXPECT_EQ(AddressTypeText(7), "7");
  // Values outside the enumeration, negative ones included, come back as their decimal number.
  EXPECT_EQ(AddressTypeText(-1), "-1");
}

}  // namespace
}  // namespace tunnelcore::protocol
