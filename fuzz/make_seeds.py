#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: one small valid input per packet form, frame
type and transport parameter, so the fuzzers start from deep inside the decoders."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
h = bytes.fromhex

# The sample server Initial of RFC 9001 Appendix A.3 and the Retry of Appendix A.4.
SERVER_INITIAL = h(
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee")
RETRY = h("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba")
CID = h("f067a5502a4262b5")
HANDSHAKE = h("e000000001") + b"\x00\x08" + CID + h("4018") + bytes(range(24))
SHORT_NO_CID = h("41") + bytes(range(20))


def write(target, name, data):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


# packet_header: the first byte picks the length of our connection IDs.
write("packet_header", "initial", b"\x00" + SERVER_INITIAL)
write("packet_header", "coalesced", b"\x00" + SERVER_INITIAL + HANDSHAKE + SHORT_NO_CID)
write("packet_header", "retry", b"\x00" + RETRY)
write("packet_header", "version_negotiation",
      b"\x08" + h("8a00000000") + b"\x08" + CID + b"\x08" + CID[::-1] + h("6b3343cfff00001d"))
write("packet_header", "short", b"\x08" + h("43") + CID + bytes(range(20)))
write("packet_header", "zero_rtt", b"\x00" + h("d100000001") + b"\x08" + CID + b"\x00" + h("4010")
      + bytes(16))

# datagram_unprotect: whole datagrams, read with the Initial keys of that sample connection.
write("datagram_unprotect", "initial", SERVER_INITIAL)
write("datagram_unprotect", "coalesced", SERVER_INITIAL + HANDSHAKE + SHORT_NO_CID)

# frame: one seed per frame type, and one packet payload of several frames.
EIGHT = bytes(range(1, 9))
frames = {
    "padding": h("000000"),
    "ping": h("01"),
    "ack": h("020a00010201 01".replace(" ", "")),
    "ack_ecn": h("030a0000020102 03".replace(" ", "")),
    "reset_stream": h("04040110"),
    "stop_sending": h("050401"),
    "crypto": h("060004") + b"abcd",
    "new_token": h("0704") + b"tokn",
    "stream": h("0804") + b"data",
    "stream_off_len_fin": h("0f04100404") + b"data",
    "max_data": h("104400"),
    "max_stream_data": h("11044400"),
    "max_streams_bidi": h("120a"),
    "max_streams_uni": h("130a"),
    "data_blocked": h("144400"),
    "stream_data_blocked": h("15044080"),
    "streams_blocked_bidi": h("1605"),
    "streams_blocked_uni": h("1705"),
    "new_connection_id": h("18010008") + CID + bytes(range(16)),
    "retire_connection_id": h("1900"),
    "path_challenge": h("1a") + EIGHT,
    "path_response": h("1b") + EIGHT,
    "connection_close": h("1c070604") + b"bad!",
    "connection_close_app": h("1d0003") + b"bye",
    "handshake_done": h("1e"),
}
for name, data in frames.items():
    write("frame", name, data)
write("frame", "payload", frames["ack"] + frames["crypto"] + frames["ping"] + frames["padding"])


# transport_parameters: the first byte picks the sender (odd: server).
def param(pid, value):
    return bytes([pid, len(value)]) + value


common = (param(0x01, h("80007530")) + param(0x03, h("45ac")) + param(0x04, h("80100000")) +
          param(0x05, h("80040000")) + param(0x06, h("80040000")) + param(0x07, h("80040000")) +
          param(0x08, h("10")) + param(0x09, h("03")) + param(0x0a, h("08")) +
          param(0x0b, h("14")) + param(0x0c, b"") + param(0x0e, h("04")) + param(0x0f, CID))
write("transport_parameters", "client", b"\x00" + common + param(0x1b, h("abcd")))
write("transport_parameters", "server",
      b"\x01" + param(0x00, CID[::-1]) + param(0x02, bytes(range(16))) + common +
      param(0x10, CID[:4]))
preferred = (h("7f000001") + h("1151") + bytes(15) + b"\x01" + h("1151") + b"\x08" + CID +
             bytes(range(16, 32)))
write("transport_parameters", "preferred_address", b"\x01" + param(0x0d, preferred))


# The tunnel core's parsers. Where a target reads from a connection, its first byte picks the
# read size (0: one byte at a time, 0xff: 256).
def lv(text):
    return bytes([len(text)]) + text


GREETING = h("0100")  # one method, "no authentication"
for chunk, tag in ((0xFF, ""), (0x00, "_bytewise")):
    c = bytes([chunk])
    write("socks5_request", "connect_ipv4" + tag, c + GREETING + h("05010001 7f000001 0050"))
    write("socks5_request", "connect_domain" + tag,
          c + GREETING + h("050100 03") + lv(b"example.com") + h("01bb"))
    write("socks5_request", "connect_ipv6" + tag,
          c + GREETING + h("05010004") + h("20010db8000000000000000000000001") + h("01bb"))
write("socks5_request", "udp_associate", b"\xff" + GREETING + h("05030001 00000000 0000"))
write("socks5_request", "bad_version", b"\xff" + GREETING + h("04010001 7f000001 0050"))
write("socks5_request", "bad_command", b"\xff" + GREETING + h("05020001 7f000001 0050"))
write("socks5_request", "bad_address_type", b"\xff" + GREETING + h("05010009"))
write("socks5_request", "many_methods", b"\xff" + h("03000102") + h("050100 03") + lv(b"a.b") +
      h("0050"))

http = {
    "connect": b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nrest",
    "connect_ipv6": b"CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n",
    "get_absolute": b"GET http://example.com/a?b=c HTTP/1.1\r\nHost: example.com\r\n"
                    b"Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
    "post_length": b"POST http://example.com/p HTTP/1.1\r\nHost: example.com\r\n"
                   b"Content-Length: 5\r\n\r\nhello",
    "post_chunked": b"POST http://example.com/p HTTP/1.1\r\nHost: example.com\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "origin_form": b"GET / HTTP/1.0\r\nHost: example.com:8080\r\n\r\n",
}
for name, data in http.items():
    write("http_request_head", name, b"\xff" + data)
write("http_request_head", "connect_bytewise", b"\x00" + http["connect"])


def dns_query(name, qtype):
    q = h("beef01000001000000000000")
    for label in name.split(b"."):
        q += lv(label)
    return q + b"\x00" + qtype.to_bytes(2, "big") + h("0001")


SOCKS5_UDP_TO_53 = h("000000 01 c0000235 0035".replace(" ", ""))
write("dns_message", "a", SOCKS5_UDP_TO_53 + dns_query(b"relay.test", 1))
write("dns_message", "aaaa", SOCKS5_UDP_TO_53 + dns_query(b"v6only.test", 28))
write("dns_message", "domain_header", h("000000 03") + lv(b"dns.test") + h("0035") +
      dns_query(b"example.com", 1))
write("dns_message", "ipv6_header", h("00000004") + bytes(16) + h("0035") + dns_query(b"x.y", 1))
write("dns_message", "pointer", SOCKS5_UDP_TO_53 + h("beef01000001000000000000") + h("c00c00010001"))
write("dns_message", "bare_query", dns_query(b"example.com", 1))

ws = {
    "binary": h("8205") + b"hello",
    "text": h("8103") + b"abc",
    "fragments": h("0203") + b"abc" + h("0002") + b"de" + h("8001") + b"f",
    "control_between": h("0202") + b"ab" + h("8900") + h("8a0170") + h("8002") + b"cd",
    "close": h("8202") + b"hi" + h("880503e8") + b"bye",
    "length_126": h("827e0100") + bytes(256),
    "length_127": h("827f0000000000000200") + bytes(512),
    "masked": h("8285") + h("01020304") + bytes(b ^ m for b, m in zip(b"hello", b"\x01\x02\x03\x04\x01")),
}
for name, data in ws.items():
    write("websocket_frame", name, b"\xff" + data)
write("websocket_frame", "fragments_bytewise", b"\x00" + ws["fragments"])


def framed(payload):
    return len(payload).to_bytes(4, "big") + payload


write("message_framing", "two", b"\xff" + framed(b"\x08\x01\x12\x05hello") + framed(b""))
write("message_framing", "bytewise", b"\x00" + framed(bytes(range(40))))
write("message_framing", "cut", b"\xff" + h("00000010") + b"short")
write("message_framing", "oversized", b"\xff" + h("00100001") + bytes(8))

write("rule_text", "mixed", b"\n".join([
    b"  DOMAIN-SUFFIX , Example.COM , DIRECT  ", b"DOMAIN,,example.com,DIRECT",
    b"DOMAIN-SUFFIX,example.com,DIRECT # work", b"DOMAIN-KEYWORD,GooGle",
    b"DOMAIN,\xc3\x84pfel.DE,PROXY,extra,params", b"GEOIP,cn,DIRECT", b"GEOIP,LAN,DIRECT,no-resolve",
    b"IP-CIDR,10.1.2.3/8,DIRECT", b"IP-CIDR6,2001:DB8::1/32,PROXY,no-resolve",
    b"SRC-IP-CIDR,192.168.1.0/24,DIRECT", b"DST-PORT,00443,DIRECT", b"PROCESS-NAME,Curl,DIRECT",
    b"IPSET,china,DIRECT", b"# comment", b"", b"MATCH,PROXY"]))
write("rule_text", "bad_port", b"DST-PORT,65536,DIRECT\nMATCH,DIRECT")
write("rule_text", "geoip_first", b"GEOIP,PRIVATE,DIRECT\nGEOIP,CLOUDFLARE,PROXY\nMATCH,PROXY")

write("server_url", "query_keys",
      b"quic://up.test:443?buffer_size=64KB&max_incoming_streams=x&conn_max_window=1+GB"
      b"&conn_init_window=16mb&stream_max_window=&stream_init_window=4MB&bandwidth=abc"
      b"&congestion=cubic&obfuscation=s%20ecret&obfuscation=second")
write("server_url", "list", b"quic://down:1,up.test:443,wss://user@node.test:8443/path#frag,"
                            b"quic://[::1]:4433?bandwidth=5,ws://a:80")
write("server_url", "bad", b"quic://bad host:1?obfuscation=key,ftp://x,wss://")

write("diagnostics_json", "nodes",
      b'[{"param":"quic://127.0.0.1:4433","ws_url":"127.0.0.1:443"},'
      b'{"param":"x","ws_url":"[::1]:8443","extra":1},{}]')
write("diagnostics_json", "null", b"null")
write("diagnostics_json", "nested", b'[{"param":{"a":[1,2,{"b":null}]},"ws_url":"h"}]')
# mmdb_lookup/small: a database of the PRIVATE and CLOUDFLARE labels only, written by the
# generator of the embedded one (tools/mmdbgen without range files): `mmdbgen --out small`.
