#include "internal/httpx/answer_json.h"

#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace luram::httpx {
namespace {

using nlohmann::json;
using Node = AnswerShape::Node;

// Stands in for a byte that does not belong to valid UTF-8 while the
// answer is parsed (the lexer refuses invalid UTF-8). One byte, so that the
// lexer's buffer never outgrows the answer; a kept text gets U+FFFD in its
// place afterwards. DEL itself reads as one of them.
constexpr char kBadByte = '\x7f';

// The bytes of an answer with every byte that does not belong to valid
// UTF-8 replaced by kBadByte, produced as the parser reads them.
class ValidUTF8Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ValidUTF8Iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) { Settle(); }

  const char& operator*() const { return bad_ ? kBadByte : s_[pos_]; }
  ValidUTF8Iterator& operator++() {
    ++pos_;
    if (run_ > 0) {
      --run_;
    } else {
      Settle();
    }
    return *this;
  }
  bool operator==(const ValidUTF8Iterator& o) const { return pos_ == o.pos_; }

 private:
  // At the first byte of a sequence: whether it goes as it is (with the
  // rest of its sequence) or as kBadByte.
  void Settle() {
    bad_ = false;
    if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) < 0x80) return;
    base::DecodedRune r = base::DecodeRune(s_.substr(pos_));
    if (r.rune < 0) {
      bad_ = true;
    } else {
      run_ = r.size - 1;
    }
  }

  std::string_view s_;
  size_t pos_;
  bool bad_ = false;
  int run_ = 0;  // bytes left of a valid sequence after the current one
};

// A kept text as its reader gets it.
json Text(std::string& v) {
  if (v.size() > kAnswerMaxText) return json::object();
  if (v.find(kBadByte) == std::string::npos) return json(std::move(v));
  std::string out;
  out.reserve(v.size() + 8);
  for (char c : v) {
    if (c == kBadByte) {
      out += "\xef\xbf\xbd";
    } else {
      out += c;
    }
  }
  return json(std::move(out));
}

// Builds the reduced document from the parser's events.
class Reducer final : public nlohmann::json_sax<json> {
 public:
  explicit Reducer(const AnswerShape& shape) : shape_(shape) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override {
    if (skip_ == 0 && Next()) Put(Text(v));
    return true;
  }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  bool start_object(std::size_t) override { return Start(true); }
  bool key(string_t& k) override {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return End(); }
  bool start_array(std::size_t) override { return Start(false); }
  bool end_array() override { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool too_deep() const { return too_deep_; }
  json Take() { return std::move(doc_); }

 private:
  struct Frame {
    const Node* node;
    json* target;
    size_t elements = 0;
  };

  // The node of the value that comes next, or nullptr when it is not kept.
  const Node* Next() {
    if (frames_.empty()) return &shape_.root();
    Frame& f = frames_.back();
    if (f.target->is_object()) {
      auto it = f.node->members.find(key_);
      return it == f.node->members.end() ? nullptr : &it->second;
    }
    if (f.elements >= shape_.max_elements()) return nullptr;
    f.elements++;
    return f.node->elements.get();
  }

  json* Put(json v) {
    if (frames_.empty()) {
      doc_ = std::move(v);
      return &doc_;
    }
    json& target = *frames_.back().target;
    if (target.is_object()) {
      json& slot = target[key_];
      slot = std::move(v);
      return &slot;
    }
    target.push_back(std::move(v));
    return &target.back();
  }

  bool Scalar(json v) {
    if (skip_ == 0 && Next()) Put(std::move(v));
    return true;
  }

  bool Start(bool object) {
    if (++depth_ > kAnswerMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (skip_ > 0) {
      skip_++;
      return true;
    }
    const Node* n = Next();
    if (!n) {
      skip_ = 1;
      return true;
    }
    json* placed = Put(object ? json::object() : json::array());
    if (object ? n->members.empty() : !n->elements) {
      skip_ = 1;  // kept empty: the reader sees the kind only
      return true;
    }
    frames_.push_back(Frame{n, placed});
    return true;
  }

  bool End() {
    depth_--;
    if (skip_ > 0) {
      skip_--;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const AnswerShape& shape_;
  json doc_;
  std::vector<Frame> frames_;
  std::string key_;
  int depth_ = 0;
  int skip_ = 0;  // depth inside a container that is not kept
  bool too_deep_ = false;
};

}  // namespace

AnswerShape::AnswerShape(std::initializer_list<std::string_view> paths, size_t max_elements)
    : root_(std::make_unique<Node>()), max_elements_(max_elements) {
  for (std::string_view path : paths) {
    Node* n = root_.get();
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view step = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (step == "[]") {
        if (!n->elements) n->elements = std::make_unique<Node>();
        n = n->elements.get();
      } else {
        n = &n->members[std::string(step)];
      }
    }
  }
}

AnswerShape::~AnswerShape() = default;

base::Result<json> ReadAnswerJSON(std::string_view body, const AnswerShape& shape) {
  Reducer reducer(shape);
  bool ok = json::sax_parse(ValidUTF8Iterator(body, 0), ValidUTF8Iterator(body, body.size()), &reducer);
  if (reducer.too_deep()) return base::Fail(base::Errorf("answer nested deeper than {} levels", kAnswerMaxDepth));
  if (!ok) return base::Fail(base::Errorf("answer is not JSON"));
  return reducer.Take();
}

}  // namespace luram::httpx
