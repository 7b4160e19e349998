#include "internal/webtunnel/record.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/endian/conversion.hpp>

#include "internal/base/text.h"
#include "internal/netx/conn.h"

namespace luram::webtunnel {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

const base::Error& ErrRecordTooLarge() {
  static const base::Error e = base::Error::New("webtunnel: record too large");
  return e;
}

namespace {

// The reader's first buffer: a whole hello and its magic.
constexpr size_t kFirstBuffer = 1024;
// A record's storage grows by at least this much at a time.
constexpr size_t kFirstPayload = 4096;

}  // namespace

RecordReader::RecordReader(Source source, size_t buffer)
    : source_(std::move(source)), cap_(std::max<size_t>(buffer, 1)) {}

RecordReader::RecordReader(netx::Conn& conn, size_t buffer)
    : RecordReader([&conn](char* b, size_t n) { return conn.Read(b, n); }, buffer) {}

base::Error RecordReader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (start_ == end_) {
      // The buffer doubles only after a fill that took all of it.
      if (buf_.empty() || (filled_ && buf_.size() < cap_)) {
        buf_.resize(buf_.empty() ? std::min(cap_, kFirstBuffer) : std::min(cap_, 2 * buf_.size()));
      }
      // A large read goes straight to its destination, skipping one copy.
      bool direct = n - got >= buf_.size();
      auto r = direct ? source_(out + got, n - got) : source_(buf_.data(), buf_.size());
      if (!r) return r.error();
      if (*r == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      if (direct) {
        got += *r;
        continue;
      }
      filled_ = *r == buf_.size();
      start_ = 0;
      end_ = *r;
    }
    size_t take = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_.data() + start_, take);
    start_ += take;
    got += take;
  }
  return {};
}

base::Error ReadMagic(RecordReader& r) {
  char got[kMagic.size()];
  if (auto err = r.ReadFull(got, sizeof got)) return err;
  std::string_view seen(got, sizeof got);
  if (seen == kMagic) return {};
  return base::Errorf("webtunnel: bad magic {}", base::Hex(seen));
}

base::Error ReadRecordInto(RecordReader& r, std::string& payload, size_t max) {
  unsigned char head[4];
  if (auto err = r.ReadFull(reinterpret_cast<char*>(head), sizeof head)) return err;
  const size_t len = boost::endian::load_big_u32(head);
  if (len > std::min(max, kMaxRecord)) return ErrRecordTooLarge();
  // The storage follows the bytes as they come: it doubles (a reused
  // buffer's capacity aside) only once what it holds has arrived.
  size_t got = 0;
  payload.clear();
  while (got < len) {
    size_t next = std::min(len, std::max({kFirstPayload, 2 * got, payload.capacity()}));
    payload.resize(next);
    if (auto err = r.ReadFull(payload.data() + got, next - got)) {
      payload.clear();
      return base::Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
    }
    got = next;
  }
  return {};
}

base::Result<std::string> ReadRecord(RecordReader& r, size_t max) {
  std::string payload;
  if (auto err = ReadRecordInto(r, payload, max)) return base::Fail(err);
  return payload;
}

void AppendRecordHeader(std::string& dst, uint32_t len) {
  unsigned char head[4];
  boost::endian::store_big_u32(head, len);
  dst.append(reinterpret_cast<const char*>(head), sizeof head);
}

void AppendRecord(std::string& dst, std::string_view payload) {
  AppendRecordHeader(dst, static_cast<uint32_t>(payload.size()));
  dst.append(payload);
}

base::Error WriteRecord(netx::Conn& w, std::string_view payload) {
  if (payload.size() > kMaxRecord) return ErrRecordTooLarge();
  std::string out;
  out.reserve(4 + payload.size());
  AppendRecord(out, payload);
  return w.Write(out);
}

}  // namespace luram::webtunnel
