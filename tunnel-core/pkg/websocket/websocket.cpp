/*
 * Frames and unframes WebSocket messages over a Conn, for either role. Writers build frames in
 * wbuf_ under write_mu_ and send them in one write; a client masks each frame with a fresh random
 * key. Reads go through rbuf_, which starts with any bytes prefetched during the handshake.
 * NextMessage finds the next data frame through NextDataFrame, which answers pings, skips pongs
 * and turns a close frame into an error. ReadMessagePart then streams that message's payload
 * across continuation frames. An error that ends the stream is kept in read_error_ and returned by
 * every later read.
 */
#include "pkg/websocket/websocket.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

namespace tunnelcore::websocket {
namespace {

// CloseError writes this prefix and CloseCodeOf parses it, so the two must stay in step.
constexpr std::string_view kClosePrefix = "websocket: close ";
// This is the initial read buffer size; four times this value is the write buffer capacity above
// which its memory is released.
constexpr std::size_t kReadBufferSize = 64 * 1024;

std::string_view CodeMeaning(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      // Unknown codes get no parenthetical meaning in CloseError's text.
      return {};
  }
}

// Codes a peer may put on the wire (RFC 6455 section 7.4).
bool ValidWireCode(int code) {
  // 1004, 1005 and 1006 may not be sent by a peer, and codes from 1012 up to 2999 are refused as
  // well.
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

// The transport ended before a close frame: an end of data, or a reset the system reported to
// this read (a peer that dropped the connection with bytes of ours unread). Both are the abnormal
// end (1006) of the protocol.
bool EndsWithoutCloseFrame(const Error& error) {
  const Error::Kind kind = error.OwnKind();
  return kind == Error::Kind::kEndOfData || kind == Error::Kind::kReset;
}

}  // namespace

Error CloseError(int code, std::string_view reason) {
  // For example, CloseError(1001, "bye") gives "websocket: close 1001 (going away): bye".
  std::string text = fmt::format("{}{}", kClosePrefix, code);
  if (auto meaning = CodeMeaning(code); !meaning.empty()) text += fmt::format(" ({})", meaning);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return Error(std::move(text),
               code == kCloseAbnormal ? Error::Kind::kUnexpectedEnd : Error::Kind::kClosed);
}

std::optional<int> CloseCodeOf(const Error& error) {
  // Walks the cause chain so a wrapped close error still yields its code. The first link that
  // starts with the prefix and has a digit after it wins.
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    const std::string& t = e->Text();
    if (t.compare(0, kClosePrefix.size(), kClosePrefix) != 0) continue;
    int code = 0;
    std::size_t i = kClosePrefix.size();
    std::size_t digits = 0;
    // At most five digits are read, so code cannot overflow. "websocket: closed" fails the prefix
    // at its 'd'.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 5; ++i, ++digits) {
      code = code * 10 + (t[i] - '0');
    }
    if (digits > 0) return code;
  }
  return std::nullopt;
}

WebSocket::WebSocket(std::shared_ptr<Conn> conn, Role role, std::string prefetched)
    : conn_(std::move(conn)), role_(role) {
  // Prefetched handshake bytes sit at the front so the first frame is decoded from them; the
  // buffer grows beyond 64 KiB only if more than that was prefetched.
  rbuf_.resize(std::max(kReadBufferSize, prefetched.size()));
  std::memcpy(rbuf_.data(), prefetched.data(), prefetched.size());
  rend_ = prefetched.size();
}

Error WebSocket::Sticky(Error error) {
  // Later reads return this error instead of touching the stream again.
  read_error_ = error;
  return error;
}

// The close frame is sent on a best-effort basis: its failure is dropped, and the protocol error
// is what this read and every later one return.
Error WebSocket::Fatal(Error error, int close_code) {
  (void)WriteClose(close_code);
  return Sticky(std::move(error));
}

