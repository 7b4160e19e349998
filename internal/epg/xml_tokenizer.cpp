/*
 * Turns a byte stream into start, end and text tokens, pulling input through one fixed buffer that
 * is refilled whenever it has been consumed. Next looks at the byte after "<" to choose a tag,
 * comment, CDATA or instruction reader, and that reader fills the one token it hands back. Open
 * elements sit on a stack of raw names, against which end tags are checked. Some input yields two
 * tokens, so a pending flag carries the second to the next call. An encoding declaration can put
 * another reader in front of the remaining bytes midway.
 */
#include "internal/epg/xml_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/text.h"

namespace luram::epg {

namespace {

// Bytes from 0x80 up count as name bytes, so multi-byte UTF-8 names pass without being decoded.
constexpr bool NameByteSlow(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-' || c >= 0x80;
}

// A table, since names are most of what a guide's markup is made of.
constexpr auto kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = NameByteSlow(c);
  return t;
}();

// Takes the int that Peek returns: -1 at the end of input is no name byte, so name loops stop
// there.
bool IsNameByte(int c) { return c >= 0 && kNameBytes[static_cast<unsigned>(c)]; }

bool IsSpaceByte(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name without its namespace prefix.
std::string_view Local(std::string_view raw) {
  // Names are short: a plain loop beats a call to memchr.
  size_t i = 0;
  while (i < raw.size() && raw[i] != ':') ++i;
  // A colon at either end is no prefix: "x:title" gives "title", but ":title" and "title:" stay
  // whole, so a name never becomes empty here.
  if (i < raw.size() && i >= 1 && i + 1 < raw.size()) return raw.substr(i + 1);
  return raw;
}

// The number of newlines in [p, p + n).
int64_t CountNewlines(const char* p, size_t n) {
  int64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each match adds 1 to its byte lane (the compare gives -1); the lanes are
  // summed before they can overflow.
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    // A lane holds at most 255, so a batch ends after 255 blocks (4080 bytes); one more match in a
    // lane could wrap it to 0.
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
    }
    // The sum of absolute differences against zero adds the lanes of each 8-byte half, leaving two
    // 64-bit totals that the next line adds together.
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  // Counts the tail shorter than 16 bytes, or the whole range when SSE2 is not available.
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// A name as an error message may show it: short and valid UTF-8.
std::string Shown(std::string_view name) { return base::ToValidUTF8(name.substr(0, 64)); }

// The cap counts bytes. Once out is full the rest is dropped without an error, and callers still
// move past the input they offered.
void AppendCapped(std::string& out, const char* p, size_t n, size_t cap = kMaxText) {
  if (out.size() >= cap) return;
  out.append(p, std::min(n, cap - out.size()));
}
void AppendText(std::string& out, std::string_view s, size_t cap = kMaxText) {
  AppendCapped(out, s.data(), s.size(), cap);
}

// The value of the pseudo-attribute `encoding` of an XML declaration.
std::string DeclaredEncoding(std::string_view decl) {
  size_t at = 0;
  while ((at = decl.find("encoding", at)) != std::string_view::npos) {
    size_t i = at + 8;
    // The next search starts behind this match, so an "encoding" that is not followed by = and a
    // quote is passed over and the loop still advances.
    at = i;
    while (i < decl.size() && IsSpaceByte(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && IsSpaceByte(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    char q = decl[i++];
    size_t close = decl.find(q, i);
    if (close == std::string_view::npos) return "";
    return std::string(decl.substr(i, close - i));
  }
  return "";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The buffer has at least 64 bytes, whatever size is asked for, so a size of 0 still leaves room
// to read into.
XMLTokenizer::XMLTokenizer(Reader* input, size_t buffer_size, CharsetHook charset)
    : input_(input), charset_(std::move(charset)), buf_(std::max<size_t>(buffer_size, 64)) {}

XMLTokenizer::~XMLTokenizer() = default;

// Replaces the whole buffer, so call it only when pos_ has reached end_; pointers into buf_ then
// refer to new content. False means the end or a read error, and later calls return false as well
// until SwitchCharset resets eof_.
bool XMLTokenizer::Fill() {
  if (eof_) return false;
  // Has to come before the new read: the newlines of the old content are gone afterwards, and Line
  // would count too few.
  lines_before_ += CountNewlines(buf_.data(), end_);
  pos_ = end_ = 0;
  Reader* from = switched_ ? switched_.get() : input_;
  auto r = from->Read(buf_.data(), buf_.size());
  // A read of zero bytes counts as the end of input. Only a failed read sets read_err_, which is
  // how callers tell the two apart after a -1.
  if (!r || *r == 0) {
    eof_ = true;
    if (!r) read_err_ = r.error();
    return false;
  }
  end_ = *r;
  return true;
}

// Counts on demand instead of per byte. With 2 newlines in earlier buffers and 1 before pos_ in
// this one, the line is 2 + 1 + 1 = 4.
int64_t XMLTokenizer::Line() const { return lines_before_ + CountNewlines(buf_.data(), pos_) + 1; }

base::Error XMLTokenizer::Syntax(std::string_view what) const {
  return base::Errorf("XML syntax error on line {}: {}", Line(), what);
}

base::Error XMLTokenizer::EndOfInput(std::string_view where) const {
  // A failed read also looks like the end to Peek, so the read error is reported ahead of a syntax
  // error it would have caused.
  if (read_err_) return read_err_;
  return Syntax(fmt::format("unexpected end of document {}", where));
}

void XMLTokenizer::SkipSpace() {
  for (;;) {
    int c = Peek();
    if (!IsSpaceByte(c)) return;
    ++pos_;
  }
}

// A name may straddle buffers: each round appends the part in the current one, and the loop ends
// at the first byte that is no name byte, which stays unread.
base::Error XMLTokenizer::ReadName(std::string& out) {
  out.clear();
  for (;;) {
    if (pos_ == end_ && !Fill()) break;
    size_t i = pos_;
    while (i < end_ && IsNameByte(static_cast<unsigned char>(buf_[i]))) ++i;
    out.append(buf_.data() + pos_, i - pos_);
    pos_ = i;
    // Checked after each piece, so an endless name is refused after at most one buffer beyond the
    // limit.
    if (out.size() > kMaxName) return Syntax("name too long");
    if (i < end_) break;
  }
  if (out.empty()) {
    if (read_err_) return read_err_;
    return Syntax("expected a name");
  }
  return {};
}

void XMLTokenizer::Entity(std::string& out, size_t cap) {
  std::string name;
  for (;;) {
    int c = Peek();
    if (c == ';' && !name.empty()) {
      ++pos_;
      break;
    }
    // "#" is accepted only as the first byte. The limit of 32 bytes keeps a bare "&" in front of a
    // long word from collecting it; the unread remainder is scanned as ordinary text.
    if ((IsNameByte(c) || (c == '#' && name.empty())) && name.size() < 32) {
      name.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    // Not a reference: the "&" and what followed stay as they were.
    AppendText(out, "&", cap);
    AppendText(out, name, cap);
    return;
  }
  std::string_view n = name;
  if (n == "lt") return AppendText(out, "<", cap);
  if (n == "gt") return AppendText(out, ">", cap);
  if (n == "amp") return AppendText(out, "&", cap);
  if (n == "apos") return AppendText(out, "'", cap);
  if (n == "quot") return AppendText(out, "\"", cap);
  // For "&#x41;" the name is "#x41": the digits "41" are read in base 16, 4 * 16 + 1 = 65, and "A"
  // is appended. Only a lowercase x marks hex.
  if (n.size() > 1 && n[0] == '#') {
    bool hex = n[1] == 'x';
    std::string_view digits = n.substr(hex ? 2 : 1);
    uint32_t v = 0;
    // Eight digits fit in 32 bits in either base (at most 0xFFFFFFFF), so v cannot wrap around and
    // slip under the 0x10FFFF check.
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char d : digits) {
      if (!ok) break;
      int x = -1;
      if (d >= '0' && d <= '9')
        x = d - '0';
      else if (hex && d >= 'a' && d <= 'f')
        x = d - 'a' + 10;
      else if (hex && d >= 'A' && d <= 'F')
        x = d - 'A' + 10;
      if (x < 0)
        ok = false;
      else
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(x);
    }
    if (ok && v <= 0x10FFFF) {
      std::string rune;
      // NUL and surrogates are no characters; they read as U+FFFD.
      base::AppendRune(rune, v == 0 ? 0xFFFD : static_cast<int32_t>(v));
      return AppendText(out, rune, cap);
    }
  }
  // An unknown entity stays literal.
  AppendText(out, "&", cap);
  AppendText(out, name, cap);
  AppendText(out, ";", cap);
}

// Stops in front of "<" without consuming it, or at the end of input, which the caller notices at
// its next Peek. Text beyond the cap is still consumed.
void XMLTokenizer::ScanText(std::string& out, bool keep) {
  for (;;) {
    if (pos_ == end_ && !Fill()) return;
    const char* p = buf_.data() + pos_;
    size_t n = end_ - pos_;
    if (!keep) {
      // Mostly the indentation between two tags: look at a few bytes before
      // paying for a call.
      size_t k = std::min<size_t>(n, 16);
      size_t i = 0;
      while (i < k && p[i] != '<') ++i;
      if (i < k) {
        pos_ += i;
        return;
      }
      const void* lt = std::memchr(p, '<', n);
      if (lt) {
        pos_ += static_cast<const char*>(lt) - p;
        return;
      }
      // No "<" in this buffer: all of it is skipped and the next one is searched.
      pos_ = end_;
      continue;
    }
    size_t i = 0;
    while (i < n && p[i] != '<' && p[i] != '&' && p[i] != '\r') ++i;
    AppendCapped(out, p, i);
    pos_ += i;
    if (i == n) continue;
    // Copied out first, since Entity and Peek may refill the buffer that p points into.
    char ch = p[i];
    if (ch == '<') return;
    ++pos_;
    if (ch == '&') {
      Entity(out, kMaxText);
    } else {
      // "\r\n" and a lone "\r" both become one "\n". Peek also finds a "\n" that begins the next
      // buffer.
      if (Peek() == '\n') ++pos_;
      AppendText(out, "\n");
    }
  }
}

base::Error XMLTokenizer::ReadAttrValue(std::string& out) {
  out.clear();
  int c = Peek();
  if (c == '"' || c == '\'') {
    char q = static_cast<char>(c);
    ++pos_;
    for (;;) {
      if (pos_ == end_ && !Fill()) return EndOfInput("in an attribute value");
      const char* p = buf_.data() + pos_;
      size_t n = end_ - pos_;
      size_t i = 0;
      while (i < n && p[i] != q && p[i] != '&' && p[i] != '<' && p[i] != '\r') ++i;
      AppendCapped(out, p, i, kMaxAttrValue);
      pos_ += i;
      if (i == n) continue;
      char ch = p[i];
      // An unescaped "<" most likely means a lost closing quote, so reading stops here instead of
      // swallowing the tags that follow.
      if (ch == '<') return Syntax("unescaped < inside an attribute value");
      ++pos_;
      if (ch == q) return {};
      if (ch == '&') {
        Entity(out, kMaxAttrValue);
      } else {
        if (Peek() == '\n') ++pos_;
        AppendText(out, "\n", kMaxAttrValue);
      }
    }
  }
  // Without quotes the value runs to the next blank or ">".
  for (;;) {
    c = Peek();
    if (c < 0) return EndOfInput("in a tag");
    // The blank or ">" stays unread, because StartTag needs it to find the next attribute or the
    // end of the tag.
    if (IsSpaceByte(c) || c == '>') return {};
    if (c == '<') return Syntax("unescaped < inside an attribute value");
    ++pos_;
    if (c == '&') {
      Entity(out, kMaxAttrValue);
    } else {
      char ch = static_cast<char>(c);
      AppendCapped(out, &ch, 1, kMaxAttrValue);
    }
  }
}

// Strings are moved to the spare list, not destroyed, so StartTag can take them back with their
// capacity.
void XMLTokenizer::ClearAttrs() {
  while (!tok_.attrs.empty()) {
    XMLAttr& a = tok_.attrs.back();
    // A huge value is not worth holding on to.
    if (a.value.capacity() > 4096) std::string().swap(a.value);
    spare_attrs_.push_back(std::move(a));
    tok_.attrs.pop_back();
  }
}

base::Error XMLTokenizer::StartTag() {
  if (base::Error err = ReadName(scratch_)) return err;
  tok_.kind = TokenKind::kStart;
  tok_.name.assign(Local(scratch_));
  ClearAttrs();
  bool self_closing = false;
  bool slash_open = false;
  // Attribute names get a buffer of their own: scratch_ must keep the raw element name until it is
  // pushed on the stack below.
  std::string& attr_name = attr_name_;
  for (;;) {
    SkipSpace();
    int c = Peek();
    if (c < 0) return EndOfInput("in a tag");
    if (c == '>') {
      ++pos_;
      break;
    }
    if (c == '/') {
      ++pos_;
      if (Peek() != '>') return Peek() < 0 ? EndOfInput("in a tag") : Syntax("expected /> in an element");
      ++pos_;
      self_closing = true;
      break;
    }
    if (base::Error err = ReadName(attr_name)) return err;
    SkipSpace();
    // Read straight into the token's attribute, one kept from an earlier
    // tag where there is one, so that its buffer is reused.
    bool keep = tok_.attrs.size() < kMaxAttrs;
    // Attributes past kMaxAttrs are still parsed, into dropped_value_, so the position advances
    // and syntax errors in them are still found.
    if (keep) {
      if (spare_attrs_.empty()) {
        tok_.attrs.emplace_back();
      } else {
        tok_.attrs.push_back(std::move(spare_attrs_.back()));
        spare_attrs_.pop_back();
      }
    }
    std::string& value = keep ? tok_.attrs.back().value : dropped_value_;
    bool unquoted = false;
    if (Peek() == '=') {
      ++pos_;
      SkipSpace();
      int q = Peek();
      unquoted = q != '"' && q != '\'';
      if (base::Error err = ReadAttrValue(value)) return err;
    } else {
      value = attr_name;  // an attribute without a value
    }
    // "<icon src=http://x/>": the slash belongs to the value, as lenient
    // readers take it. When no end tag follows, it closed the element after
    // all: EndTag closes it then.
    if (unquoted && !value.empty() && value.back() == '/' && Peek() == '>') slash_open = true;
    if (keep) tok_.attrs.back().name.assign(Local(attr_name));
  }
  saw_element_ = true;
  // A self-closed element never goes on the stack. Next turns the same token into its end, with
  // the name still in place.
  if (self_closing) {
    pending_end_ = true;
    return {};
  }
  if (depth_ >= kMaxDepth) return Syntax("elements nested too deeply");
  // The names of closed elements stay allocated for the next ones.
  if (depth_ == stack_.size()) stack_.emplace_back();
  stack_[depth_++].assign(scratch_);
  // Pushed and popped together with depth_, so that back() describes the innermost open element.
  slash_open_.push_back(slash_open);
  return {};
}

base::Error XMLTokenizer::EndTag() {
  if (base::Error err = ReadName(scratch_)) return err;
  SkipSpace();
  int c = Get();
  if (c != '>') {
    if (c < 0) return EndOfInput("in an end tag");
    return Syntax(fmt::format("invalid characters between </{} and >", Shown(scratch_)));
  }
  return CloseElement();
}

// Compares raw names, prefix included: "</a>" does not close "<x:a>". It needs the end tag's name
// in scratch_, both from EndTag and when Next calls it again.
base::Error XMLTokenizer::CloseElement() {
  if (depth_ == 0) return Syntax(fmt::format("unexpected end element </{}>", Shown(scratch_)));
  const std::string& open = stack_[depth_ - 1];
  if (open != scratch_ && slash_open_.back()) {
    // The open element ended in "/>" after all: close it first, and this
    // end tag at the next call.
    tok_.kind = TokenKind::kEnd;
    tok_.name.assign(Local(open));
    --depth_;
    slash_open_.pop_back();
    pending_close_ = true;
    return {};
  }
  if (open != scratch_) {
    return Syntax(fmt::format("element <{}> closed by </{}>", Shown(open), Shown(scratch_)));
  }
  --depth_;
  slash_open_.pop_back();
  tok_.kind = TokenKind::kEnd;
  tok_.name.assign(Local(scratch_));
  return {};
}

base::Error XMLTokenizer::Bang() {
  int c = Peek();
  if (c == '-') {
    ++pos_;
    if (Get() != '-') return Syntax("invalid sequence <!- not part of <!--");
    int dashes = 0;
    for (;;) {
      c = Get();
      if (c < 0) return EndOfInput("in a comment");
      if (c == '-') {
        ++dashes;
      } else if (c == '>' && dashes >= 2) {
        return {};
      } else {
        dashes = 0;
      }
    }
  }
  if (c == '[') {
    for (char want : std::string_view("[CDATA[")) {
      c = Get();
      if (c < 0) return EndOfInput("in a CDATA section");
      if (c != want) return Syntax("invalid <![ sequence");
    }
    bool keep = want_text_ && depth_ > 0;
    tok_.text.clear();
    // Brackets are held back until the next byte shows whether they belong to the terminator.
    // "x]]]>" counts 3, so one is text and the result is "x]".
    int brackets = 0;
    for (;;) {
      c = Get();
      if (c < 0) return EndOfInput("in a CDATA section");
      if (c == ']') {
        ++brackets;
        continue;
      }
      if (c == '>' && brackets >= 2) {
        if (keep) tok_.text.append(std::min<size_t>(brackets - 2, kMaxText), ']');
        break;
      }
      if (keep) {
        for (; brackets > 0; --brackets) AppendText(tok_.text, "]");
        if (c == '\r') {
          if (Peek() == '\n') ++pos_;
          c = '\n';
        }
        char ch = static_cast<char>(c);
        AppendCapped(tok_.text, &ch, 1);
      }
      brackets = 0;
    }
    // An empty or unwanted section leaves the kind as Next set it, and no token is reported.
    if (keep && !tok_.text.empty()) tok_.kind = TokenKind::kText;
    return {};
  }
  // A declaration (<!DOCTYPE ...> with an internal subset, <!ENTITY ...>):
  // skipped, its entities are not defined.
  int depth = 1;
  // Holds the quote character that is open, or 0. In "<!DOCTYPE tv [<!ENTITY a 'x>y'>]>" the
  // quoted ">" is ignored, the inner declaration takes depth to 2 and back to 1, and the last ">"
  // ends it.
  int quote = 0;
  for (;;) {
    c = Get();
    if (c < 0) return EndOfInput("in a declaration");
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (--depth == 0) return {};
    }
  }
}

base::Error XMLTokenizer::ProcessingInstruction() {
  std::string target;
  if (base::Error err = ReadName(target)) return err;
  std::string content;
  for (;;) {
    int c = Get();
    if (c < 0) return EndOfInput("in a processing instruction");
    if (c == '?' && Peek() == '>') {
      ++pos_;
      break;
    }
    // Content past 4096 bytes is read and dropped.
    if (content.size() < 4096) content.push_back(static_cast<char>(c));
  }
  if (target != "xml" || charset_asked_ || !charset_) return {};
  std::string enc = DeclaredEncoding(content);
  // Nothing to convert here, and charset_asked_ stays false, so the hook may still be asked for a
  // later declaration.
  if (enc.empty() || EqualFoldASCII(enc, "utf-8")) return {};
  charset_asked_ = true;
  SwitchCharset(enc);
  return {};
}

// Must run right after "?>" is consumed: pos_ then marks the first byte that needs the new reader.
void XMLTokenizer::SwitchCharset(std::string_view label) {
  // The bytes already buffered behind the declaration belong to the rest.
  std::string head(buf_.data() + pos_, end_ - pos_);
  // Only the consumed part is counted; the bytes in head pass through the buffer again and are
  // counted then.
  lines_before_ += std::count(buf_.data(), buf_.data() + pos_, '\n');
  pos_ = end_ = 0;
  // The end may already have been seen while bytes were still buffered; without the reset, Fill
  // would refuse to deliver them.
  eof_ = false;
  read_err_ = {};
  rest_ = std::make_unique<PrefixReader>(std::move(head), input_);
  // The new reader reads through rest_, which therefore stays a member for as long as switched_ is
  // in use. On nullptr, rest_ itself becomes the reader.
  switched_ = charset_(label, rest_.get());
  if (!switched_) switched_ = std::move(rest_);
}

base::Result<const XMLToken*> XMLTokenizer::Next() {
  // Owed tokens go out before any new input is read, since they depend on the name left in tok_ or
  // scratch_.
  if (pending_end_) {
    pending_end_ = false;
    tok_.kind = TokenKind::kEnd;
    ClearAttrs();
    return &tok_;
  }
  if (pending_close_) {
    pending_close_ = false;
    if (base::Error err = CloseElement()) return base::Fail(err);
    return &tok_;
  }
  for (;;) {
    int c = Peek();
    if (c < 0) {
      // Tested before the open elements, so a failed read is not reported as a truncated document.
      if (read_err_) return base::Fail(read_err_);
      if (depth_ > 0) {
        return base::Fail(EndOfInput(fmt::format("inside <{}>", Shown(stack_[depth_ - 1]))));
      }
      tok_.kind = TokenKind::kEndOfDocument;
      return &tok_;
    }
    if (c != '<') {
      bool keep = want_text_ && depth_ > 0;
      tok_.text.clear();
      ScanText(tok_.text, keep);
      if (keep && !tok_.text.empty()) {
        tok_.kind = TokenKind::kText;
        return &tok_;
      }
      continue;
    }
    ++pos_;
    c = Get();
    base::Error err;
    switch (c) {
      case -1:
        return base::Fail(EndOfInput("after <"));
      case '/':
        if ((err = EndTag())) return base::Fail(err);
        return &tok_;
      case '?':
        if ((err = ProcessingInstruction())) return base::Fail(err);
        continue;
      case '!':
        // Serves as a marker: Bang changes the kind to kText only when a CDATA section produced
        // text, which the test below relies on.
        tok_.kind = TokenKind::kEndOfDocument;
        if ((err = Bang())) return base::Fail(err);
        if (tok_.kind == TokenKind::kText) return &tok_;
        continue;
      default:
        // A name may contain digits, "." and "-" but not begin with them, so "<5" is an error
        // here.
        if (!IsNameByte(c) || c == '.' || c == '-' || (c >= '0' && c <= '9')) {
          return base::Fail(Syntax("expected an element name after <"));
        }
        // Gives the first byte of the name back to ReadName. Get has just advanced pos_ within
        // this buffer, so it is at least 1.
        --pos_;
        if ((err = StartTag())) return base::Fail(err);
        return &tok_;
    }
  }
}

}  // namespace luram::epg
