/*
 * Speaks RFC 6455 WebSocket over a Conn, as client or server, in whole messages or as a plain byte
 * stream. DialWebSocket and AcceptWebSocket do the HTTP upgrade and build the WebSocket. Reads go
 * through NextDataHeader, which handles control frames on the way, then ReadPayload; unread bytes
 * stay in in_, while frame_, left_ and mask_pos_ hold the place within a frame. Frames are written
 * by WriteFrame alone, under a lock that keeps them whole. A close frame or protocol fault is kept
 * in read_err_, and read_closed_ makes later reads return it.
 */
#include "internal/netx/websocket.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/netx/tcp.h"

namespace luram::netx {
namespace {

// The numbers are the protocol's. Control opcodes start at 8, which the comparisons with kOpClose
// below rely on.
constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;
// The largest length that fits the header's seven bits, since 126 and 127 announce a longer length
// field.
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kReadChunk = 16 * 1024;
// An answer to the upgrade is a status line and a few header fields.
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// A close frame for a broken peer is sent only if it goes out quickly.
constexpr auto kFaultCloseWrite = std::chrono::seconds(1);

// An empty string means the code has no name here, and WSClosed::Message then prints the bare
// number.
const char* CodeText(int code) {
  switch (code) {
    case kWSCloseNormal:
      return "normal";
    case kWSCloseGoingAway:
      return "going away";
    case kWSCloseProtocolError:
      return "protocol error";
    case kWSCloseUnsupportedData:
      return "unsupported data";
    case kWSCloseNoStatus:
      return "no status";
    case 1006:
      return "abnormal closure";
    case kWSCloseInvalidData:
      return "invalid data";
    case kWSClosePolicy:
      return "policy violation";
    case kWSCloseTooBig:
      return "message too big";
    case kWSCloseInternal:
      return "internal error";
    default:
      return "";
  }
}

// Codes a peer may send in a close frame (RFC 6455 7.4, and the registered
// 1012 to 1014); 1005, 1006 and 1015 are never sent.
bool SendableCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

base::Error Closed(int code, std::string reason) { return base::Make(WSClosed{code, std::move(reason)}); }

// Serves both the handshake key and the frame masks. There is no fallback: it aborts instead of
// returning the zeros that out starts with.
std::string RandomKey(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

// Marks the reader as running while a read call is under way.
struct ReadingMark {
  explicit ReadingMark(std::atomic<bool>& f) : f_(f) { f_.store(true); }
  ~ReadingMark() { f_.store(false); }
  std::atomic<bool>& f_;
};

// XORs n bytes at p with the 4-byte mask, starting at offset pos of the
// payload; eight bytes at a time, as the payload is most of the work.
void ApplyMask(char* p, size_t n, const uint8_t mask[4], uint64_t pos) {
  uint8_t rotated[8];
  // Turns the mask so that its first byte fits offset pos: for pos 3 the order is m3 m0 m1 m2,
  // twice. Eight is a multiple of four, so the same word fits each block and the tail too. With n
  // = 11 one word is done at once and 3 bytes singly.
  for (int i = 0; i < 8; ++i) rotated[i] = mask[(pos + i) & 3];
  uint64_t word_mask;
  std::memcpy(&word_mask, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy because p may be unaligned. Data and mask are loaded the same way, so byte order does
    // not matter.
    std::memcpy(&w, p + i, 8);
    w ^= word_mask;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= static_cast<char>(rotated[i & 7]);
}

// Decides whether a byte stream ended properly. 1006 is not among the codes, so a connection that
// was cut off is an error and never looks like a complete stream.
bool PeerClosedNormally(const base::Error& err) {
  const auto* c = base::As<WSClosed>(err);
  return c && (c->code == kWSCloseNormal || c->code == kWSCloseNoStatus || c->code == kWSCloseGoingAway);
}

}  // namespace

std::string WSClosed::Message() const {
  const char* text = CodeText(code);
  std::string out =
      *text ? fmt::format("websocket: close {} ({})", code, text) : fmt::format("websocket: close {}", code);
  // The reason is the peer's text, so just an excerpt of it goes into the message.
  if (!reason.empty()) out += ": " + base::Excerpt(reason, 120);
  return out;
}

std::string WSUpgradeRefused::Message() const { return fmt::format("websocket: upgrade refused: status {}", status); }

WebSocket::WebSocket(std::unique_ptr<Conn> conn, Role role, WSOptions options)
    : conn_(std::move(conn)), role_(role), limit_(options.read_limit) {}

// Drops the connection without a close frame; an orderly end needs Close first.
WebSocket::~WebSocket() { conn_->Close(); }

// Reads until at least need unread bytes stand in in_ behind in_pos_. On an error the bytes
// gathered so far stay, so a call that ran into a read deadline can be repeated. It may erase from
// or reallocate in_, so pointers into it must be taken again afterwards.
base::Error WebSocket::Fill(size_t need) {
  while (in_.size() - in_pos_ < need) {
    // A buffer used up is simply cleared. Otherwise dropping the used front means moving the rest,
    // so that waits until more than 16 KiB have been used.
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    } else if (in_pos_ > kReadChunk) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    char buf[kReadChunk];
    auto got = conn_->Read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return Closed(1006, "connection closed without a close frame");
    in_.append(buf, *got);
  }
  return {};
}

// Ends the connection over a fault the reader found and returns the error for the caller to pass
// on. The write deadline comes first, because SendClose needs the write lock and a stuck writer
// may hold it. One point in time bounds both the sending and the draining.
base::Error WebSocket::Fail(int code, std::string reason) {
  const auto until = std::chrono::steady_clock::now() + kFaultCloseWrite;
  conn_->SetWriteDeadline(until);
  SendClose(code, reason);
  // Closing with the peer's bytes unread would reset the connection, and
  // the peer could lose the close frame: end our side and pass over what it
  // still sends until it closes too, for a second at most.
  conn_->CloseWrite();
  conn_->SetReadDeadline(until);
  char buf[kReadChunk];
  for (;;) {
    auto got = conn_->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
  }
  conn_->Close();
  // Set before read_closed_, so that a task that sees the flag also sees the finished error.
  read_err_ = Closed(code, std::move(reason));
  read_closed_.store(true);
  return read_err_;
}

// Parses one header and checks it against the protocol and our role. in_pos_ does not move until
// the checks have passed, so after a read deadline the next call parses the same bytes again.
base::Result<WebSocket::Header> WebSocket::ReadHeader() {
  if (auto err = Fill(2)) return base::Fail(err);
  const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
  Header h;
  h.fin = p[0] & 0x80;
  h.opcode = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  const int len7 = p[1] & 0x7f;
  // The header's full size follows from its first two bytes. A masked frame with len7 126 needs 2
  // + 2 + 4 = 8. A masked ping of 5 bytes needs 2 + 4 = 6, and its payload, added next, makes 11.
  size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  // A control frame is taken whole, so that a read deadline never splits
  // one; its length is checked below.
  if (h.opcode >= kOpClose && len7 <= static_cast<int>(kMaxControlPayload)) need += len7;
  if (auto err = Fill(need)) return base::Fail(err);
  // The second Fill may have moved the buffer, so p is taken again.
  p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
  // These three bits belong to extensions, and this code implements none.
  if (p[0] & 0x70) return base::Fail(Fail(kWSCloseProtocolError, "reserved bits set"));
  if (h.opcode != kOpContinuation && h.opcode != kOpText && h.opcode != kOpBinary && h.opcode != kOpClose &&
      h.opcode != kOpPing && h.opcode != kOpPong) {
    return base::Fail(Fail(kWSCloseProtocolError, fmt::format("unknown opcode {}", h.opcode)));
  }
  size_t at = 2;
  if (len7 == 126) {
    // Lengths are big-endian: the bytes 0x01 0x2C mean 300.
    h.length = static_cast<uint64_t>(p[2]) << 8 | p[3];
    at = 4;
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | p[2 + i];
    at = 10;
    // The protocol keeps the top bit of the 64-bit length zero.
    if (h.length >> 63) return base::Fail(Fail(kWSCloseProtocolError, "frame length out of range"));
  } else {
    h.length = static_cast<uint64_t>(len7);
  }
  if (h.masked) {
    std::memcpy(h.mask, p + at, 4);
    at += 4;
  }
  // A control frame's length stands in the first seven bits (the longer
  // forms would let it pass 125 bytes, and it is read whole above).
  if (h.opcode >= kOpClose && (!h.fin || len7 > static_cast<int>(kMaxControlPayload))) {
    return base::Fail(Fail(kWSCloseProtocolError, "fragmented or oversized control frame"));
  }
  // Masking runs one way: a client must mask its frames and a server must not.
  if (role_ == Role::kServer && !h.masked) return base::Fail(Fail(kWSCloseProtocolError, "unmasked client frame"));
  if (role_ == Role::kClient && h.masked) return base::Fail(Fail(kWSCloseProtocolError, "masked server frame"));
  in_pos_ += at;
  return h;
}

// Delivers up to n bytes of the current frame, possibly fewer, from in_ first and otherwise
// straight from the connection into buf, which saves a copy. Asking for no more than left_ keeps
// the next frame's header out of buf.
base::Result<size_t> WebSocket::ReadPayload(char* buf, size_t n) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  if (want == 0) return size_t{0};
  size_t got;
  if (in_pos_ < in_.size()) {
    got = std::min(want, in_.size() - in_pos_);
    std::memcpy(buf, in_.data() + in_pos_, got);
    in_pos_ += got;
  } else {
    auto r = conn_->Read(buf, want);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(Closed(1006, "connection closed within a frame"));
    got = *r;
  }
  // mask_pos_ counts payload bytes across calls: after a read of 3 bytes the next one starts with
  // the fourth mask byte.
  if (frame_.masked) ApplyMask(buf, got, frame_.mask, mask_pos_);
  mask_pos_ += got;
  left_ -= got;
  return got;
}

// Takes a control frame whose payload ReadHeader has already brought into in_ whole. Ping and pong
// return no error and reading goes on; a close frame always returns one, which ends the read.
base::Error WebSocket::HandleControl(const Header& h) {
  std::string payload = in_.substr(in_pos_, h.length);
  in_pos_ += h.length;
  if (h.masked) ApplyMask(payload.data(), payload.size(), h.mask, 0);
  switch (h.opcode) {
    case kOpPing:
      // Answered now, not when the application next writes.
      WriteFrame(kOpPong, payload);
      return {};
    case kOpPong:
      // Ping sends its number as 8 bytes, so a pong of another size is none of ours. Taking the
      // maximum keeps a late, older pong from setting the count back.
      if (payload.size() == 8) {
        uint64_t seq = 0;
        for (char c : payload) seq = seq << 8 | static_cast<uint8_t>(c);
        std::scoped_lock lock(ping_mu_);
        pong_seen_ = std::max(pong_seen_, seq);
      }
      pong_.Notify();
      return {};
    default:
      break;
  }
  // A close frame.
  int code = kWSCloseNoStatus;
  std::string reason;
  if (payload.size() == 1) return Fail(kWSCloseProtocolError, "close frame of one byte");
  if (payload.size() >= 2) {
    // Big-endian again: 0x03 0xE8 is 1000. A close frame may also be empty, which leaves the
    // no-status code, but a single byte cannot hold a code.
    code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    reason = payload.substr(2);
    if (!SendableCode(code)) return Fail(kWSCloseProtocolError, fmt::format("close code {}", code));
    if (!base::ValidUTF8(reason)) return Fail(kWSCloseInvalidData, "close reason not UTF-8");
  }
  // A writer stuck on a peer that reads nothing more holds the write lock:
  // its deadline frees it for the answer.
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kFaultCloseWrite);
  // Echoes the peer's code. No status is a local notion that may not be sent, so it is answered as
  // a normal close. If our close frame went out before, WriteFrame refuses this one and nothing is
  // sent twice.
  SendClose(code == kWSCloseNoStatus ? kWSCloseNormal : code, "");
  // Wakes a Close that lingers for the peer's answer.
  peer_closed_.Close();
  conn_->Close();
  read_err_ = Closed(code, std::move(reason));
  read_closed_.store(true);
  return read_err_;
}

