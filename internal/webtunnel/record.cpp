#include "internal/webtunnel/record.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

RecordReader::RecordReader(Source source, size_t buffer)
    : source_(std::move(source)), buf_(std::max<size_t>(buffer, 1), '\0') {}

RecordReader::RecordReader(netx::Conn& conn, size_t buffer)
    : RecordReader([&conn](char* b, size_t n) { return conn.Read(b, n); }, buffer) {}

base::Error RecordReader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (start_ == end_) {
      // A large read goes straight to its destination, skipping one copy.
      bool direct = n - got >= buf_.size();
      auto r = direct ? source_(out + got, n - got) : source_(buf_.data(), buf_.size());
      if (!r) return r.error();
      if (*r == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      if (direct) {
        got += *r;
        continue;
      }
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

base::Error ReadRecordInto(RecordReader& r, std::string& payload) {
  unsigned char head[4];
  if (auto err = r.ReadFull(reinterpret_cast<char*>(head), sizeof head)) return err;
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                 (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  if (len > kMaxRecord) return ErrRecordTooLarge();
  // A reused buffer of the same size is not filled again.
  payload.resize(len);
  if (len == 0) return {};
  if (auto err = r.ReadFull(payload.data(), len)) {
    payload.clear();
    return base::Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
  }
  return {};
}

base::Result<std::string> ReadRecord(RecordReader& r) {
  std::string payload;
  if (auto err = ReadRecordInto(r, payload)) return base::Fail(err);
  return payload;
}

void AppendRecord(std::string& dst, std::string_view payload) {
  uint32_t len = static_cast<uint32_t>(payload.size());
  char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                  static_cast<char>(len >> 8), static_cast<char>(len)};
  dst.append(head, sizeof head);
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
