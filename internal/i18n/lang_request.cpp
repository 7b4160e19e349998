// Kept apart from the catalogue, so that only this file needs the request.
#include "internal/httpx/handler.h"
#include "internal/i18n/i18n.h"

namespace luram::i18n {

std::string Lang(const httpx::ServerRequest& request) { return Match(request.headers().Get("Accept-Language")); }

}  // namespace luram::i18n