// Returns the next data frame's header and makes it current. Control frames may come between the
// fragments of a message; they are handled in this loop and leave frame_, left_ and message_size_
// alone.
base::Result<WebSocket::Header> WebSocket::NextDataHeader(bool continuation) {
  for (;;) {
    auto h = ReadHeader();
    if (!h) return h;
    if (h->opcode >= kOpClose) {
      if (auto err = HandleControl(*h)) return base::Fail(err);
      continue;
    }
    if (continuation && h->opcode != kOpContinuation) {
      return base::Fail(Fail(kWSCloseProtocolError, "new message inside a fragmented one"));
    }
    if (!continuation && h->opcode == kOpContinuation) {
      return base::Fail(Fail(kWSCloseProtocolError, "continuation frame without a message"));
    }
    if (!continuation) message_size_ = 0;
    // Checked on the announced length, before any payload is read. With a limit of 100, fragments
    // of 60 and 60 fail at the second header, as 60 + 60 = 120. The readers add to message_size_
    // as bytes arrive.
    if (h->length > limit_.load() || message_size_ + h->length > limit_.load()) {
      return base::Fail(Fail(kWSCloseTooBig, "message too big"));
    }
    frame_ = *h;
    left_ = h->length;
    mask_pos_ = 0;
    return h;
  }
}

