#include "connection/stream_map.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quic {
namespace {

// Times well after the epoch, which stands for "never".
Time StreamAt(int ms) { return Time{} + std::chrono::seconds(1) + std::chrono::milliseconds(ms); }
constexpr Duration kRtt = std::chrono::milliseconds(10);

class StreamMapTest : public ::testing::Test {
 protected:
  Options options;
  std::unique_ptr<StreamMap> map;
  std::array<std::byte, 4000> packet{};

  void Start(std::uint64_t peer_data, std::uint64_t peer_stream_data, std::uint64_t peer_streams) {
    options.initial_stream_receive_window = 1000;
    options.max_stream_receive_window = 1000;
    options.initial_connection_receive_window = 1500;
    options.max_connection_receive_window = 1500;
    options.max_incoming_streams = 2;
    map = std::make_unique<StreamMap>(options);
    TransportParameters p;
    p.initial_max_data = peer_data;
    p.initial_max_stream_data_bidi_remote = peer_stream_data;
    p.initial_max_stream_data_bidi_local = peer_stream_data;
    p.initial_max_streams_bidi = peer_streams;
    map->ApplyPeerParameters(p);
  }
  // The frames the map writes into one packet of this size, control frames first.
  std::vector<frame::Frame> Send(std::size_t size = 1200) {
    wire::Writer w{std::span(packet).first(size)};
    std::vector<SentFrame> sent;
    map->WriteMaxData(w, sent);
    map->WriteBlocked(w, sent);
    map->WriteStreamFrames(w, sent);
    std::vector<frame::Frame> frames;
    wire::Reader r(w.Written());
    while (!r.Empty()) {
      auto f = frame::Parse(r);
      EXPECT_TRUE(f.has_value());
      if (!f) break;
      frames.push_back(*f);
    }
    EXPECT_EQ(frames.size(), sent.size());
    return frames;
  }
  template <typename F>
  static std::vector<F> Only(const std::vector<frame::Frame>& frames) {
    std::vector<F> out;
    for (const auto& f : frames) {
      if (auto* x = std::get_if<F>(&f)) out.push_back(*x);
    }
    return out;
  }
  static std::size_t StreamBytes(const std::vector<frame::Frame>& frames) {
    std::size_t n = 0;
    for (const auto& s : Only<frame::StreamFrame>(frames)) n += s.data.size();
    return n;
  }
};

// Which stream each packet carries: a stream in bulk keeps the front for its turn, then the next
// takes its turn; a stream at its start goes first.
TEST_F(StreamMapTest, StreamsTakeTurnsAndANewStreamGoesFirst) {
  constexpr std::uint64_t kBig = 4 * StreamMap::kTurnBytes;
  options.stream_send_buffer = kBig;
  Start(1u << 30, 1u << 30, 4);
  const std::uint64_t a = *map->Open(), b = *map->Open(), c = *map->Open();
  const std::vector<std::byte> bulk(kBig, std::byte{1});
  ASSERT_EQ(map->Write(a, bulk), kBig);
  ASSERT_EQ(map->Write(b, bulk), kBig);
  auto stream_of = [&](const std::vector<frame::Frame>& frames) {
    auto streams = Only<frame::StreamFrame>(frames);
    EXPECT_FALSE(streams.empty());
    return streams.empty() ? ~std::uint64_t{0} : streams.front().stream_id;
  };
  // Both are new; the one queued first goes first and keeps the front for its turn, then the
  // other has its turn, then the first again.
  struct Turn {
    const char* name;
    std::uint64_t stream;
  } turns[] = {{"a's first turn", a}, {"b's first turn", b}, {"a's second turn", a}};
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    std::uint64_t sent = 0;
    while (sent + StreamMap::kPacketStreamBytes <= StreamMap::kTurnBytes) {
      const auto frames = Send();
      ASSERT_EQ(stream_of(frames), t.stream) << "the turn ended after " << sent << " bytes";
      sent += StreamBytes(frames);
    }
    // The turn ends once it could not take one more packet's worth.
    EXPECT_LE(sent, StreamMap::kTurnBytes);
  }
  // A new stream's first bytes go in the next packet, ahead of the turn under way, which goes
  // on in the same packet.
  const std::vector<std::byte> request(40, std::byte{2});
  ASSERT_EQ(map->Write(c, request), request.size());
  const auto frames = Send();
  ASSERT_EQ(stream_of(frames), c) << "the new stream waited for a turn";
  EXPECT_EQ(Only<frame::StreamFrame>(frames).front().data.size(), request.size());
  EXPECT_NE(Only<frame::StreamFrame>(frames).back().stream_id, c);
}

