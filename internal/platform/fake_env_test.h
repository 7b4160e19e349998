// An environment of a test's own making.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/platform/platform.h"

namespace luram::platform {

// Copies and the functions from Func share one map, so a variable set later is still seen, even
// once the FakeEnv is gone. An unset name reads as empty.
struct FakeEnv {
  std::shared_ptr<std::map<std::string, std::string, std::less<>>> vars =
      std::make_shared<std::map<std::string, std::string, std::less<>>>();
  Getenv Func() const {
    return [vars = vars](std::string_view name) {
      auto it = vars->find(name);
      return it == vars->end() ? std::string() : it->second;
    };
  }
};

}  // namespace luram::platform