void WebSocket::AppendFrame(Opcode opcode, bool fin, std::span<const std::byte> payload) {
  FrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  h.length = payload.size();
  h.masked = role_ == Role::kClient;
  // A fresh random key is drawn from GnuTLS for each frame. Callers hold write_mu_, so frames land
  // in wbuf_ whole and in order.
  if (h.masked) gnutls_rnd(GNUTLS_RND_NONCE, h.mask.data(), h.mask.size());
  std::array<std::byte, kMaxHeaderSize> head;
  const std::size_t head_size = EncodeFrameHeader(h, head);
  // Header and payload leave in one write, so a TLS connection sends them in one record.
  const std::size_t at = wbuf_.size();
  // Appends after any frames already queued, which lets WriteMessages gather many frames before a
  // single flush.
  wbuf_.resize(at + head_size + payload.size());
  std::memcpy(wbuf_.data() + at, head.data(), head_size);
  // A client's payload is masked as it is copied, in one pass.
  if (h.masked) {
    MaskInto(payload, std::span(wbuf_).subspan(at + head_size), h.mask, 0);
  } else if (!payload.empty()) {
    std::memcpy(wbuf_.data() + at + head_size, payload.data(), payload.size());
  }
  // From here on, WriteFrame and WriteMessages refuse to send.
  if (opcode == Opcode::kClose) close_sent_ = true;
}

Status WebSocket::FlushFrames() {
  auto st = WriteAll(*conn_, wbuf_);
  // The buffer is emptied even when the write fails, so a later flush never resends those frames.
  wbuf_.clear();
  // Above 256 KiB of capacity the buffer is released, so one large message does not keep its
  // memory for the life of the connection.
  if (wbuf_.capacity() > 4 * kReadBufferSize) std::vector<std::byte>().swap(wbuf_);
  return st;
}

Status WebSocket::WriteFrame(Opcode opcode, bool fin, std::span<const std::byte> payload) {
  std::lock_guard lock(write_mu_);
  if (close_sent_) return Fail("websocket: close sent", Error::Kind::kClosed);
  AppendFrame(opcode, fin, payload);
  return FlushFrames();
}

Status WebSocket::WriteMessage(MessageType type, std::span<const std::byte> data) {
  // MessageType values are used directly as opcodes, one final frame per message.
  return WriteFrame(static_cast<Opcode>(type), true, data);
}

Status WebSocket::WriteMessages(MessageType type,
                                std::span<const std::span<const std::byte>> parts) {
  std::lock_guard lock(write_mu_);
  if (close_sent_) return Fail("websocket: close sent", Error::Kind::kClosed);
  // Each part is a complete message of its own; all go out in one write, with the closed check
  // done once under the lock.
  for (const auto& part : parts) AppendFrame(static_cast<Opcode>(type), true, part);
  return FlushFrames();
}

Status WebSocket::WriteFragmented(MessageType type, std::span<const std::byte> data,
                                  std::size_t fragment) {
  // A fragment size of zero is raised to one so the loop always advances.
  fragment = std::max<std::size_t>(fragment, 1);
  std::size_t off = 0;
  Opcode op = static_cast<Opcode>(type);
  // A do/while loop is used so that empty data still sends one final frame. For example, 4 bytes
  // with fragment 1 give four 1-byte frames: the first carries the message opcode, the rest are
  // continuations, and only the last has fin set.
  do {
    const std::size_t n = std::min(fragment, data.size() - off);
    const bool fin = off + n == data.size();
    // Each fragment takes the write lock on its own, so a pong may go out between fragments. A
    // failed fragment leaves the remaining ones unsent.
    if (auto st = WriteFrame(op, fin, data.subspan(off, n)); !st) return st;
    off += n;
    op = Opcode::kContinuation;
  } while (off < data.size());
  return Ok();
}

Status WebSocket::WritePing(std::span<const std::byte> payload) {
  // A control frame carries at most 125 bytes of payload.
  if (payload.size() > 125) return Fail("websocket: control payload longer than 125 bytes");
  return WriteFrame(Opcode::kPing, true, payload);
}

Status WebSocket::WriteClose(int code, std::string_view reason) {
  std::string payload;
  // No-status (1005) goes out as an empty payload, because that code itself may not appear on the
  // wire.
  if (code != kCloseNoStatus) {
    // The code is written big-endian in two bytes, and the reason is cut to 123 bytes so the
    // payload stays within 125.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason.substr(0, 123));
  }
  return WriteFrame(Opcode::kClose, true, AsBytes(payload));
}

Status WebSocket::FillAtLeast(std::size_t n) {
  // n must fit in rbuf_; callers ask for at most a frame header or a control payload of up to 125
  // bytes.
  if (rend_ - rpos_ >= n) return Ok();
  if (rpos_ > 0) {
    // Unread bytes move to the front so the rest of the buffer is free for reading.
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    // A read may return more than was asked for; the extra bytes stay buffered for the following
    // frames.
    IoResult r = conn_->Read(std::span(rbuf_).subspan(rend_));
    rend_ += r.count;
    // An error is reported only when the bytes asked for did not all arrive.
    if (r.error && rend_ < n) {
      if (EndsWithoutCloseFrame(*r.error)) {
        // End of data or a reset before a close frame becomes a sticky 1006 close error; other
        // errors are returned without being kept.
        return std::unexpected(Sticky(CloseError(kCloseAbnormal, "unexpected EOF")));
      }
      return std::unexpected(*r.error);
    }
  }
  return Ok();
}