// A stream at its start that its writer refills goes behind a queued stream that has sent less
// (a new connect request), not ahead of it again.
TEST_F(StreamMapTest, ARefilledStreamAtItsStartStaysBehindAStreamThatSentLess) {
  Start(1u << 30, 1u << 30, 4);
  const std::uint64_t a = *map->Open(), c = *map->Open();
  const std::vector<std::byte> chunk(4096, std::byte{1});
  ASSERT_EQ(map->Write(a, chunk), chunk.size());
  std::size_t sent = 0;
  while (sent < chunk.size()) {
    const auto frames = Send();
    ASSERT_FALSE(Only<frame::StreamFrame>(frames).empty()) << "a's bytes were not all sent";
    sent += StreamBytes(frames);
  }
  const std::vector<std::byte> request(40, std::byte{2});
  ASSERT_EQ(map->Write(c, request), request.size());
  ASSERT_EQ(map->Write(a, chunk), chunk.size());
  const auto streams = Only<frame::StreamFrame>(Send());
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.front().stream_id, c) << "the refilled stream went ahead of the request";
  EXPECT_EQ(streams.front().data.size(), request.size());
}

TEST_F(StreamMapTest, SendingStopsAtThePeersCreditAndSaysSoOnce) {
  struct Case {
    const char* name;
    std::uint64_t peer_data, peer_stream_data;
    std::size_t sent;
    bool stream_blocked, data_blocked;
  } cases[] = {
      {"the stream's credit", 10000, 300, 300, true, false},
      {"the connection's credit", 200, 10000, 200, false, true},
      {"enough of both", 10000, 10000, 800, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.peer_data, c.peer_stream_data, 10);
    auto id = map->Open();
    ASSERT_TRUE(id);
    std::vector<std::byte> data(800, std::byte{1});
    EXPECT_EQ(map->Write(*id, data), data.size());
    auto first = Send();
    EXPECT_EQ(StreamBytes(first), c.sent);
    EXPECT_EQ(Only<frame::StreamDataBlocked>(first).size(), c.stream_blocked ? 1u : 0u);
    // DATA_BLOCKED goes with the next packet, once.
    auto second = Send();
    EXPECT_EQ(Only<frame::DataBlocked>(second).size(), c.data_blocked ? 1u : 0u);
    auto third = Send();
    EXPECT_TRUE(Only<frame::DataBlocked>(third).empty());
    EXPECT_TRUE(Only<frame::StreamDataBlocked>(third).empty());
  }
}

TEST_F(StreamMapTest, RaisedCreditSendsTheRest) {
  Start(10000, 300, 10);
  auto id = *map->Open();
  std::vector<std::byte> data(800, std::byte{1});
  map->Write(id, data);
  EXPECT_EQ(StreamBytes(Send()), 300u);
  EXPECT_FALSE(map->HasQueuedStreams());
  // A stale limit changes nothing; a larger one queues the stream again.
  ASSERT_TRUE(map->OnMaxStreamData({id, 200}).has_value());
  EXPECT_FALSE(map->HasQueuedStreams());
  ASSERT_TRUE(map->OnMaxStreamData({id, 5000}).has_value());
  EXPECT_TRUE(map->QueuedForSending(id));
  EXPECT_EQ(StreamBytes(Send()), 500u);
}

