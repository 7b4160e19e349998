/*
 * Sets or unsets one variable and puts the earlier state back on destruction; one that did not
 * exist before is unset again, not left empty.
 */
#include "internal/testutil/scoped_env.h"

#include <cstdlib>

namespace luram::testutil {

namespace {
void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, old_); }

}  // namespace luram::testutil
