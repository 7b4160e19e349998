// Reading the JSON answers of outside services (provider APIs, portals, the
// sports-events service) within bounds. Such an answer can be broken,
// hostile or a captive portal's page; read whole into a document, a few MiB
// of brackets cost hundreds of MiB and a deep one overflows a task's stack
// wherever it is later walked. So an answer is read as a stream of tokens:
// only the members its reader names are kept, the number of list elements
// kept is capped, and an answer nested deeper than a few levels is refused.
//
// Thread-safety: an AnswerShape is immutable once built and may be shared;
// ReadAnswerJSON is a pure function.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace luram::httpx {

// Deeper than this, an answer is not one that a service of ours sends.
inline constexpr int kAnswerMaxDepth = 32;
// Longer than this, a text is none that a reader of ours uses (a token, a
// URL, a name, a status).
inline constexpr size_t kAnswerMaxText = 64 * 1024;

// The parts of an answer that its reader uses, as paths from the top value:
// member names joined by "/", "[]" for the elements of a list, e.g.
// "user_info/auth" or "events/[]/idEvent".
class AnswerShape {
 public:
  AnswerShape(std::initializer_list<std::string_view> paths, size_t max_elements = 1000);
  ~AnswerShape();

  struct Node {
    std::map<std::string, Node, std::less<>> members;
    std::unique_ptr<Node> elements;
  };
  const Node& root() const { return *root_; }
  size_t max_elements() const { return max_elements_; }

 private:
  std::unique_ptr<Node> root_;
  size_t max_elements_;
};

// The answer reduced to its shape: a member or element on a path is kept,
// everything else is skipped unread. A value where a path ends is kept as
// it is when it is a scalar, and as an empty object or list when it is not
// (its reader sees the kind, never the contents). Of a list, only the first
// max_elements elements are kept. Text that is not UTF-8 is kept with
// U+FFFD in place of each bad byte (and of DEL); a text longer than
// kAnswerMaxText is kept as an empty object, as what it is not: a text a
// reader uses. Apart from the answer itself, reading costs at most about
// four times the longest text in it (the parser's buffers), and what is
// kept. Fails with "answer is not JSON" (also
// for an empty body) or "answer nested deeper than 32 levels"; neither text
// carries anything of the answer.
base::Result<nlohmann::json> ReadAnswerJSON(std::string_view body, const AnswerShape& shape);

}  // namespace luram::httpx
