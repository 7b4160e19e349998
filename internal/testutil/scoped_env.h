// Environment variables set for the length of one test and restored after.
//
// Thread-safety: the environment is process-wide; use only while no other
// thread of the test reads it.
#pragma once

#include <optional>
#include <string>

namespace luram::testutil {

class ScopedEnv {
 public:
  // Sets name to value; nullopt unsets it.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace luram::testutil
