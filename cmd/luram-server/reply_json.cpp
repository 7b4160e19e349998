#include "cmd/luram-server/reply_json.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace luram::cli {

struct ReplyObject::Members {
  nlohmann::ordered_json object;
};

ReplyObject ReplyObject::Parse(std::string_view body) {
  ReplyObject r;
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) r.members_ = std::make_shared<const Members>(Members{std::move(parsed)});
  return r;
}

namespace {

// The last member whose key folds to key and whose value passes fits.
template <typename Fits>
const nlohmann::ordered_json* Find(const nlohmann::ordered_json& object, std::string_view key, Fits fits) {
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (base::EqualFold(k, key) && fits(v)) found = &v;
  }
  return found;
}

}  // namespace

std::string ReplyObject::Text(std::string_view key) const {
  if (!members_) return "";
  auto* v = Find(members_->object, key, [](const auto& v) { return v.is_string(); });
  return v ? v->template get<std::string>() : "";
}

int64_t ReplyObject::Int(std::string_view key) const {
  if (!members_) return 0;
  auto* v = Find(members_->object, key, [](const auto& v) {
    if (v.is_number_unsigned()) {
      return v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    return v.is_number_integer();
  });
  return v ? v->template get<int64_t>() : 0;
}

bool ReplyObject::Bool(std::string_view key) const {
  if (!members_) return false;
  auto* v = Find(members_->object, key, [](const auto& v) { return v.is_boolean(); });
  return v && v->template get<bool>();
}

namespace {

constexpr size_t kMaxDepth = 512;

// A JSON value that keeps each number as it was written.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string scalar;             // number text, string value, "true"/"false"
  std::vector<std::string> keys;  // objects: the key of each item
  std::vector<Node> items;
};

// Builds the tree from the parser's events; nesting past kMaxDepth stops
// the parse.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Node{}); }
  bool boolean(bool v) override { return Add(Node{Node::Kind::kBool, v ? "true" : "false", {}, {}}); }
  bool number_integer(number_integer_t v) override {
    return Add(Node{Node::Kind::kNumber, std::to_string(v), {}, {}});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Add(Node{Node::Kind::kNumber, std::to_string(v), {}, {}});
  }
  bool number_float(number_float_t, const string_t& text) override {
    return Add(Node{Node::Kind::kNumber, text, {}, {}});
  }
  bool string(string_t& v) override { return Add(Node{Node::Kind::kString, std::move(v), {}, {}}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    open_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<Node> root;

 private:
  bool Add(Node n) {
    if (open_.empty()) {
      root = std::move(n);
    } else {
      open_.back().items.push_back(std::move(n));
    }
    return true;
  }
  bool Open(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) return false;
    Node n;
    n.kind = kind;
    open_.push_back(std::move(n));
    return true;
  }
  bool Close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(n));
  }

  std::vector<Node> open_;
};

// The parser let only valid UTF-8 through, so the library's own escaping
// (the quote, the backslash and control characters) never meets a byte it
// refuses.
void AppendString(std::string& out, const std::string& s) { out += nlohmann::json(s).dump(); }

void Print(const Node& n, size_t depth, std::string& out) {
  std::string inner(2 * (depth + 1), ' ');
  switch (n.kind) {
    case Node::Kind::kNull: out += "null"; return;
    case Node::Kind::kBool:
    case Node::Kind::kNumber: out += n.scalar; return;
    case Node::Kind::kString: AppendString(out, n.scalar); return;
    case Node::Kind::kArray: {
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ",\n";
        out += inner;
        Print(n.items[i], depth + 1, out);
      }
      out += "\n" + std::string(2 * depth, ' ') + "]";
      return;
    }
    case Node::Kind::kObject: {
      std::vector<size_t> order(n.items.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return n.keys[a] < n.keys[b]; });
      // Of a repeated key the last value counts.
      std::vector<size_t> kept;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && n.keys[order[i]] == n.keys[order[i + 1]]) continue;
        kept.push_back(order[i]);
      }
      if (kept.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += ",\n";
        out += inner;
        AppendString(out, n.keys[kept[i]]);
        out += ": ";
        Print(n.items[kept[i]], depth + 1, out);
      }
      out += "\n" + std::string(2 * depth, ' ') + "}";
      return;
    }
  }
}

}  // namespace

std::string IndentSorted(std::string_view body) {
  Builder b;
  if (!nlohmann::json::sax_parse(body, &b) || !b.root) return "null";
  std::string out;
  Print(*b.root, 0, out);
  return out;
}

}  // namespace luram::cli