// Loops through three states: message complete, header needed, payload needed. For "Hel" without
// fin and "lo" with it, the first frame leaves left_ at 0 and fin unset, so a continuation header
// is read, and the second completes "Hello". Errors from the connection itself are not kept, so
// the call may be repeated after a deadline.
base::Result<WSMessage> WebSocket::ReadMessage() {
  if (read_closed_.load()) return base::Fail(read_err_);
  ReadingMark mark(reading_);
  for (;;) {
    if (in_message_ && left_ == 0 && frame_.fin) {
      in_message_ = false;
      // Checked on the whole message, since a character may be split between two fragments.
      if (partial_type_ == WSType::kText && !base::ValidUTF8(partial_)) {
        return base::Fail(Fail(kWSCloseInvalidData, "text message not UTF-8"));
      }
      return WSMessage{partial_type_, std::move(partial_)};
    }
    if (!in_message_ || left_ == 0) {
      const bool continuation = in_message_;
      auto h = NextDataHeader(continuation);
      if (!h) return base::Fail(h.error());
      if (!continuation) {
        // partial_ was moved from when the last message was returned, so its content is not relied
        // on.
        partial_.clear();
        partial_type_ = h->opcode == kOpText ? WSType::kText : WSType::kBinary;
        in_message_ = true;
      }
      continue;
    }
    // Kept in partial_ across calls, so a read deadline loses nothing.
    size_t old = partial_.size();
    // Grows by at most 16 KiB at a time, so a long frame takes memory as its bytes arrive and not
    // when it is announced. The resize after the read cuts off what was not filled.
    partial_.resize(old + static_cast<size_t>(std::min<uint64_t>(left_, kReadChunk)));
    auto got = ReadPayload(partial_.data() + old, partial_.size() - old);
    partial_.resize(old + (got ? *got : 0));
    if (!got) return base::Fail(got.error());
    message_size_ += *got;
  }
}

