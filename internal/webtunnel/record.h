// The lowest layer of the web tunnel: the stream magic that opens a client's
// stream and the length-prefixed records that follow it in both directions.
// Records are a framing over a byte stream: carriers may split or join them
// anywhere, so the reader reassembles them from its buffer.
//
// Thread-safety: a RecordReader belongs to the one task that reads; the free
// functions keep no state.
#pragma once

#include <cstddef>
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

// "EOF": the stream ended where a record (or the magic) could begin.
const base::Error& ErrEOF();
// "unexpected EOF": the stream ended inside a header or a payload.
const base::Error& ErrUnexpectedEOF();
// "webtunnel: record too large".
const base::Error& ErrRecordTooLarge();

// A buffered reader over a byte source (a connection's Read).
class RecordReader {
 public:
  // Reads up to n bytes: the count, 0 at the end of the stream, or an error.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit RecordReader(Source source, size_t buffer = 64 * 1024);
  // Reads from conn, which must outlive the reader.
  explicit RecordReader(netx::Conn& conn, size_t buffer = 64 * 1024);

  // Exactly n bytes into out: ErrEOF when the stream ended before the first
  // of them, ErrUnexpectedEOF when it ended later; a source error unchanged.
  base::Error ReadFull(char* out, size_t n);

 private:
  Source source_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads the 5-byte magic: success, "webtunnel: bad magic <hex of the 5
// bytes>", or the read's error unchanged.
base::Error ReadMagic(RecordReader& r);

// Reads one record's payload. A length above kMaxRecord fails with
// ErrRecordTooLarge before any payload byte is read, so no more than
// kMaxRecord bytes are ever held for a record.
base::Result<std::string> ReadRecord(RecordReader& r);
// The same into payload, whose storage is reused from record to record.
base::Error ReadRecordInto(RecordReader& r, std::string& payload);

// Appends the 4-byte big-endian length and the payload to dst.
void AppendRecord(std::string& dst, std::string_view payload);

// Writes one record in one write; ErrRecordTooLarge (nothing written) past
// kMaxRecord, else the write's error.
base::Error WriteRecord(netx::Conn& w, std::string_view payload);

}  // namespace luram::webtunnel
