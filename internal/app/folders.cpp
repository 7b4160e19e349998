/*
 * Creates folders and normalises paths by their text alone, without resolving symbolic links.
 */
#include "internal/app/folders.h"

#include <filesystem>

#include "internal/base/syserr.h"

namespace luram::app {

namespace fs = std::filesystem;

base::Error MakeDirs(const std::string& dir) { return base::Wrap(base::MakeFolders(dir, 0750), "create {}", dir); }

std::string AbsolutePath(std::string_view path) {
  if (path.empty()) return "";
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  // Normalising keeps a trailing slash: "/a/./b/" becomes "/a/b/" here and "/a/b" after the loop.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace luram::app
