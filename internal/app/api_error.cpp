/*
 * Wraps a status, code and message as a base::Error holding an APIError.
 */
#include "internal/app/api_error.h"

namespace luram::app {

base::Error APIErr(int status, std::string code, std::string message) {
  return base::Make(APIError{status, std::move(code), std::move(message)});
}

}  // namespace luram::app