TEST_F(StreamMapTest, ReadingHalfTheWindowGivesCreditBack) {
  Start(10000, 10000, 10);
  auto id = *map->Open();
  std::vector<std::byte> data(600, std::byte{2});
  ASSERT_TRUE(map->OnStream({id, 0, data, false}, StreamAt(0), kRtt).has_value());
  std::array<std::byte, 1000> out;
  // 400 read of 1000: the stream keeps more than half its window.
  auto r = map->Read(id, std::span(out).first(400), StreamAt(0), kRtt);
  EXPECT_EQ(r.count, 400u);
  EXPECT_FALSE(r.credit_due);
  r = map->Read(id, std::span(out).first(200), StreamAt(1), kRtt);
  EXPECT_EQ(r.count, 200u);
  EXPECT_TRUE(r.credit_due);
  auto frames = Send();
  auto msd = Only<frame::MaxStreamData>(frames);
  ASSERT_EQ(msd.size(), 1u);
  EXPECT_EQ(msd[0].maximum, 600u + 1000u);
  // The connection's window grows with the stream's and moves on at half of it consumed.
  auto more = std::vector<std::byte>(900, std::byte{3});
  ASSERT_TRUE(map->OnStream({id, 600, more, false}, StreamAt(50), kRtt).has_value());
  r = map->Read(id, out, StreamAt(100), kRtt);
  EXPECT_TRUE(r.credit_due);
  auto md = Only<frame::MaxData>(Send());
  ASSERT_EQ(md.size(), 1u);
  EXPECT_GT(md[0].maximum, 1500u);
}

TEST_F(StreamMapTest, DataBeyondTheWindowsIsAFlowControlError) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
  } cases[] = {
      {"beyond the stream window", 900, 101},
      {"beyond the connection window", 0, 1000},  // with 600 on the other stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(10000, 10000, 10);
    auto a = *map->Open();
    auto b = *map->Open();
    std::vector<std::byte> some(600);
    ASSERT_TRUE(map->OnStream({a, 0, some, false}, StreamAt(0), kRtt).has_value());
    std::vector<std::byte> data(c.length);
    auto r = map->OnStream({b, c.offset, data, false}, StreamAt(0), kRtt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, TransportErrorCode::kFlowControlError);
    EXPECT_EQ(r.error().frame_type, frame::TypeCode(frame::FrameType::kStream));
  }
}

TEST_F(StreamMapTest, DroppedDataIsCreditedBackWithoutReading) {
  struct Case {
    const char* name;
    bool incoming;  // else: we canceled reading
  } cases[] = {{"an incoming stream", true}, {"a canceled read", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(10000, 10000, 10);
    std::uint64_t id = 1;  // the server's first bidirectional stream
    if (!c.incoming) {
      id = *map->Open();
      map->CancelRead(id, 7);
    }
    std::vector<std::byte> data(800);
    ASSERT_TRUE(map->OnStream({id, 0, data, false}, StreamAt(0), kRtt).has_value());
    auto md = Only<frame::MaxData>(Send());
    ASSERT_EQ(md.size(), 1u);
    EXPECT_GE(md[0].maximum, 800u + 1500u);
  }
}

TEST_F(StreamMapTest, OpeningPastThePeersLimitSaysStreamsBlockedOncePerLimit) {
  Start(10000, 10000, 1);
  EXPECT_EQ(map->Open(), 0u);
  EXPECT_FALSE(map->Open());
  EXPECT_FALSE(map->Open());
  auto blocked = Only<frame::StreamsBlocked>(Send());
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].limit, 1u);
  EXPECT_TRUE(Only<frame::StreamsBlocked>(Send()).empty());
  map->OnMaxStreams({true, 2});
  EXPECT_EQ(map->Open(), 4u);
  EXPECT_EQ(map->PeerBidiLimit(), 2u);
}

TEST_F(StreamMapTest, IncomingStreamsBeyondOurLimitAreAStreamLimitError) {
  Start(10000, 10000, 10);
  std::vector<std::byte> data(1);
  EXPECT_TRUE(map->OnStream({1, 0, data, false}, StreamAt(0), kRtt).has_value());
  EXPECT_TRUE(map->OnStream({5, 0, data, false}, StreamAt(0), kRtt).has_value());
  auto r = map->OnStream({9, 0, data, false}, StreamAt(0), kRtt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, TransportErrorCode::kStreamLimitError);
  // A stream of ours never opened.
  r = map->OnStream({8, 0, data, false}, StreamAt(0), kRtt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, TransportErrorCode::kStreamStateError);
}

}  // namespace
}  // namespace quic
