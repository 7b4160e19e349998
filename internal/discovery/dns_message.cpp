/*
 * Converts DNS packets to Message values and back. Parse moves one Reader through the packet in
 * wire order: header, questions, then answers, authorities and additionals; Serialize fills a
 * Writer in the same order. Both carry state from field to field, the Reader its position and the
 * Writer the offsets of names already written, so the helpers must be called in the order of the
 * wire. A helper reports a fault by returning false, and Parse and Serialize turn that into
 * nullopt, so a half-filled result never reaches the caller.
 */
#include "internal/discovery/dns_message.h"

#include <map>

namespace luram::discovery::dns {
namespace {

// The top two bits of a length byte mark a compression pointer, which leaves six bits for the
// length of a label.
constexpr size_t kMaxLabel = 63;
// Counts the length byte of each label and the closing zero, not just the text.
constexpr size_t kMaxName = 255;
// A name of 255 bytes holds at most 127 labels, so more hops than that can
// only be a loop.
constexpr int kMaxHops = 128;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; the bytes of UTF-8 text outside ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A cursor over bytes it does not own, so the packet must outlive it. Reads check what is left
// before moving, which keeps pos_ at or below the size. After a false return the outputs and the
// position may be half advanced (U32 can have used its first two bytes), so the caller has to give
// up on the packet.
class Reader {
 public:
  explicit Reader(std::string_view wire) : w_(wire) {}

