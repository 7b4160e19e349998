#include "internal/media/serve.h"

namespace luram::media {

// Until the media server is built, the media route answers plainly that it
// cannot serve, rather than an empty or partial body.
void Serve(httpx::ResponseWriter& w, httpx::ServerRequest&, Source&, std::string_view) {
  httpx::PlainError(w, 501, "media serving not available yet");
}

}  // namespace luram::media
