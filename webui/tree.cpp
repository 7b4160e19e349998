/*
 * Binary-searches the sorted tree for an exact path.
 */
#include "webui/tree.h"

#include <algorithm>

namespace luram::webui {

const File* FindFile(std::string_view path) {
  auto tree = Tree();
  auto it =
      std::lower_bound(tree.begin(), tree.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  // The folder "i18n" can land on "i18n/en.json", so equality is checked.
  if (it == tree.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace luram::webui