  bool U8(uint8_t* v) {
    if (pos_ + 1 > w_.size()) return false;
    *v = static_cast<uint8_t>(w_[pos_++]);
    return true;
  }
  bool U16(uint16_t* v) {
    if (pos_ + 2 > w_.size()) return false;
    *v = static_cast<uint16_t>(static_cast<uint8_t>(w_[pos_]) << 8 | static_cast<uint8_t>(w_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t hi, lo;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = uint32_t{hi} << 16 | lo;
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    // Written as a subtraction so that a large n cannot wrap the sum; it relies on pos_ never
    // passing the end.
    if (n > w_.size() - pos_) return false;
    *out = w_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // A name at the current position; compression pointers may only point
  // backwards, before where the name started, which rules out loops.
  bool ReadName(Name* out) {
    out->clear();
    // The local pos follows pointers around the packet, while pos_ moves only past the bytes the
    // name takes up in place.
    size_t pos = pos_;
    // Starts at 1 for the closing zero: "_tcp.local" comes to 1 + 5 + 6 = 12.
    size_t total = 1;
    bool jumped = false;
    size_t limit = pos_;  // a pointer must land before this
    for (int hops = 0;;) {
      if (pos >= w_.size()) return false;
      uint8_t len = static_cast<uint8_t>(w_[pos]);
      if (len == 0) {
        // After a jump pos_ already stands behind the first pointer, and the zero found elsewhere
        // must not move it.
        if (!jumped) pos_ = pos + 1;
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= w_.size()) return false;
        // The offset has 14 bits, six of them from the first byte: 0xc0 0x0c points at 12.
        size_t target = (len & 0x3f) << 8 | static_cast<uint8_t>(w_[pos + 1]);
        // Each target must be lower than the one before. A name at 12 made of "a" and a pointer to
        // 12 is refused at once, since 12 is not below the limit of 12.
        if (target >= limit || ++hops > kMaxHops) return false;
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // the reserved label kinds
      if (pos + 1 + len > w_.size()) return false;
      // The total runs on across jumps, so a short packet cannot unfold into an overlong name by
      // way of pointers.
      total += len + 1;
      if (total > kMaxName) return false;
      out->emplace_back(w_.substr(pos + 1, len));
      pos += 1 + len;
    }
  }

  size_t pos() const { return pos_; }
  void Seek(size_t p) { pos_ = p; }
  size_t size() const { return w_.size(); }

 private:
  std::string_view w_;
  size_t pos_ = 0;
};

bool ReadQuestion(Reader& r, Question* q) {
  uint16_t klass;
  if (!r.ReadName(&q->name) || !r.U16(&q->type) || !r.U16(&klass)) return false;
  q->unicast_response = (klass & 0x8000) != 0;
  q->klass = klass & 0x7fff;
  return true;
}

bool ReadRecord(Reader& r, Record* rec) {
  uint16_t klass, rdlen;
  if (!r.ReadName(&rec->name) || !r.U16(&rec->type) || !r.U16(&klass) || !r.U32(&rec->ttl) ||
      !r.U16(&rdlen)) {
    return false;
  }
  rec->cache_flush = (klass & 0x8000) != 0;
  rec->klass = klass & 0x7fff;
  size_t start = r.pos();
  // Must come before end is used: the cases below and the final Seek rely on end lying inside the
  // packet.
  if (rdlen > r.size() - start) return false;
  size_t end = start + rdlen;
  std::string_view data;
  switch (rec->type) {
    case kTypeA:
      if (rdlen != 4 || !r.Bytes(4, &data)) return false;
      for (size_t i = 0; i < 4; ++i) rec->address[i] = static_cast<uint8_t>(data[i]);
      break;
    case kTypeAAAA:
      if (rdlen != 16 || !r.Bytes(16, &data)) return false;
      for (size_t i = 0; i < 16; ++i) rec->address[i] = static_cast<uint8_t>(data[i]);
      break;
    case kTypePTR:
      // A compressed name takes fewer bytes than its text, so the check is on where reading
      // stopped. A target that is only a pointer has a data length of 2.
      if (!r.ReadName(&rec->target) || r.pos() != end) return false;
      break;
    case kTypeSRV:
      if (!r.U16(&rec->priority) || !r.U16(&rec->weight) || !r.U16(&rec->port) ||
          !r.ReadName(&rec->target) || r.pos() != end) {
        return false;
      }
      break;
    case kTypeTXT:
      // RFC 6763 6.1: empty record data counts as one empty string, as we
      // write it.
      if (rdlen == 0) rec->txt.emplace_back();
      while (r.pos() < end) {
        uint8_t len;
        // The string is held to the end of its record, not of the packet; otherwise it could
        // swallow the next record. With 3 bytes of data and a length byte of 5, only 2 remain and
        // the message is refused.
        if (!r.U8(&len) || len > end - r.pos() || !r.Bytes(len, &data)) return false;
        rec->txt.emplace_back(data);
      }
      break;
    default:
      if (!r.Bytes(rdlen, &data)) return false;
      rec->raw.assign(data);
      break;
  }
  r.Seek(end);
  return true;
}

// Appends to one buffer whose first byte must be the first byte of the message, because
// compression offsets count from there. Bytes once written may be overwritten but not moved, or
// the recorded offsets would go stale.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Raw(std::string_view s) { out_.append(s); }

  // Writes the name, pointing at an earlier copy of any suffix already
  // written (suffixes compared case-blind by their lower-case key).
  bool WriteName(const Name& n) {
    size_t total = 1;
    for (const auto& l : n) {
      // The whole name is checked before any of it is written. An empty label would come out as a
      // zero byte and end the name early.
      if (l.empty() || l.size() > kMaxLabel) return false;
      total += l.size() + 1;
    }
    if (total > kMaxName) return false;
    for (size_t i = 0; i < n.size(); ++i) {
      // Suffixes are tried from the longest down, so a pointer replaces as much as it can. If
      // "_tcp.local" stands at offset 26, a later "x._tcp.local" becomes the label "x" and the
      // bytes 0xc0 0x1a.
      std::string key = SuffixKey(n, i);
      auto it = offsets_.find(key);
      if (it != offsets_.end()) {
        U16(static_cast<uint16_t>(0xc000 | it->second));
        // A pointer ends the name, so no zero byte follows it.
        return true;
      }
      // A pointer holds 14 bits of offset. Suffixes that start further on are written but not
      // remembered.
      if (out_.size() < 0x3fff) offsets_.emplace(std::move(key), out_.size());
      U8(static_cast<uint8_t>(n[i].size()));
      Raw(n[i]);
    }
    U8(0);
    return true;
  }

  size_t size() const { return out_.size(); }
  // Both bytes at this position must have been written already.
  void Patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<char>(v >> 8);
    out_[at + 1] = static_cast<char>(v);
  }
  std::string Take() { return std::move(out_); }

 private:
  // Each label is preceded by its length, so the single label "a.b" and the two labels "a" and "b"
  // give different keys.
  static std::string SuffixKey(const Name& n, size_t from) {
    std::string key;
    for (size_t i = from; i < n.size(); ++i) {
      key += static_cast<char>(n[i].size());
      for (char c : n[i]) key += LowerAscii(c);
    }
    return key;
  }

  std::string out_;
  std::map<std::string, size_t> offsets_;
};

bool WriteRecord(Writer& w, const Record& rec) {
  if (!w.WriteName(rec.name)) return false;
  w.U16(rec.type);
  // The mask leaves the top bit to cache_flush alone: class 1 with the flag set is written as
  // 0x8001.
  w.U16(static_cast<uint16_t>((rec.klass & 0x7fff) | (rec.cache_flush ? 0x8000 : 0)));
  w.U32(rec.ttl);
  size_t len_at = w.size();
  // Holds the place of the data length, which is known only once the names in the data have been
  // compressed.
  w.U16(0);
  size_t start = w.size();
  switch (rec.type) {
    case kTypeA:
      for (size_t i = 0; i < 4; ++i) w.U8(rec.address[i]);
      break;
    case kTypeAAAA:
      for (size_t i = 0; i < 16; ++i) w.U8(rec.address[i]);
      break;
    case kTypePTR:
      if (!w.WriteName(rec.target)) return false;
      break;
    case kTypeSRV:
      w.U16(rec.priority);
      w.U16(rec.weight);
      w.U16(rec.port);
      if (!w.WriteName(rec.target)) return false;
      break;
    case kTypeTXT:
      // An empty TXT record still holds one empty string (RFC 6763 6.1).
      if (rec.txt.empty()) w.U8(0);
      for (const auto& s : rec.txt) {
        if (s.size() > 255) return false;
        w.U8(static_cast<uint8_t>(s.size()));
        w.Raw(s);
      }
      break;
    default:
      w.Raw(rec.raw);
      break;
  }
  size_t len = w.size() - start;
  if (len > 0xffff) return false;
  w.Patch16(len_at, static_cast<uint16_t>(len));
  return true;
}

}  // namespace

// Empty labels are dropped, so "local." and "local" give the same name, and "." gives the root
// name with no labels.
Name NameFromDotted(std::string_view dotted) {
  Name out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    if (!label.empty()) out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualFold(a[i], b[i])) return false;
  }
  return true;
}