// Hands out payload bytes as they come and ignores message boundaries. 0 means the end of the
// stream, so empty frames and messages are passed over in the loop instead of being returned as 0
// bytes.
base::Result<size_t> WebSocket::ReadStream(char* buf, size_t n) {
  if (read_closed_.load()) {
    if (PeerClosedNormally(read_err_)) return size_t{0};
    return base::Fail(read_err_);
  }
  ReadingMark mark(reading_);
  for (;;) {
    if (in_message_ && left_ == 0 && frame_.fin) in_message_ = false;
    if (in_message_ && left_ > 0) {
      auto got = ReadPayload(buf, n);
      if (got) message_size_ += *got;
      return got;
    }
    const bool continuation = in_message_;
    auto h = NextDataHeader(continuation);
    if (!h) {
      if (PeerClosedNormally(h.error())) return size_t{0};
      return base::Fail(h.error());
    }
    if (!continuation) {
      if (h->opcode == kOpText) return base::Fail(Fail(kWSCloseUnsupportedData, "text message on a byte stream"));
      in_message_ = true;
    }
  }
}

// Builds header and payload in one buffer, so one Write carries the frame, and takes the lock
// after that work is done. Each frame has the final bit set: outgoing messages are not fragmented.
base::Error WebSocket::WriteFrame(int opcode, std::string_view payload) {
  std::string frame;
  // The longest header is 2 bytes, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | opcode);
  const char mask_bit = role_ == Role::kClient ? static_cast<char>(0x80) : 0;
  // A payload of 125 bytes puts its length in the second byte. One of 300 gives 126, 0x01, 0x2C,
  // and one of 70000 gives 127 and eight bytes.
  if (payload.size() < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  if (role_ == Role::kClient) {
    // A new mask for each frame, as the protocol asks. Masking is done on the copy in frame, since
    // the caller's data is read-only.
    const std::string mask = RandomKey(4);
    frame += mask;
    size_t at = frame.size();
    frame += payload;
    ApplyMask(frame.data() + at, payload.size(), reinterpret_cast<const uint8_t*>(mask.data()), 0);
  } else {
    frame += payload;
  }
  std::scoped_lock lock(write_mu_);
  // A failed write may have left half a frame on the wire, and the peer would take what follows
  // for its rest. The first error therefore stands for later writes.
  if (write_err_) return write_err_;
  if (close_sent_) return Closed(kWSCloseNormal, "close already sent");
  // Set before the write, so nothing can follow the close frame even when sending it fails.
  if (opcode == kOpClose) close_sent_ = true;
  if (auto err = conn_->Write(frame)) {
    write_err_ = err;
    return err;
  }
  return {};
}

// The payload is the code in two big-endian bytes, 1000 being 0x03 0xE8, then the reason.
base::Error WebSocket::SendClose(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  // A control frame holds 125 bytes: the code and 123 of the reason.
  payload += reason.substr(0, kMaxControlPayload - 2);
  return WriteFrame(kOpClose, payload);
}

base::Error WebSocket::WriteMessage(WSType type, std::string_view data) {
  return WriteFrame(type == WSType::kText ? kOpText : kOpBinary, data);
}

base::Error WebSocket::WriteClose(int code, std::string_view reason) { return SendClose(code, reason); }

// Sends a numbered ping and waits for its pong. It reads nothing itself: another task must be in
// ReadMessage or ReadStream to pick the pong up, or the wait ends at the timeout.
base::Error WebSocket::Ping(const base::Context& ctx, base::Duration timeout) {
  uint64_t seq;
  {
    std::scoped_lock lock(ping_mu_);
    seq = ++ping_seq_;
  }
  std::string payload(8, '\0');
  // Most significant byte first, as HandleControl puts it together again.
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>(seq >> (8 * (7 - i)));
  if (auto err = WriteFrame(kOpPing, payload)) return err;
  const auto deadline = base::SteadyDeadline(timeout);
  for (;;) {
    {
      std::scoped_lock lock(ping_mu_);
      // At or above seq is enough: with pings 5 and 6 under way, pong 6 answers both. It is
      // checked before ctx and deadline, so a pong that came at the last moment still counts.
      if (pong_seen_ >= seq) return {};
    }
    if (auto err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= deadline) return base::Errorf("websocket: no pong");
    pong_.Wait(ctx, base::SteadyRemaining(deadline));
  }
}

// Sends a close frame, gives the peer up to linger to answer, then closes. There is no waiting
// when the frame could not be sent, for example because one went out earlier, or when the reader
// has already seen the end.
void WebSocket::Close(int code, std::string_view reason, base::Duration linger) {
  // A writer stuck on a peer that takes nothing holds the write lock: the
  // deadline frees it soon.
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kFaultCloseWrite);
  bool sent = !SendClose(code, reason);
  if (sent && linger > base::Duration::zero() && !read_closed_.load()) {
    if (reading_.load()) {
      // The running reader gets the answer, and HandleControl then closes peer_closed_.
      peer_closed_.Wait(base::Context::Background(), linger);
    } else {
      // No reader runs: read the peer's answer here, passing over what it
      // still sent before it saw the close.
      conn_->SetReadDeadline(std::chrono::steady_clock::now() + linger);
      // Ends with the first error, be it the peer's close frame, the deadline or a fault.
      while (ReadMessage()) {
      }
    }
  }
  conn_->Close();
}

