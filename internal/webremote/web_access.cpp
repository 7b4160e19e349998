/*
 * Manages the access code for the browser page, builds the page's address and filters requests on
 * the LAN web port. The code lives in the store's settings and is read and replaced under one
 * lock; reading makes a new code when the stored one cannot be used, renewing makes one each time.
 * The routes reply with the code and the address together. The LAN handler checks the peer first,
 * then the host name for the server info, then the path, before it hands a request to the API
 * handler.
 */
#include "internal/webremote/web_access.h"

#include <fmt/format.h>

#include "internal/api/api_routes.h"
#include "internal/app/api.h"
#include "internal/app/api_json.h"
#include "internal/app/settings.h"
#include "internal/netx/conn.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"
#include "internal/webremote/web_remote.h"

namespace luram::webremote {
namespace {

// Holds exactly 32 characters, to match the mask of 31 in NewWebCode: a shorter text would be read
// past its end. I, O, 0 and 1 are left out.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A new code with the next generation, stored sealed. The error is the
// code's own write: a code that was not kept must not be shown as the one
// that opens the page, since the stored one still does. The generation's
// write is not checked; it only counts.
std::pair<std::pair<std::string, int64_t>, base::Error> NewWebCode(store::Store& st, const base::Context& ctx) {
  std::string bytes = security::RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Eight random bytes give nine characters, with the hyphen after the fourth. As 256 is a
    // multiple of 32, the mask favours no character: bytes 1, 33 and 65 all give "B".
    if (i == 4) code += '-';
    code += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
  }
  int64_t gen = app::ParseStoredInt(st.Setting(ctx, "web_code_gen"), 0) + 1;
  base::Error err;
  if (auto sealed = st.sealer().Seal(code)) {
    err = st.SetSetting(ctx, "web_code", security::Base64Std(*sealed));
  } else {
    err = sealed.error();
  }
  (void)st.SetSetting(ctx, "web_code_gen", std::to_string(gen));
  return {{code, gen}, err};
}

// The ranges of the home network: loopback, private and link-local.
const std::vector<std::string>& HomeRanges() {
  // Built on the first call and shared by the later ones, since the ranges are needed for every
  // peer check.
  static const std::vector<std::string> ranges = {"127.0.0.0/8",    "::1/128",  "10.0.0.0/8",     "172.16.0.0/12",
                                                  "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10"};
  return ranges;
}

}  // namespace

base::Result<std::unique_ptr<WebAccess>> WebAccess::New(WebAccessDeps deps) {
  if (!deps.store) return base::Fail(base::Errorf("web access: no store"));
  return std::unique_ptr<WebAccess>(new WebAccess(std::move(deps)));
}

std::pair<std::string, int64_t> WebAccess::WebCode(const base::Context& ctx) {
  // Two first callers at once must not each make a code: the second would
  // replace the one the first has already shown.
  std::scoped_lock lock(mu_);
  store::Store& st = *deps_.store;
  std::string stored = st.Setting(ctx, "web_code");
  int64_t gen = app::ParseStoredInt(st.Setting(ctx, "web_code_gen"), 0);
  // A setting that is empty, does not decode, does not open or opens to nothing falls through to a
  // new code, so an unreadable one does not leave the page without a code.
  if (auto sealed = security::DecodeBase64Std(stored); sealed && !stored.empty()) {
    if (auto code = st.sealer().Open(*sealed); code && !code->empty()) return {*code, gen};
  }
  // A first code that could not be stored is still shown: the next read
  // makes another.
  return NewWebCode(st, ctx).first;
}

base::Result<std::pair<std::string, int64_t>> WebAccess::RotateWebCode(const base::Context& ctx) {
  // The same lock as in WebCode, so a read cannot fall between the write of the code and that of
  // its generation.
  std::scoped_lock lock(mu_);
  auto [code, err] = NewWebCode(*deps_.store, ctx);
  if (err) return base::Fail(err);
  return code;
}

std::string WebAccess::WebURL() const {
  int port = deps_.api_port();
  // Port 0 means not bound yet; the address then names the fixed port instead.
  if (port <= 0) port = 47820;
  std::string scheme = "https";
  // The LAN web port wins over the API port, and the scheme has to change with it.
  if (int web = deps_.web_port(); web > 0) {
    scheme = "http";
    port = web;
  }
  for (const auto& a : deps_.local_addresses()) {
    std::string ip = netx::CanonicalIP(a);
    // A colon marks an IPv6 address, which is passed over, as is an entry with no canonical form.
    // With an IPv6 address first and an IPv4 one second, the second is used.
    if (!ip.empty() && ip.find(':') == std::string::npos) return fmt::format("{}://{}:{}/", scheme, ip, port);
  }
  return fmt::format("{}://localhost:{}/", scheme, port);
}

void WebAccess::LogWebAccess(const base::Context& ctx) {
  (void)WebCode(ctx);
  deps_.log("web management: {}", WebURL());
}

bool IsHomeNetwork(std::string_view remote) { return app::IngressAllowed(HomeRanges(), remote); }

httpx::Handler LanWebHandler(httpx::Handler api, std::function<bool(std::string_view host)> server_name) {
  return [api, server_name](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    // Comes before any look at the path, so an outside peer gets the same answer for every
    // request.
    if (!IsHomeNetwork(r.remote_addr().ip)) {
      httpx::PlainError(w, 403, "forbidden");
      return;
    }
    const std::string& path = r.path();
    // Must stand before the path test below, which lets /v1/info through. Without a server_name
    // function the host is not tested.
    if (path == "/v1/info" && server_name && !server_name(HostOnly(r.headers().Get("Host")))) {
      app::WriteJSON(
          w, 403,
          app::ErrorJSON({403, "forbidden_host", "the server info is served only under the server's own names"}));
      return;
    }
    if (!path.starts_with("/v1/") || path == "/v1/info") {
      api(w, r);
      return;
    }
    app::WriteJSON(w, 404, app::ErrorJSON({404, "not_found", "the API is only served over HTTPS"}));
  };
}

void MountWebCodeRoutes(httpx::Router& router, app::APIHost& host, WebAccess& access) {
  // The handlers take a copy of reply, as this local ends with the call, while access is held by
  // reference.
  auto reply = [&access](httpx::ResponseWriter& w, const std::string& code) {
    app::OJ j;
    j["url"] = access.WebURL();
    j["code"] = code;
    app::WriteJSON(w, 200, j);
  };
  (void)router.Handle("GET /v1/web-access",
                      Auth(host, 0, [&access, reply](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        reply(w, access.WebCode(r.context()).first);
                      }));
  (void)router.Handle("GET /v1/admin/web-code",
                      api::Admin(host, 0, [&access, reply](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        reply(w, access.WebCode(r.context()).first);
                      }));
  (void)router.Handle("POST /v1/admin/web-code",
                      api::Admin(host, 0, [&access, reply](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        auto renewed = access.RotateWebCode(r.context());
                        // A failed write ends here, before the log line and the reply, so a code
                        // that was not kept is not announced.
                        if (!renewed) return app::WriteErr(w, renewed.error());
                        access.log()("web: access code renewed (browser sessions revoked)");
                        reply(w, renewed->first);
                      }));
}

}  // namespace luram::webremote
