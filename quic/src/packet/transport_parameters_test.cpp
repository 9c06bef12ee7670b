/*
 * Tests TransportParameters::Encode and Decode. It round-trips a server set with every field off
 * its default and a minimal client set, and decodes a sample ClientHello extension body that
 * includes an unknown parameter. A table of bad inputs must each be refused with
 * TRANSPORT_PARAMETER_ERROR.
 */
#include "packet/transport_parameters.h"

#include <gtest/gtest.h>

#include "quic/test_tools/test_hex.h"

namespace quic {
namespace {

using testhex::Bytes;

// Every field differs from its default, so Encode writes all seventeen parameters and Decode has
// each one to restore. The sender must be the server because four of them are server-only.
TransportParameters FullServerParameters() {
  TransportParameters tp;
  tp.original_destination_connection_id = ConnectionId::FromBytes(Bytes("8394c8f03e515708"));
  tp.max_idle_timeout_ms = 30000;
  tp.stateless_reset_token.emplace();
  // Only the first 14 token bytes are set; the last two stay zero.
  for (std::size_t i = 0; i < 14; ++i) (*tp.stateless_reset_token)[i] = std::byte(i + 1);
  tp.max_udp_payload_size = 1452;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 18;
  tp.initial_max_stream_data_bidi_remote = 1 << 17;
  tp.initial_max_stream_data_uni = 1 << 16;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 3;
  tp.ack_delay_exponent = 8;
  tp.max_ack_delay_ms = 40;
  tp.disable_active_migration = true;
  PreferredAddress a;
  a.ipv4 = {std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}};
  a.ipv4_port = 4433;
  a.ipv6[15] = std::byte{1};
  a.ipv6_port = 4434;
  a.connection_id = *ConnectionId::FromBytes(Bytes("aabbcc"));
  a.stateless_reset_token[0] = std::byte{0xee};
  tp.preferred_address = a;
  tp.active_connection_id_limit = 8;
  tp.initial_source_connection_id = ConnectionId::FromBytes(Bytes("f067a5502a4262b5"));
  tp.retry_source_connection_id = ConnectionId::FromBytes(Bytes("0102"));
  return tp;
}

TEST(TransportParametersTest, EveryParameterRoundTrips) {
  auto tp = FullServerParameters();
  auto decoded = TransportParameters::Decode(tp.Encode(), ParameterSender::kServer);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  EXPECT_EQ(*decoded, tp);

  TransportParameters client;
  // An empty ID still counts as present, so it is written as ID 0x0f with length 0, the only
  // parameter not at its default.
  client.initial_source_connection_id = ConnectionId{};  // zero-length IDs are valid
  auto encoded = client.Encode();
  EXPECT_EQ(encoded, Bytes("0f00"));  // defaults are left out
  auto decoded_client = TransportParameters::Decode(encoded, ParameterSender::kClient);
  ASSERT_TRUE(decoded_client);
  EXPECT_EQ(*decoded_client, client);
}

TEST(TransportParametersTest, ParsesRfc9001ClientHelloParametersAndSkipsUnknown) {
  // The extension body of RFC 9001's sample ClientHello, plus a reserved (greasing) parameter.
  auto bytes = Bytes(
      "0408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e515708"
      "06048000ffff"
      "5b8a03aabbcc");
  auto tp = TransportParameters::Decode(bytes, ParameterSender::kClient);
  ASSERT_TRUE(tp) << tp.error().reason;
  // The largest value a varint can hold.
  EXPECT_EQ(tp->initial_max_data, 0x3fffffffffffffffu);
  EXPECT_EQ(tp->initial_max_stream_data_bidi_local, 0xffffu);
  EXPECT_EQ(tp->initial_max_stream_data_bidi_remote, 0xffffu);
  EXPECT_EQ(tp->initial_max_stream_data_uni, 0xffffu);
  EXPECT_EQ(tp->initial_max_streams_bidi, 16u);
  EXPECT_EQ(tp->initial_max_streams_uni, 16u);
  EXPECT_EQ(tp->max_idle_timeout_ms, 30000u);
  EXPECT_EQ(testhex::Hex(tp->initial_source_connection_id->Span()), "8394c8f03e515708");
}

TEST(TransportParametersTest, MalformedDuplicateAndOutOfRangeValuesAreRefused) {
  // Prefixing each case with an empty initial_source_connection_id keeps the missing-ID check from
  // being what refuses it.
  const char* isc = "0f00";
  struct Case {
    const char* name;
    std::string hex;
    ParameterSender sender;
  };
  // Server cases also carry an empty original_destination_connection_id, 0000, for the same
  // reason. The preferred address cases declare 0x29 = 41 bytes: 24 zero bytes of addresses and
  // ports, the ID length byte, then 16 more. A length of 0 fails the at-least-one check, and a
  // length of 5 takes five of those bytes, leaving 11 instead of 16.
  const Case cases[] = {
      {"truncated id", "40", ParameterSender::kClient},
      {"length beyond end", std::string(isc) + "0405", ParameterSender::kClient},
      {"duplicate", std::string(isc) + "040101" + "040102", ParameterSender::kClient},
      {"duplicate cid", std::string(isc) + "0f00", ParameterSender::kClient},
      {"integer with trailing bytes", std::string(isc) + "04020101", ParameterSender::kClient},
      {"integer length short", std::string(isc) + "040140", ParameterSender::kClient},
      {"empty integer", std::string(isc) + "0400", ParameterSender::kClient},
      {"max_udp_payload_size 1199", std::string(isc) + "0302448f", ParameterSender::kClient},
      {"ack_delay_exponent 21", std::string(isc) + "0a0115", ParameterSender::kClient},
      {"max_ack_delay 2^14", std::string(isc) + "0b0480004000", ParameterSender::kClient},
      {"streams above 2^60", std::string(isc) + "0808d000000000000001", ParameterSender::kClient},
      {"uni streams above 2^60", std::string(isc) + "0908d000000000000001",
       ParameterSender::kClient},
      {"active_connection_id_limit 1", std::string(isc) + "0e0101", ParameterSender::kClient},
      {"disable_active_migration with value", std::string(isc) + "0c0100",
       ParameterSender::kClient},
      {"cid longer than 20", std::string(isc) + "1015" + std::string(42, '1'),
       ParameterSender::kServer},
      {"reset token of 15 bytes", std::string(isc) + "000002" + "020f" + std::string(30, 'a'),
       ParameterSender::kServer},
      {"server-only from client: odcid", std::string(isc) + "0000", ParameterSender::kClient},
      {"server-only from client: token", std::string(isc) + "0210" + std::string(32, 'a'),
       ParameterSender::kClient},
      {"server-only from client: retry scid", std::string(isc) + "1000", ParameterSender::kClient},
      {"preferred address short", std::string(isc) + "0000" + "0d03010203",
       ParameterSender::kServer},
      {"preferred address zero cid",
       std::string(isc) + "0000" + "0d29" + std::string(48, '0') + "00" + std::string(32, '0'),
       ParameterSender::kServer},
      {"preferred address cid beyond",
       std::string(isc) + "0000" + "0d29" + std::string(48, '0') + "05" + std::string(32, '0'),
       ParameterSender::kServer},
      {"missing initial_source_connection_id", "040101", ParameterSender::kClient},
      {"server without original_destination_connection_id", isc, ParameterSender::kServer},
  };
  // Each case must fail, and with TRANSPORT_PARAMETER_ERROR rather than another code.
  for (const Case& c : cases) {
    auto tp = TransportParameters::Decode(Bytes(c.hex), c.sender);
    ASSERT_FALSE(tp) << c.name;
    EXPECT_EQ(tp.error().code, TransportErrorCode::kTransportParameterError) << c.name;
  }
}

}  // namespace
}  // namespace quic
