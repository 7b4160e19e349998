/*
 * Makes a uniquely named folder under the system's temporary directory and removes it on
 * destruction, beside small helpers that read, write and stat files.
 */
#include "internal/testutil/tempdir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace luram::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "luram-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so tmpl has to be a writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (!p) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // path_ is empty when the folder could not be made; ec keeps a failed removal from throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) ADD_FAILURE() << "write " << path;
}

unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace luram::testutil
