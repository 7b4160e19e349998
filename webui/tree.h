// The page's file tree, carried inside the program: built from webui/static
// and the vendored npm files when the program is built, never read from
// disk.
//
// Thread-safety: read-only data, shared by every task without locks.
#pragma once

#include <span>
#include <string_view>

namespace luram::webui {

// One file of the tree: its path below the root ("i18n/en.json") and its
// bytes, which live as long as the program.
struct File {
  std::string_view path;
  std::string_view bytes;
};

// Every file, sorted by path.
std::span<const File> Tree();

// The file at path (below the root, no leading slash), or null: a folder
// is no file.
const File* FindFile(std::string_view path);

}  // namespace luram::webui
