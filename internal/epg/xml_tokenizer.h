// A lenient streaming XML tokenizer for guides. Guides in the wild carry
// what a strict parser rejects, so: an unknown entity reference, or an "&"
// that starts none, stays literal text; an attribute value may go without
// quotes, and an attribute without a value has its name as value. Other
// malformed XML (a stray "<", an end tag that closes the wrong element, a
// document cut short inside an element) ends the read with an error that
// names the line.
//
// Memory stays bounded whatever the input: the tokenizer reads through one
// fixed buffer, keeps at most kMaxText bytes of one run of text and
// kMaxAttrValue bytes of an attribute value (the rest is read and dropped),
// kMaxAttrs attributes of a tag and an element nesting of kMaxDepth, and
// refuses names longer than kMaxName. Text is decoded only while the
// caller asks for it.
//
// Thread-safety: one tokenizer belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/epg/reader.h"

namespace luram::epg {

inline constexpr size_t kMaxText = 1 << 20;
inline constexpr size_t kMaxAttrValue = 64 << 10;
inline constexpr size_t kMaxAttrs = 256;
inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxName = 4096;

enum class TokenKind { kStart, kEnd, kText, kEndOfDocument };

struct XMLAttr {
  std::string name;   // local name (namespace prefix removed)
  std::string value;  // entities decoded, line ends as "\n"
};

struct XMLToken {
  TokenKind kind = TokenKind::kEndOfDocument;
  std::string name;            // local name of a start or end tag
  std::vector<XMLAttr> attrs;  // of a start tag
  std::string text;            // of a text token: entities decoded, line ends as "\n"
};

class XMLTokenizer {
 public:
  // Asked once, for the first XML declaration whose encoding is not
  // UTF-8: the declared label and the rest of the input (which outlives the
  // answer); returns a reader over rest to read it through, or nullptr to
  // take its bytes unchanged.
  using CharsetHook = std::function<std::unique_ptr<Reader>(std::string_view label, Reader* rest)>;

  XMLTokenizer(Reader* input, size_t buffer_size, CharsetHook charset = nullptr);
  ~XMLTokenizer();

  // The next token, valid until the following call. A self-closing tag gives
  // a start and then an end. Text outside elements the caller wants is not
  // reported (see WantText); comments, processing instructions and
  // declarations never are. kEndOfDocument at the end of input with every
  // element closed; an error for malformed XML or a read error.
  base::Result<const XMLToken*> Next();

  // Whether text tokens are decoded and reported from here on; off at first.
  void WantText(bool on) { want_text_ = on; }

  // True once a start tag has been read.
  bool SawElement() const { return saw_element_; }

  // The line (from 1) that the tokenizer has read up to.
  int64_t Line() const;

 private:
  // The next byte without consuming it, or -1 at the end of input or on a
  // read error (kept in read_err_).
  int Peek() {
    if (pos_ < end_) return static_cast<unsigned char>(buf_[pos_]);
    return Fill() ? static_cast<unsigned char>(buf_[pos_]) : -1;
  }
  int Get() {
    if (pos_ < end_) return static_cast<unsigned char>(buf_[pos_++]);
    return Fill() ? static_cast<unsigned char>(buf_[pos_++]) : -1;
  }
  bool Fill();

  base::Error Syntax(std::string_view what) const;
  base::Error EndOfInput(std::string_view where) const;
  base::Error ReadName(std::string& out);
  void SkipSpace();
  // Text up to the next "<" (or the end); decoded into out when keep.
  void ScanText(std::string& out, bool keep);
  // An entity reference after "&": decoded into out, or "&" left literal.
  void Entity(std::string& out, size_t cap);
  base::Error ReadAttrValue(std::string& out);
  // Empties the token's attributes, keeping their buffers for the next tag.
  void ClearAttrs();
  base::Error StartTag();
  base::Error EndTag();
  // Closes the innermost open element against the end tag in scratch_.
  base::Error CloseElement();
  base::Error Bang();  // after "<!"
  base::Error ProcessingInstruction();
  void SwitchCharset(std::string_view label);

  Reader* input_;
  std::unique_ptr<Reader> rest_;      // the input after a charset switch
  std::unique_ptr<Reader> switched_;  // the reader over rest_ read from then on
  CharsetHook charset_;
  bool charset_asked_ = false;

  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  base::Error read_err_;
  int64_t lines_before_ = 0;  // newlines in the buffers already passed

  bool want_text_ = false;
  bool saw_element_ = false;
  bool pending_end_ = false;
  // Raw names of the open elements: the first depth_ entries.
  std::vector<std::string> stack_;
  size_t depth_ = 0;
  // Per open element: its start tag ended in an unquoted value with a
  // trailing "/", so it may have closed itself.
  std::vector<bool> slash_open_;
  bool pending_close_ = false;  // scratch_ holds an end tag still to close
  XMLToken tok_;
  std::vector<XMLAttr> spare_attrs_;
  std::string scratch_;
  std::string attr_name_;
  std::string dropped_value_;  // of an attribute beyond kMaxAttrs
};

}  // namespace luram::epg