// Takes no write lock and sends no frame, so a stuck writer cannot delay it.
void WebSocket::CloseNow() { conn_->Close(); }

namespace {

// Presents a WebSocket as a Conn: writes become binary messages and reads join them again, so
// message boundaries carry no meaning.
class WSStreamConn final : public Conn {
 public:
  WSStreamConn(std::unique_ptr<WebSocket> ws, size_t max_write) : ws_(std::move(ws)), max_write_(max_write) {
    set_marks(ws_->marks());
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return ws_->ReadStream(buf, n); }
  base::Error Write(std::string_view data) override {
    // With max_write_ 16384, 40000 bytes go out as 16384, 16384 and 7232. Empty data sends no
    // frame. After an error the earlier pieces may already have been sent.
    while (!data.empty()) {
      size_t n = std::min(data.size(), max_write_);
      if (auto err = ws_->WriteMessage(WSType::kBinary, data.substr(0, n))) return err;
      data.remove_prefix(n);
    }
    return {};
  }
  // No linger: the close frame is sent, but the peer's answer is not awaited.
  void Close() override { ws_->Close(kWSCloseNormal, "", base::Duration::zero()); }
  // The close frame doubles as the end of our stream: later writes fail, while reading goes on
  // until the peer closes.
  base::Error CloseWrite() override { return ws_->WriteClose(kWSCloseNormal, ""); }
  void SetReadDeadline(Deadline t) override { ws_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { ws_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return ws_->LocalAddr(); }
  Addr RemoteAddr() const override { return ws_->RemoteAddr(); }

 private:
  std::unique_ptr<WebSocket> ws_;
  const size_t max_write_;
};

struct WSURL {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string authority;  // as written, for the Host field
  std::string target;     // path and query
};

base::Result<WSURL> ParseWSURL(std::string_view url) {
  // Without the query: it may carry a signature, and errors get logged.
  auto bad = [&] {
    return base::Fail(base::Errorf("websocket: bad URL {}", base::Quote(url.substr(0, url.find('?')))));
  };
  WSURL u;
  std::string_view rest;
  if (std::string lower = base::Lower(url.substr(0, 6)); lower.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (lower.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return bad();
  }
  size_t end = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The request line needs a path, so "?a=1" becomes "/?a=1" and nothing becomes "/". The fragment
  // is cut off above because it is not sent to servers.
  u.target = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  std::string_view a = u.authority;
  if (a.empty() || a.find('@') != std::string_view::npos) return bad();
  std::string_view port_text;
  // An IPv6 address has colons of its own, hence the brackets: "[::1]:8080" gives host "::1" and
  // port 8080.
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return bad();
    u.host = std::string(a.substr(1, close - 1));
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port_text = after.substr(1);
    }
  } else {
    size_t colon = a.rfind(':');
    u.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port_text = a.substr(colon + 1);
  }
  if (u.host.empty()) return bad();
  u.port = u.tls ? 443 : 80;
  // The second test catches "host:", where a colon stands without a port.
  if (!port_text.empty() || a.back() == ':') {
    // Five digits at most keep p below 100000, so it cannot overflow before the range check.
    if (port_text.empty() || port_text.size() > 5) return bad();
    int p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad();
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return bad();
    u.port = p;
  }
  // A space would end the target early in the request line, and a line break would start a new
  // header field.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad();
  }
  return u;
}

