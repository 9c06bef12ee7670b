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