Status WebSocket::ReadControlPayload(std::size_t length, std::string& out) {
  if (auto st = FillAtLeast(length); !st) return st;
  out.assign(reinterpret_cast<const char*>(rbuf_.data() + rpos_), length);
  rpos_ += length;
  if (frame_masked_) {
    // A control frame's mask starts at offset 0 of its own payload.
    ApplyMask(AsWritableBytes(out), frame_mask_, 0);
  }
  return Ok();
}

Result<FrameHeader> WebSocket::NextDataFrame() {
  for (;;) {
    if (read_error_) return std::unexpected(*read_error_);
    std::optional<DecodedHeader> decoded;
    // Starts with the 2 bytes every header has. When DecodeFrameHeader needs more, one byte beyond
    // what is buffered is requested, and each read may bring in many more.
    for (std::size_t want = 2;;) {
      if (auto st = FillAtLeast(want); !st) return std::unexpected(st.error());
      auto d = DecodeFrameHeader(std::span(rbuf_).subspan(rpos_, rend_ - rpos_));
      // A malformed header ends the connection: close 1002 is sent and the error sticks.
      if (!d) return std::unexpected(Fatal(d.error(), kCloseProtocolError));
      if (*d) {
        decoded = **d;
        break;
      }
      want = rend_ - rpos_ + 1;
    }
    const FrameHeader& h = decoded->header;
    // Clients mask every frame and servers none (RFC 6455 section 5.1).
    if (h.masked != (role_ == Role::kServer)) {
      return std::unexpected(Fatal(Error(h.masked ? "websocket: masked frame from the server"
                                                  : "websocket: unmasked frame from the client"),
                                   kCloseProtocolError));
    }
    // rpos_ now points at the payload; a data frame's payload is left in place for
    // ReadMessagePart.
    rpos_ += decoded->size;
    if (!IsControl(h.opcode)) return h;

    // The mask fields are reused for the control payload; a data frame's header sets them again
    // before its payload is read.
    frame_masked_ = h.masked;
    frame_mask_ = h.mask;
    std::string payload;
    if (auto st = ReadControlPayload(h.length, payload); !st) return std::unexpected(st.error());
    switch (h.opcode) {
      case Opcode::kPing:
        // A failed pong shows up on the next write or read anyway.
        (void)WriteFrame(Opcode::kPong, true, AsBytes(payload));
        break;
      case Opcode::kPong:
        break;
      case Opcode::kClose: {
        // A close payload is either empty or at least two bytes long; one byte cannot hold a code.
        if (payload.size() == 1) {
          return std::unexpected(
              Fatal(Error("websocket: close frame with a 1-byte payload"), kCloseProtocolError));
        }
        // An empty close payload is reported as 1005 and is not validated.
        int code = kCloseNoStatus;
        std::string reason;
        if (payload.size() >= 2) {
          code = (static_cast<unsigned char>(payload[0]) << 8) |
                 static_cast<unsigned char>(payload[1]);
          reason = payload.substr(2);
          if (!ValidWireCode(code)) {
            return std::unexpected(Fatal(
                Error(fmt::format("websocket: invalid close code {}", code)), kCloseProtocolError));
          }
        }
        // Echo the close unless ours went first; either way the handshake is complete.
        if (echo_close_) (void)WriteClose(code);
        // The close becomes the sticky read error, so every later read returns it too.
        return std::unexpected(Sticky(CloseError(code, reason)));
      }
      default:
        // Other control opcodes trigger no action here; the loop moves on to the next frame.
        break;
    }
  }
}

