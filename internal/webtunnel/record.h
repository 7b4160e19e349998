// The lowest layer of the web tunnel: the stream magic that opens a client's
// stream and the length-prefixed records that follow it in both directions.
// Records are a framing over a byte stream: carriers may split or join them
// anywhere, so the reader reassembles them from its buffer.
//
// Thread-safety: a RecordReader belongs to the one task that reads; the free
// functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::netx {
class Conn;
}

namespace luram::webtunnel {

// "LRMW" and the protocol byte; sent once, by the client only.
inline constexpr std::string_view kMagic{"LRMW\x01", 5};
// The largest record payload: a 1 MiB data message sealed with room to spare.
inline constexpr size_t kMaxRecord = 1048608;
// The largest record before a tunnel is open: a hello (an A of 514 hex
// digits and its keys) stays under 700 bytes and a proof under 200, so a
// stranger who has proved nothing may make the server hold no more.
inline constexpr size_t kMaxHandshakeRecord = 4096;

// "EOF": the stream ended where a record (or the magic) could begin.
const base::Error& ErrEOF();
// "unexpected EOF": the stream ended inside a header or a payload.
const base::Error& ErrUnexpectedEOF();
// "webtunnel: record too large".
const base::Error& ErrRecordTooLarge();

// A buffered reader over a byte source (a connection's Read). Its buffer
// starts small and grows, up to `buffer` bytes, only while the source fills
// it whole: a peer that sends a few bytes and stalls costs a few bytes.
class RecordReader {
 public:
  // Reads up to n bytes: the count, 0 at the end of the stream, or an error.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit RecordReader(Source source, size_t buffer = 64 * 1024);
  // Reads from conn, which must outlive the reader.
  explicit RecordReader(netx::Conn& conn, size_t buffer = 64 * 1024);

  // The bytes the buffer holds room for now.
  size_t buffer_size() const { return buf_.size(); }

  // Exactly n bytes into out: ErrEOF when the stream ended before the first
  // of them, ErrUnexpectedEOF when it ended later; a source error unchanged.
  base::Error ReadFull(char* out, size_t n);

 private:
  Source source_;
  size_t cap_;
  std::string buf_;
  bool filled_ = false;  // the last fill took the whole buffer
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads the 5-byte magic: success, "webtunnel: bad magic <hex of the 5
// bytes>", or the read's error unchanged.
base::Error ReadMagic(RecordReader& r);

// Reads one record's payload. A length above max fails with
// ErrRecordTooLarge before any payload byte is read; below it the payload's
// storage grows with the bytes that arrive, never ahead of them by more than
// it holds already, so a declared length the peer never sends costs nothing.
base::Result<std::string> ReadRecord(RecordReader& r, size_t max = kMaxRecord);
// The same into payload, whose storage is reused from record to record.
base::Error ReadRecordInto(RecordReader& r, std::string& payload, size_t max = kMaxRecord);

// Appends the 4-byte big-endian length of a payload of len bytes to dst:
// every record's framing, whatever builds the payload behind it. The
// caller keeps len within kMaxRecord.
void AppendRecordHeader(std::string& dst, uint32_t len);
// Appends the header and the payload to dst.
void AppendRecord(std::string& dst, std::string_view payload);

// Writes one record in one write; ErrRecordTooLarge (nothing written) past
// kMaxRecord, else the write's error.
base::Error WriteRecord(netx::Conn& w, std::string_view payload);

}  // namespace luram::webtunnel
