// Temporary folders for tests, removed with everything in them at the end.
//
// Thread-safety: one TempDir per test; Path may be read from any task.
#pragma once

#include <string>

namespace luram::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path joined with name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes a whole file; fails the running test when it cannot.
void WriteFile(const std::string& path, const std::string& data);
// The permission bits of a file or folder (links followed); 0 when it is
// missing.
unsigned FileMode(const std::string& path);

}  // namespace luram::testutil
