// Header fields of a request or a response, as the client and the server
// both carry them: in the order they came or are to be sent, names compared
// without regard to letter case.
//
// Thread-safety: a plain value; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace luram::httpx {

// Header fields in the order they came or are to be sent; names compare
// without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a field (a second field of the same name is kept beside the first).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

using base::EqualFold;

}  // namespace luram::httpx