Result<MessageType> WebSocket::NextMessage() {
  if (read_error_) return std::unexpected(*read_error_);
  // Any unread rest of the previous message is read and discarded, so the next frame starts a new
  // message.
  if (in_message_) {
    std::array<std::byte, 4096> scratch;
    for (;;) {
      IoResult r = ReadMessagePart(scratch);
      if (r.error) {
        if (r.error->OwnKind() == Error::Kind::kEndOfData) break;
        return std::unexpected(*r.error);
      }
    }
  }
  auto h = NextDataFrame();
  if (!h) return std::unexpected(h.error());
  // A continuation can only follow an unfinished message, and that message was drained just above.
  if (h->opcode == Opcode::kContinuation) {
    return std::unexpected(
        Fatal(Error("websocket: continuation frame without a message"), kCloseProtocolError));
  }
  in_message_ = true;
  message_fin_ = h->fin;
  frame_left_ = h->length;
  frame_offset_ = 0;
  frame_masked_ = h->masked;
  frame_mask_ = h->mask;
  // The payload is not touched here; ReadMessagePart reads it.
  return static_cast<MessageType>(h->opcode);
}

IoResult WebSocket::ReadPayload(std::span<std::byte> buffer) {
  // Reading never goes past the current frame, so the next header stays in rbuf_ or in the stream.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), frame_left_));
  std::size_t got = 0;
  if (rend_ > rpos_) {
    // Buffered bytes are returned on their own, without a read, even when they are fewer than the
    // caller asked for.
    got = std::min(want, rend_ - rpos_);
    const auto buffered = std::span<const std::byte>(rbuf_).subspan(rpos_, got);
    // Masked bytes are unmasked as they are copied, in one pass.
    if (frame_masked_) {
      MaskInto(buffered, buffer, frame_mask_, frame_offset_);
    } else {
      std::memcpy(buffer.data(), buffered.data(), got);
    }
    rpos_ += got;
  } else {
    // Nothing buffered: read straight into the caller's buffer.
    IoResult r = conn_->Read(buffer.first(want));
    // Bytes that came with an error are returned and the error is dropped; only an error with no
    // bytes is reported.
    if (r.error && r.count == 0) {
      if (EndsWithoutCloseFrame(*r.error)) {
        return IoResult::Failed(Sticky(CloseError(kCloseAbnormal, "unexpected EOF")));
      }
      return r;
    }
    got = r.count;
    // frame_offset_ keeps the mask phase across partial reads: after 3 bytes, the next byte is
    // XORed with mask byte 3.
    if (frame_masked_) ApplyMask(buffer.first(got), frame_mask_, frame_offset_);
  }
  frame_left_ -= got;
  frame_offset_ += got;
  return IoResult::Done(got);
}

IoResult WebSocket::ReadMessagePart(std::span<std::byte> buffer) {
  if (read_error_) return IoResult::Failed(*read_error_);
  // Outside a message, or after its last byte, the caller gets end of data.
  if (!in_message_) return IoResult::Failed(EndOfData());
  if (buffer.empty()) return IoResult::Done(0);
  for (;;) {
    // A frame with no payload left moves things on: the message ends after its final frame,
    // otherwise the next frame must continue it. Zero-length frames pass through without
    // returning.
    if (frame_left_ > 0) return ReadPayload(buffer);
    if (message_fin_) {
      in_message_ = false;
      return IoResult::Failed(EndOfData());
    }
    auto h = NextDataFrame();
    if (!h) return IoResult::Failed(h.error());
    if (h->opcode != Opcode::kContinuation) {
      // Between fragments only control frames, which NextDataFrame handles, may appear; a new data
      // message here is a protocol error.
      return IoResult::Failed(
          Fatal(Error("websocket: new message inside a fragmented one"), kCloseProtocolError));
    }
    message_fin_ = h->fin;
    frame_left_ = h->length;
    frame_offset_ = 0;
    frame_masked_ = h->masked;
    frame_mask_ = h->mask;
  }
}

Result<std::pair<MessageType, std::string>> WebSocket::ReadMessage(std::size_t limit) {
  auto type = NextMessage();
  if (!type) return std::unexpected(type.error());
  std::string data;
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    IoResult r = ReadMessagePart(chunk);
    if (r.count > 0) {
      // The check runs before appending, so a message of exactly limit bytes is accepted. With a
      // limit of 100, a 101-byte message fails on its first chunk and close 1009 is sent.
      if (data.size() + r.count > limit) {
        return std::unexpected(Fatal(Error("websocket: read limit exceeded"), kCloseTooBig));
      }
      data.append(reinterpret_cast<const char*>(chunk.data()), r.count);
    }
    if (r.error) {
      if (r.error->OwnKind() == Error::Kind::kEndOfData) break;
      return std::unexpected(*r.error);
    }
  }
  return std::pair{*type, std::move(data)};
}

}  // namespace tunnelcore::websocket