std::string NameText(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

std::optional<Message> Parse(std::string_view wire) {
  Reader r(wire);
  Message m;
  uint16_t qd, an, ns, ar;
  if (!r.U16(&m.id) || !r.U16(&m.flags) || !r.U16(&qd) || !r.U16(&an) || !r.U16(&ns) ||
      !r.U16(&ar)) {
    return std::nullopt;
  }
  // Each question takes at least 5 bytes and each record 11, so counts the
  // packet cannot hold are refused before anything is reserved for them.
  size_t rest = wire.size() - r.pos();
  // With all four counts at 0xffff the packet would need 65535 * 38 = 2490330 more bytes.
  if (size_t{qd} * 5 + (size_t{an} + ns + ar) * 11 > rest) return std::nullopt;
  m.questions.resize(qd);
  for (auto& q : m.questions) {
    if (!ReadQuestion(r, &q)) return std::nullopt;
  }
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    uint16_t n = section == &m.answers ? an : section == &m.authorities ? ns : ar;
    section->resize(n);
    for (auto& rec : *section) {
      if (!ReadRecord(r, &rec)) return std::nullopt;
    }
  }
  // Bytes left over after the last record are ignored.
  return m;
}

std::optional<std::string> Serialize(const Message& m) {
  // The header holds each count in 16 bits, and the casts below would cut off a larger one.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff) {
    return std::nullopt;
  }
  Writer w;
  w.U16(m.id);
  w.U16(m.flags);
  w.U16(static_cast<uint16_t>(m.questions.size()));
  w.U16(static_cast<uint16_t>(m.answers.size()));
  w.U16(static_cast<uint16_t>(m.authorities.size()));
  w.U16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!w.WriteName(q.name)) return std::nullopt;
    w.U16(q.type);
    w.U16(static_cast<uint16_t>((q.klass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (!WriteRecord(w, rec)) return std::nullopt;
    }
  }
  return w.Take();
}

}  // namespace luram::discovery::dns
