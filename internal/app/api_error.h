// APIError, the error of every JSON API of the server: an HTTP status (never
// serialised) with a machine-readable code and an English message. Any layer
// may return one, also wrapped inside another error; the API's writers find
// it in the chain (base::As<APIError>) and answer with its status and
// {"code", "message"}.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace luram::app {

struct APIError {
  int status = 500;
  std::string code;
  std::string message;

  // "code: message".
  std::string Message() const { return code + ": " + message; }
};

// An error carrying an APIError.
base::Error APIErr(int status, std::string code, std::string message);

}  // namespace luram::app
