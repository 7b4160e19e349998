/*
 * Adapts one owned HTTP response to the Body interface by forwarding Read and Close to it; the
 * remaining Body methods keep their base-class behaviour.
 */
#include "internal/ingest/http_body.h"

namespace luram::ingest {
namespace {

class HTTPBody final : public Body {
 public:
  explicit HTTPBody(std::unique_ptr<httpx::Response> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<httpx::Response> r_;
};

}  // namespace

std::unique_ptr<Body> NewHTTPBody(std::unique_ptr<httpx::Response> response) {
  return std::make_unique<HTTPBody>(std::move(response));
}

}  // namespace luram::ingest