// One header field of an answer, by name (case-insensitive); "" when absent.
std::string FieldOf(std::string_view head, std::string_view name) {
  // Starts at the first line break and so skips the status line. The first field of that name
  // wins, and one with an empty value looks the same as an absent one.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(base::TrimSpace(line.substr(0, colon)), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    pos = end;
  }
  return "";
}

// The upgrade on conn; the bytes the server sent after its answer.
base::Result<std::string> Upgrade(Conn* conn, const WSURL& u, const WSDialConfig& config) {
  // 16 random bytes become 24 characters. The server's answer must be derived from them, which
  // shows that it understood this very request.
  const std::string key = base::Base64Encode(RandomKey(16), base::Base64Form::kStd);
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      u.target, u.authority, key);
  for (const auto& [name, value] : config.headers) {
    // Control characters are removed so that a value cannot break out of its line and add fields.
    req += base::WithoutControls(name) + ": " + base::WithoutControls(value) + "\r\n";
  }
  req += "\r\n";
  if (auto err = conn->Write(req)) return base::Fail(base::Wrap(err, "websocket: send upgrade"));
  std::string head;
  size_t end;
  for (;;) {
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > kMaxHandshakeBytes) return base::Fail(base::Errorf("websocket: bad handshake: answer too long"));
    char buf[4096];
    auto got = conn->Read(buf, sizeof buf);
    if (!got) return base::Fail(base::Wrap(got.error(), "websocket: read upgrade answer"));
    if (*got == 0) return base::Fail(base::Errorf("websocket: bad handshake: connection closed"));
    head.append(buf, *got);
  }
  // The server may send frames right behind its answer, and they can arrive in the same read. They
  // are returned so that the dialer can put them in front of the connection. head keeps one line
  // break, which ends its last field.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  // "HTTP/1.1 101 Switching Protocols"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
    return base::Fail(base::Errorf("websocket: bad handshake: not an HTTP answer"));
  }
  // "HTTP/1.1 " fills positions 0 to 8, so the status is the three digits from 9.
  int status = static_cast<int>(base::Digits(head, 9, 3));
  if (status < 0) return base::Fail(base::Errorf("websocket: bad handshake: not an HTTP answer"));
  if (status != 101) return base::Fail(base::Make(WSUpgradeRefused{status}));
  if (!base::EqualFold(FieldOf(head, "Upgrade"), "websocket") ||
      !base::ListHasToken(FieldOf(head, "Connection"), "upgrade")) {
    return base::Fail(base::Errorf("websocket: bad handshake: no upgrade to websocket"));
  }
  if (FieldOf(head, "Sec-WebSocket-Accept") != WebSocketAccept(key)) {
    return base::Fail(base::Errorf("websocket: bad handshake: wrong Sec-WebSocket-Accept"));
  }
  // The request built here asks for neither, and frames changed by an extension could not be read.
  if (!FieldOf(head, "Sec-WebSocket-Extensions").empty() || !FieldOf(head, "Sec-WebSocket-Protocol").empty()) {
    return base::Fail(base::Errorf("websocket: bad handshake: extension or protocol not offered"));
  }
  return rest;
}

}  // namespace

