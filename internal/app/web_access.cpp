// The browser page's access code, its address on the home network and the
// LAN web port's handler.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "internal/app/api_json.h"
#include "internal/app/server.h"
#include "internal/base/text.h"
#include "internal/netx/conn.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Standard base64 with padding; nullopt for text that is not.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A new code, stored sealed, with the next generation.
std::pair<std::string, int64_t> NewWebCode(store::Store& st, const base::Context& ctx) {
  std::string bytes = security::RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    code += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
  }
  int64_t gen = ParseStoredInt(st.Setting(ctx, "web_code_gen"), 0) + 1;
  // A failed write is not reported: the code is shown, and the next read
  // makes another.
  if (auto sealed = st.sealer().Seal(code)) {
    (void)st.SetSetting(ctx, "web_code", security::Base64Std(*sealed));
  }
  (void)st.SetSetting(ctx, "web_code_gen", std::to_string(gen));
  return {code, gen};
}

}  // namespace

std::pair<std::string, int64_t> App::WebCode(const base::Context& ctx) {
  // Two first callers at once must not each make a code: the second would
  // replace the one the first has already shown.
  std::scoped_lock lock(web_code_mu_);
  std::string stored = st_->Setting(ctx, "web_code");
  int64_t gen = ParseStoredInt(st_->Setting(ctx, "web_code_gen"), 0);
  if (auto sealed = DecodeBase64(stored)) {
    if (auto code = st_->sealer().Open(*sealed); code && !code->empty()) return {*code, gen};
  }
  return NewWebCode(*st_, ctx);
}

std::pair<std::string, int64_t> App::RotateWebCode(const base::Context& ctx) {
  std::scoped_lock lock(web_code_mu_);
  return NewWebCode(*st_, ctx);
}

std::string App::WebURL() const {
  int port = APIAddr().port > 0 ? APIAddr().port : 47820;
  std::string scheme = "https";
  if (int web = WebAddr().port; web > 0) {
    scheme = "http";
    port = web;
  }
  for (const auto& a : LocalAddresses()) {
    std::string ip = netx::CanonicalIP(a);
    if (!ip.empty() && ip.find(':') == std::string::npos) return fmt::format("{}://{}:{}/", scheme, ip, port);
  }
  return fmt::format("{}://localhost:{}/", scheme, port);
}

void App::LogWebAccess(const base::Context& ctx) {
  (void)WebCode(ctx);
  log_("web management: {}", WebURL());
}

httpx::Handler LanWebHandler(App&, httpx::Handler api) {
  return [api](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    if (!IsHomeNetwork(r.remote_addr().ip)) {
      httpx::PlainError(w, 403, "forbidden");
      return;
    }
    const std::string& path = r.path();
    if (!path.starts_with("/v1/") || path == "/v1/info") {
      api(w, r);
      return;
    }
    WriteJSON(w, 404, ErrorJSON({404, "not_found", "the API is only served over HTTPS"}));
  };
}

}  // namespace luram::app
