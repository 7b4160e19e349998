// The application's side of the browser page's access control: the web
// password record (a salt and an SRP verifier, never the password; the page
// tag; whether remote page access is on), the credential that opens a
// tunnel on each surface (the record, else the LAN access code, else none),
// the companion app's three record routes, and the page routes with the
// WebSocket that hands each browser connection to the tunnel server at the
// trust its surface earns.
//
// Thread-safety: every method may run on any task at once. Record writes
// (PUT, DELETE) are serialised by mu_, which spans their store calls; reads
// take no lock. code_mu_ guards only the access code's cached verifier, so
// concurrent home handshakes wait for one key derivation; the code and its
// salt are read before it is taken and no other lock is taken under either.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/logx/logx.h"
#include "internal/netx/conn.h"
#include "internal/webtunnel/server.h"

namespace luram::store {
class Store;
}

namespace luram::app {
class APIHost;
class FieldReader;
}  // namespace luram::app

namespace luram::webremote {

class WebAccess;

// The stored web password record ("web_remote").
struct WebRemote {
  std::string tag;
  std::string kind;      // "setup" or "password"
  std::string salt;      // lower-case hex
  std::string verifier;  // minimal lower-case hex
  int64_t iter = 0;
  int64_t version = 0;
  int64_t changed_at = 0;
  bool enabled = false;
  bool left = false;
  // Opens tunnels: enabled with a verifier.
  bool Active() const { return enabled && !verifier.empty(); }
};

// A record as a client sends it: the companion app inside PUT
// /v1/web-remote, the page on its password route.
struct WebRecordIn {
  std::string kind, salt, verifier;
  int64_t iter = 0, version = 0, changed_at = 0;
};
// Reads the record's members ("kind", "salt", "verifier", "iter",
// "version", "changedAt").
void ReadWebRecordIn(app::FieldReader& f, WebRecordIn& in);
// Checks a sent record and normalises it (hex in lower case, the verifier
// minimal, iter 0 and an empty kind given their defaults); a 400
// "bad_request" APIError naming the first fault.
base::Error ValidateWebRecord(WebRecordIn& in);

class WebRuntime;

struct WebRuntimeDeps {
  store::Store* store = nullptr;
  WebAccess* access = nullptr;  // the access code
  const base::Clock* clock = &base::SystemClock();
  // The identity's DNS names: a local page may only be trusted under one.
  std::vector<std::string> dns_names;
  // The machine's names as discovery announces them ("vm", "vm.local"):
  // the household's own, like the identity's, for the lockout.
  std::vector<std::string> host_names;
  // The run context, for tunnel streams (background before Start).
  std::function<base::Context()> run_context;
  // Makes what tunneled requests reach, once the runtime it is handed
  // exists (the page's API reads the record through it); empty: every
  // request gets 404.
  std::function<base::Result<httpx::Handler>(WebRuntime&)> tunnel_api;
  // Tunnel server settings beyond the handler, credential and log (tests).
  webtunnel::Config tunnel;
  logx::Logger log = logx::Tagged("server");
};

class WebRuntime {
 public:
  // Fails as the tunnel API's maker does.
  static base::Result<std::unique_ptr<WebRuntime>> New(WebRuntimeDeps deps);
  ~WebRuntime();
  WebRuntime(const WebRuntime&) = delete;
  WebRuntime& operator=(const WebRuntime&) = delete;

  // The stored record; an absent or unreadable row is the empty record;
  // an iteration count below 1 reads as 210000.
  WebRemote Load(const base::Context& ctx);
  // Writes the record; after a successful write wakes the announcer.
  base::Error Save(const base::Context& ctx, const WebRemote& rec);
  // Held across every read-modify-write of the record, so that the
  // companion app's changes and the page's never interleave.
  std::mutex& record_mu() { return mu_; }
  // Woken after every record write (capacity 1).
  base::Signal& kick() { return kick_; }

  // The access code's 16-byte salt, made and stored when the row does not
  // hold one (a failed write is ignored).
  std::string WebCodeSalt(const base::Context& ctx);
  // The tunnel server's credential for a surface.
  std::pair<std::optional<webtunnel::Credential>, std::string> Credential(webtunnel::Trust trust);
  // How often the access code's verifier was derived (each costs a full
  // password key derivation).
  int code_derivations() const { return code_derivations_.load(); }

  // Serves one tunnel on conn and logs a refusal other than a wrong
  // password.
  base::Error ServeWebTunnel(const base::Context& ctx, netx::Conn& conn, webtunnel::Trust trust,
                             const std::string& peer, const webtunnel::ServeOptions& opts = {});
  // A Host under which the page is the household's own: an IP literal,
  // "localhost", one of the identity's names, one of the machine's
  // announced names, or a name under which a sign-in has succeeded. Any
  // other name may be a site whose name was rebound to this server's
  // address. A trailing dot does not count.
  bool ServerName(std::string_view host) const;
  // Notes a name under which a sign-in succeeded (kept among the most
  // recent kMaxRememberedNames, in the settings row "web_page_names").
  void RememberName(const base::Context& ctx, std::string_view host);
  static constexpr size_t kMaxRememberedNames = 16;
  // The trust a page request earns from its surface.
  webtunnel::Trust PageTrust(const httpx::ServerRequest& r) const;

  // The page routes (GET /{$}, /web/{rel...}, /web/ws) on router.
  void MountPage(httpx::Router& router, bool ingress);
  // GET, PUT and DELETE /v1/web-remote (device token).
  void MountRecordRoutes(httpx::Router& router, app::APIHost& host);

  webtunnel::Server& tunnels() { return *tunnels_; }

 private:
  explicit WebRuntime(WebRuntimeDeps deps) : deps_(std::move(deps)) {}
  void ServeSocket(httpx::ResponseWriter& w, httpx::ServerRequest& r, bool ingress);
  void Put(httpx::ResponseWriter& w, httpx::ServerRequest& r);
  void Delete(httpx::ResponseWriter& w, httpx::ServerRequest& r);
  // A Host that names this machine: a loopback IP, "localhost" or one of
  // the identity's names.
  bool OwnHost(std::string_view host) const;
  // A name that is the server's whatever was signed in under: an IP
  // literal, an OwnHost name or one of the machine's announced names.
  bool FixedName(std::string_view host) const;

  WebRuntimeDeps deps_;
  std::unique_ptr<webtunnel::Server> tunnels_;
  std::mutex mu_;  // record read-modify-writes
  base::Signal kick_;
  std::mutex code_mu_;
  std::string code_key_;  // "code|salt hex" that code_ver_ was made for
  webtunnel::BigInt code_ver_;
  std::atomic<int> code_derivations_{0};
  // The lockouts of page tunnels opened under a name that is not the
  // household's own (another site rebound to its address, or a name nobody
  // has signed in under yet), one for each surface: such a page's wrong
  // passwords lock only pages under such names, never the owner's, and a
  // guesser outside never locks a name used at home.
  std::shared_ptr<webtunnel::Limiter> foreign_home_limiter_;
  std::shared_ptr<webtunnel::Limiter> foreign_remote_limiter_;
  mutable std::mutex names_mu_;
  std::vector<std::string> remembered_;  // most recent first, under names_mu_
  std::mutex busy_mu_;                   // the "busy" refusal line's rate
  base::Time busy_logged_{};
  int busy_unlogged_ = 0;
};

// The host of a Host header or an authority: brackets and port removed.
std::string HostOnly(std::string_view host);

}  // namespace luram::webremote