std::unique_ptr<Conn> WebSocketConn(std::unique_ptr<WebSocket> ws, size_t max_write) {
  // A max_write of 0 would make Write loop forever without sending, so it becomes 1.
  return std::make_unique<WSStreamConn>(std::move(ws), max_write == 0 ? 1 : max_write);
}

// The fixed text is the protocol's own. The 20-byte SHA-1 sum becomes 28 characters, sent by the
// server and compared by the client in Upgrade.
std::string WebSocketAccept(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum), base::Base64Form::kStd);
}

// The caller has already read the request, and bytes it took beyond the request must still come
// from conn. extra_headers is empty or whole lines that each end in a line break, because the
// blank line follows it directly.
base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(std::unique_ptr<Conn> conn, std::string_view key,
                                                         std::string_view extra_headers, WSOptions options) {
  std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n{}\r\n",
      WebSocketAccept(key), extra_headers);
  if (auto err = conn->Write(answer)) return base::Fail(base::Wrap(err, "websocket: send upgrade answer"));
  return std::make_unique<WebSocket>(std::move(conn), WebSocket::Role::kServer, options);
}

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                       const WSDialConfig& config) {
  auto u = ParseWSURL(url);
  if (!u) return base::Fail(u.error());
  auto tcp = DialTCP(ctx, u->host, u->port);
  if (!tcp) return base::Fail(tcp.error());
  std::unique_ptr<Conn> conn = std::move(*tcp);
  // Closing the TCP connection when ctx ends wakes whatever step of the dial is blocked on it. The
  // pointer stays good when conn moves into the TLS layer, which owns the same object.
  auto reg = CloseOnDone(ctx, conn.get());
  conn->SetDeadline(ctx.Deadline().value_or(kNoDeadline));
  if (u->tls) {
    TLSClientConfig tc = config.tls;
    // The certificate is checked against the URL's host unless the caller named another.
    if (tc.server_name.empty()) tc.server_name = u->host;
    auto tls_ctx = NewClientTLS(tc);
    if (!tls_ctx) return base::Fail(tls_ctx.error());
    auto tls = TLSClient(std::move(conn), *tls_ctx);
    if (auto err = tls->Handshake(ctx)) return base::Fail(err);
    conn = std::move(tls);
  }
  auto rest = Upgrade(conn.get(), *u, config);
  // From here on ctx no longer closes the connection: it limits the dial, not the life of the
  // WebSocket. The deadline taken from it is lifted below for the same reason.
  reg.Reset();
  if (!rest) {
    // When ctx ended, the failed read or write is just its effect, so ctx's error is the one
    // reported.
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(err, "websocket: dial"));
    return base::Fail(rest.error());
  }
  conn->SetDeadline(kNoDeadline);
  return std::make_unique<WebSocket>(WithPrefix(std::move(conn), std::move(*rest)), WebSocket::Role::kClient,
                                     config.options);
}

}  // namespace luram::netx
