/*
 * Keeps the web password record in the settings store and decides which credential opens a browser
 * tunnel. A page socket passes from ServeSocket, which checks its host and origin and settles its
 * trust, to ServeWebTunnel, whose tunnel server calls back into Credential for the record or, off
 * the remote surface, the access code. A successful sign-in returns through the opened callback,
 * which remembers the host name and so changes which lockout later sockets under it share. The
 * record routes change the same stored row that Credential loads afresh on each call, so a change
 * applies from the next handshake on.
 */
#include "internal/webremote/web_remote.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/app/api.h"
#include "internal/app/api_json.h"
#include "internal/base/text.h"
#include "internal/httpx/origin.h"
#include "internal/httpx/server.h"
#include "internal/httpx/websocket.h"
#include "internal/netx/websocket.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"
#include "internal/webremote/web_access.h"
#include "internal/webtunnel/record.h"
#include "webui/serve.h"

namespace luram::webremote {
namespace {

using webtunnel::BigInt;
using webtunnel::Trust;

// Caps the PUT body in bytes and, doubled, the hex digits of a verifier.
constexpr int64_t kRecordBody = 16384;
constexpr auto kBusyLogEvery = std::chrono::seconds(30);
// 4 MiB, the largest message a page socket may send.
constexpr size_t kSocketMessageLimit = size_t{4} << 20;
// Longer verifier texts than this are refused unparsed; a value below N
// padded with zeros to it is still taken.
constexpr size_t kVerifierDigits = 2 * kRecordBody;

// a < b for minimal big-endian values.
bool Below(const BigInt& a, const BigInt& b) {
  // The longer value is the larger only because neither has leading zeros. Comparing bytes alone
  // would put 0x0100 below 0xff, as 01 sorts before ff.
  if (a.bytes().size() != b.bytes().size()) return a.bytes().size() < b.bytes().size();
  return a.bytes() < b.bytes();
}

base::Error BadRequest(std::string message) { return app::APIErr(400, "bad_request", std::move(message)); }

base::Error StaleVersion(int64_t current) {
  return app::APIErr(409, "stale_version",
                     fmt::format("this server already has a newer web password record (version {})", current));
}

// The stored form of the record. Its keys must stay the ones Load reads, or rows already written
// lose those members.
app::OJ RecordJSON(const WebRemote& rec) {
  app::OJ j;
  j["tag"] = rec.tag;
  j["kind"] = rec.kind;
  j["salt"] = rec.salt;
  j["verifier"] = rec.verifier;
  j["iter"] = rec.iter;
  j["version"] = rec.version;
  j["changedAt"] = rec.changed_at;
  j["enabled"] = rec.enabled;
  j["left"] = rec.left;
  return j;
}

// The answer of all three record routes. hasPassword tells only that a verifier is stored, so it
// stays true after DELETE has turned the record off.
app::OJ StateJSON(const WebRemote& rec) {
  app::OJ j;
  j["tag"] = rec.tag;
  j["kind"] = rec.kind;
  j["version"] = rec.version;
  j["changedAt"] = rec.changed_at;
  j["enabled"] = rec.enabled;
  j["hasPassword"] = !rec.verifier.empty();
  j["salt"] = rec.salt;
  j["verifier"] = rec.verifier;
  j["iter"] = rec.iter;
  j["left"] = rec.left;
  return j;
}

// Exactly 16 characters of a-z and 2-7: "abcdefghijklmnop" passes, while a capital or one of the
// digits 0, 1, 8 and 9 fails.
bool ValidTag(std::string_view tag) {
  if (tag.size() != 16) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string DeviceName(const httpx::ServerRequest& r) {
  const store::Device* d = app::DeviceOf(r);
  return d ? d->name : "";
}

}  // namespace

void ReadWebRecordIn(app::FieldReader& f, WebRecordIn& in) {
  f.Text("kind", in.kind)
      .Text("salt", in.salt)
      .Text("verifier", in.verifier)
      .Int("iter", in.iter)
      .Int("version", in.version)
      .Int("changedAt", in.changed_at);
}

// Salt and verifier are rewritten only once every check has passed, but the defaults for iter and
// kind are filled in on the way, so a refused record may already hold them.
base::Error ValidateWebRecord(WebRecordIn& in) {
  auto salt = webtunnel::ParseHexBytes(in.salt);
  if (!salt || salt->size() < 8 || salt->size() > 64) return BadRequest("salt must be hex (16 bytes)");
  auto v = webtunnel::ParseBigHex(in.verifier, kVerifierDigits);
  if (!v || v->IsZero() || !Below(*v, webtunnel::N())) return BadRequest("verifier must be hex, 0 < v < N");
  // The default goes in before the range check, so 0 is accepted as "not given" while 1 or 99999
  // is refused.
  if (in.iter == 0) in.iter = webtunnel::kDefaultIter;
  if (in.iter < 100000 || in.iter > 10000000) return BadRequest("iter out of range");
  if (in.version < 1) return BadRequest("version must be ≥ 1");
  if (in.kind.empty()) in.kind = "password";
  if (in.kind != "setup" && in.kind != "password") return BadRequest("kind must be setup or password");
  // Put compares salt and verifier as text, so equal values must be spelled alike: a verifier sent
  // as "0AB" becomes "ab".
  in.salt = webtunnel::HexBytes(*salt);
  in.verifier = v->Hex();
  return {};
}

namespace {

// A name as compared: lower case, without the trailing dot of a fully
// qualified name ("nas.local." is "nas.local").
std::string NameKey(std::string_view host) {
  std::string n = base::Lower(host);
  while (n.ends_with('.')) n.pop_back();
  // A host made only of dots comes out empty; KeepableName and FixedName both test for that.
  return n;
}

// A name worth keeping: a DNS name's length and letters.
bool KeepableName(std::string_view n) {
  // Expects a name already passed through NameKey, since capitals fail the letter test below.
  if (n.empty() || n.size() > 253) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

// Examples: "[::1]:8080" gives "::1", "nas.local:8080" gives "nas.local". A bracket that is never
// closed loses only the bracket itself.
std::string HostOnly(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  // A port is cut only when the colon is the sole one. A bare IPv6 address such as "fe80::1" has
  // several and is left whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

base::Result<std::unique_ptr<WebRuntime>> WebRuntime::New(WebRuntimeDeps deps) {
  std::unique_ptr<WebRuntime> rt(new WebRuntime(std::move(deps)));
  // Works on a copy of the given settings; handler, credential and logf are overwritten below
  // whatever the caller put there.
  webtunnel::Config tc = rt->deps_.tunnel;
  tc.handler = [](httpx::ResponseWriter& w, httpx::ServerRequest&) { httpx::NotFound(w); };
  if (rt->deps_.tunnel_api) {
    // The maker runs before tunnels_ is set, so it may keep the runtime it is handed but must not
    // call tunnels() yet.
    auto api = rt->deps_.tunnel_api(*rt);
    if (!api) return base::Fail(api.error());
    tc.handler = std::move(*api);
  }
  // The raw pointer holds because the runtime sits on the heap, cannot be moved, and owns the
  // server that calls this.
  tc.credential = [r = rt.get()](Trust t) { return r->Credential(t); };
  tc.logf = [log = rt->deps_.log](const std::string& line) { log("{}", line); };
  rt->tunnels_ = webtunnel::NewServer(std::move(tc));
  rt->foreign_home_limiter_ = webtunnel::NewLimiter(*rt->deps_.clock);
  rt->foreign_remote_limiter_ = webtunnel::NewLimiter(*rt->deps_.clock);
  const nlohmann::json names =
      nlohmann::json::parse(rt->deps_.store->Setting(base::Context(), "web_page_names"), nullptr, false);
  // Text that does not parse as a JSON array leaves the list empty and does not fail the start.
  if (names.is_array()) {
    for (const auto& n : names) {
      if (!n.is_string()) continue;
      std::string key = NameKey(n.get<std::string>());
      // Stored names pass the same tests as new ones, and the row's order is kept, since
      // RememberName relies on the most recent being first.
      if (KeepableName(key) && rt->remembered_.size() < kMaxRememberedNames) rt->remembered_.push_back(key);
    }
  }
  return rt;
}

WebRuntime::~WebRuntime() = default;

WebRemote WebRuntime::Load(const base::Context& ctx) {
  WebRemote rec;
  const nlohmann::json j = nlohmann::json::parse(deps_.store->Setting(ctx, "web_remote"), nullptr, false);
  app::FieldReader f(j);
  f.Text("tag", rec.tag)
      .Text("kind", rec.kind)
      .Text("salt", rec.salt)
      .Text("verifier", rec.verifier)
      .Int("iter", rec.iter)
      .Int("version", rec.version)
      .Int("changedAt", rec.changed_at)
      .Bool("enabled", rec.enabled)
      .Bool("left", rec.left);
  // One bad member discards the whole record, so a half-read one can never open a tunnel: the
  // empty record is not Active.
  if (!f.ok()) rec = WebRemote{};
  // Must follow the reset above, which puts iter back to 0.
  if (rec.iter < 1) rec.iter = webtunnel::kDefaultIter;
  return rec;
}

// Takes no lock itself: a caller that changes a loaded record must hold mu_ from its Load to this
// call, as Put and Delete do.
base::Error WebRuntime::Save(const base::Context& ctx, const WebRemote& rec) {
  if (auto err = deps_.store->SetSetting(ctx, "web_remote", RecordJSON(rec).dump())) return err;
  kick_.Notify();
  return {};
}

std::string WebRuntime::WebCodeSalt(const base::Context& ctx) {
  if (auto salt = webtunnel::ParseHexBytes(deps_.store->Setting(ctx, "web_code_salt")); salt && salt->size() == 16) {
    return *salt;
  }
  // Reached when the row is not hex of exactly 16 bytes. If the write below fails, the next call
  // makes yet another salt, and Credential then has to derive its verifier again.
  std::string salt = security::RandomBytes(16);
  (void)deps_.store->SetSetting(ctx, "web_code_salt", webtunnel::HexBytes(salt));
  return salt;
}

// Returns either a credential with an empty string or no credential with the refusal code.
std::pair<std::optional<webtunnel::Credential>, std::string> WebRuntime::Credential(Trust trust) {
  base::Context ctx;
  WebRemote rec = Load(ctx);
  if (rec.Active()) {
    auto salt = webtunnel::ParseHexBytes(rec.salt);
    auto v = webtunnel::ParseBigHex(rec.verifier, kVerifierDigits);
    if (salt && v) {
      // The stored count is 64 bits wide and the credential's is an int: 5000000000 becomes
      // 2147483647 where a plain cast would give some other number.
      return {webtunnel::Credential{rec.kind, *salt, *v, static_cast<int>(std::clamp<int64_t>(rec.iter, 0, INT32_MAX))},
              ""};
    }
    // An unreadable record does not end the call: at home the access code takes over, and a remote
    // page is refused below.
    deps_.log("web: stored web password record is unreadable");
  }
  // The access code is never offered to a remote surface; without a usable record there is no way
  // in from outside.
  if (trust == Trust::kRemote) return {std::nullopt, "no_password"};
  std::string code = deps_.access->WebCode(ctx).first;
  std::string salt = WebCodeSalt(ctx);
  // Holds both inputs of the derivation, so a new code or a new salt each misses the cache.
  std::string key = code + "|" + webtunnel::HexBytes(salt);
  std::scoped_lock lock(code_mu_);
  if (key != code_key_) {
    // Derived under the lock on purpose: handshakes arriving together wait, then find the key
    // already matching and skip the work.
    code_ver_ = webtunnel::Verifier(code, salt, webtunnel::kDefaultIter);
    code_key_ = std::move(key);
    code_derivations_.fetch_add(1);
  }
  return {webtunnel::Credential{"code", salt, code_ver_, webtunnel::kDefaultIter}, ""};
}

base::Error WebRuntime::ServeWebTunnel(const base::Context& ctx, netx::Conn& conn, Trust trust, const std::string& peer,
                                       const webtunnel::ServeOptions& opts) {
  base::Error err = tunnels_->Serve(ctx, conn, trust, peer, opts);
  const auto* refused = base::As<webtunnel::HandshakeError>(err);
  // Errors that are not handshake refusals, and wrong passwords, go back to the caller without a
  // line here.
  if (!refused || refused->code == "bad_password") return err;
  if (refused->code != "busy") {
    deps_.log("web: tunnel from {} refused ({})", peer, refused->code);
    return err;
  }
  // A flood is refused "busy" as fast as it connects: one line now and then
  // tells of it without filling the log.
  int more = 0;
  {
    std::scoped_lock lock(busy_mu_);
    base::Time now = deps_.clock->Now();
    // A zero busy_logged_ means nothing has been logged yet, so the first refusal is written at
    // once. If 40 more come within the next 30 s they are only counted, and one at 31 s logs "40
    // more refused" and restarts both the interval and the count.
    if (busy_logged_ != base::Time{} && now - busy_logged_ < kBusyLogEvery) {
      ++busy_unlogged_;
      return err;
    }
    busy_logged_ = now;
    more = std::exchange(busy_unlogged_, 0);
  }
  if (more == 0) {
    deps_.log("web: tunnel from {} refused (busy)", peer);
  } else {
    deps_.log("web: tunnel from {} refused (busy); {} more refused since the last line", peer, more);
  }
  return err;
}

// Takes a host without port or brackets, as HostOnly returns it.
bool WebRuntime::OwnHost(std::string_view host) const {
  if (host.empty()) return false;
  if (netx::IsLoopbackIP(host)) return true;
  const std::string key = NameKey(host);
  if (key == "localhost") return true;
  for (const auto& name : deps_.dns_names) {
    if (key == NameKey(name)) return true;
  }
  return false;
}

bool WebRuntime::FixedName(std::string_view host) const {
  if (!netx::CanonicalIP(host).empty() || OwnHost(host)) return true;
  const std::string key = NameKey(host);
  for (const auto& name : deps_.host_names) {
    // The host "." has an empty key, which must not match an announced name that is empty too.
    if (!key.empty() && key == NameKey(name)) return true;
  }
  return false;
}

// The fixed names never change after construction, so only the remembered list needs the lock.
bool WebRuntime::ServerName(std::string_view host) const {
  if (FixedName(host)) return true;
  const std::string key = NameKey(host);
  std::scoped_lock lock(names_mu_);
  return std::find(remembered_.begin(), remembered_.end(), key) != remembered_.end();
}

void WebRuntime::RememberName(const base::Context& ctx, std::string_view host) {
  const std::string key = NameKey(host);
  // Fixed names already pass ServerName, and storing them would push learned names out of the 16
  // places.
  if (!KeepableName(key) || FixedName(key)) return;
  std::string text;
  {
    std::scoped_lock lock(names_mu_);
    // Repeated sign-ins under the latest name end here without a store write.
    if (!remembered_.empty() && remembered_.front() == key) return;
    // Moves the name to the front without a duplicate: with a, b, c stored, a sign-in under b
    // gives b, a, c. A seventeenth name drops the one unused longest.
    std::erase(remembered_, key);
    remembered_.insert(remembered_.begin(), key);
    if (remembered_.size() > kMaxRememberedNames) remembered_.resize(kMaxRememberedNames);
    // The text is made under the lock and written after it, so ServerName never waits for the
    // store.
    text = nlohmann::json(remembered_).dump();
  }
  // Kept in memory when the write fails: the name holds until a restart.
  if (auto err = deps_.store->SetSetting(ctx, "web_page_names", text)) {
    deps_.log("web: cannot keep the page's name {}: {}", key, err.Message());
  }
}

Trust WebRuntime::PageTrust(const httpx::ServerRequest& r) const {
  // A page on this computer is trusted only under one of its own names: a
  // foreign name that resolves to loopback is another site's page.
  if (httpx::IsLocalSurface(r)) return OwnHost(HostOnly(r.headers().Get("Host"))) ? Trust::kTrusted : Trust::kLan;
  // Through a remote surface the peer's address says nothing of where it
  // is: a home address seen over direct access may be any app's NAT.
  const netx::Marks marks = netx::MarksOf(r.context());
  // One sign of a remote path is enough; kLan needs an unmarked connection and a home address
  // together.
  if (marks.relayed || marks.direct || !IsHomeNetwork(r.remote_addr().ip)) return Trust::kRemote;
  return Trust::kLan;
}

void WebRuntime::ServeSocket(httpx::ResponseWriter& w, httpx::ServerRequest& r, bool ingress) {
  Trust trust = PageTrust(r);
  // A loopback connection to the ingress listener without the proxy's header did not come through
  // the proxy, so it must name this machine as its host.
  const bool direct_loopback = ingress && r.remote_addr().IsLoopback() && !r.headers().Has("X-Ingress-Path");
  if (direct_loopback && !OwnHost(HostOnly(r.headers().Get("Host")))) return httpx::PlainError(w, 403, "forbidden");
  // A browser sends Origin on every WebSocket and the page is served from
  // the same origin as its socket, so any other Origin is another site's
  // page opened by someone in the home: it must not reach the tunnel, whose
  // wrong guesses would lock the real page. Tools send none. Only the
  // ingress proxy's requests carry the proxy's own origin, and its gate
  // admits no one else.
  const bool proxied = ingress && r.headers().Has("X-Ingress-Path");
  if (!proxied && r.headers().Has("Origin") && !httpx::SameOrigin(r.headers().Get("Origin"), r.headers().Get("Host"))) {
    return httpx::PlainError(w, 403, "forbidden");
  }
  netx::WSOptions wo;
  wo.read_limit = kSocketMessageLimit;
  auto ws = httpx::UpgradeWebSocket(w, r, wo);
  if (!ws) return;
  // Stays valid after ws is moved into conn, which then owns the socket; the two closing callbacks
  // below use it.
  netx::WebSocket* raw = ws->get();
  // One message per record: the page then reads each record where it lies
  // in its message, where pieces would have to be joined into a copy first.
  std::unique_ptr<netx::Conn> conn = netx::WebSocketConn(std::move(*ws), webtunnel::kMaxRecord + 4);
  base::Context run = deps_.run_context ? deps_.run_context() : base::Context::Background();
  // The tunnel's reads end only with its connection: the server's end must
  // close it, or shutting down would wait for the browser.
  base::Registration closing = run.OnDone([raw] { raw->CloseNow(); });
  const std::string host = HostOnly(r.headers().Get("Host"));
  // Ingress is served as trusted whatever PageTrust found; the checks above have already turned
  // away the requests that may not use it.
  const Trust served = ingress ? Trust::kTrusted : trust;
  webtunnel::ServeOptions opts;
  // Decided before the sign-in, so the first successful session under a new name still counts
  // against a foreign limiter and only later sockets use the server's usual one.
  if (!ingress && !ServerName(host)) {
    opts.limiter = trust == Trust::kRemote ? foreign_remote_limiter_.get() : foreign_home_limiter_.get();
  }
  // Until its sign-in the socket is a stranger's to the HTTP server: a
  // newcomer over the listener's cap may close it.
  httpx::Unproven unproven = httpx::MarkUnproven(r.context(), [raw] { raw->CloseNow(); });
  // Captures locals by reference, so it may be called only while ServeWebTunnel below is running.
  opts.opened = [&](const webtunnel::Session& s) {
    unproven.Proven();
    // A right password under this name: the household uses it.
    if (!ingress && s.kind != "trusted") RememberName(run, host);
  };
  (void)ServeWebTunnel(run, *conn, served, r.remote_addr().String(), opts);
}

void WebRuntime::MountPage(httpx::Router& router, bool ingress) {
  (void)router.Handle("GET /{$}",
                      [](httpx::ResponseWriter& w, httpx::ServerRequest& r) { webui::ServeIndex(w, r, ""); });
  (void)router.Handle("GET /web/ws", [this, ingress](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    // The route keeps this runtime's pointer, so the router must not serve requests after the
    // runtime is gone.
    ServeSocket(w, r, ingress);
  });
  (void)router.Handle("GET /web/{rel...}", [](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    webui::ServeAsset(w, r, r.PathValue("rel"), "");
  });
}

void WebRuntime::MountRecordRoutes(httpx::Router& router, app::APIHost& host) {
  (void)router.Handle("GET /v1/web-remote", Auth(host, 0, [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        // A single read of the row needs no mu_.
                        app::WriteJSON(w, 200, StateJSON(Load(r.context())));
                      }));
  (void)router.Handle(
      "PUT /v1/web-remote",
      Auth(host, kRecordBody, [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) { Put(w, r); }));
  (void)router.Handle("DELETE /v1/web-remote",
                      Auth(host, 0, [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) { Delete(w, r); }));
}

void WebRuntime::Put(httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto body = app::ReadJSONValue(r, kRecordBody);
  if (!body) return app::WriteErr(w, body.error());
  std::string tag, setup;
  int64_t version = 0;
  WebRecordIn in;
  app::FieldReader f(*body);
  f.Text("tag", tag).Text("setup", setup).Int("version", version);
  // Tests for presence, not content: an empty "setup" gets the length error instead of being
  // treated as absent. When both members are sent, setup wins, though the record must still parse.
  const bool has_setup = body->is_object() && body->contains("setup") && !body->at("setup").is_null();
  const nlohmann::json* record = f.Object("record");
  if (record) {
    app::FieldReader rf(*record);
    ReadWebRecordIn(rf, in);
    if (!rf.ok()) return app::WriteErr(w, rf.Err());
  }
  if (!f.ok()) return app::WriteErr(w, f.Err());
  if (!ValidTag(tag)) return app::WriteErr(w, BadRequest("tag must match ^[a-z2-7]{16}$"));

  const base::Context& ctx = r.context();
  WebRemote cur, next;
  // The read, the checks against it and the write, as one step; the log
  // lines come after the lock.
  base::Error err = [&]() -> base::Error {
    std::scoped_lock lock(mu_);
    // cur stays as it was before the write, because the log lines after the lock compare it with
    // next.
    cur = Load(ctx);
    const int64_t now = base::UnixSeconds(deps_.clock->Now());
    if (has_setup) {
      std::string_view secret = base::TrimSpace(setup);
      if (secret.size() < 16 || secret.size() > 256) return BadRequest("setup secret must be 16 to 256 characters");
      // A setup secret must be strictly newer, while a record may repeat the stored version. With
      // version 3 stored, setup 3 is refused and 4 taken; a record of 2 is refused and 3 goes on
      // to the comparison below.
      if (version <= cur.version) return StaleVersion(cur.version);
      std::string salt = security::RandomBytes(16);
      next.kind = "setup";
      next.salt = webtunnel::HexBytes(salt);
      // Derived from the trimmed secret, so spaces around it do not count. Only the salt and the
      // verifier are stored.
      next.verifier = webtunnel::Verifier(secret, salt, webtunnel::kDefaultIter).Hex();
      next.iter = webtunnel::kDefaultIter;
      next.version = version;
      next.changed_at = now;
    } else {
      if (!record) return BadRequest("body needs `setup` or `record`");
      if (auto bad = ValidateWebRecord(in)) return bad;
      if (in.version < cur.version) return StaleVersion(cur.version);
      if (in.version == cur.version) {
        // The sent values were normalised by ValidateWebRecord; the stored ones are lowered here
        // so that letter case alone is no conflict.
        if (in.salt != base::Lower(cur.salt) || in.verifier != base::Lower(cur.verifier)) {
          return app::APIErr(409, "conflict", "same version, different password record");
        }
        // The same password sent again keeps the stored kind, iter and change time, whatever the
        // request says of them. Only the three members set below can change, which is how a record
        // turned off by DELETE comes back on.
        next = cur;
      } else {
        next.kind = in.kind;
        next.salt = in.salt;
        next.verifier = in.verifier;
        next.iter = in.iter;
        next.version = in.version;
        // A missing or non-positive change time becomes the server's own clock time.
        next.changed_at = in.changed_at > 0 ? in.changed_at : now;
      }
    }
    next.tag = tag;
    next.enabled = true;
    next.left = false;
    return Save(ctx, next);
  }();
  if (err) return app::WriteErr(w, err);
  if (cur.left) deps_.log("web: server added back to the web page by {}", DeviceName(r));
  // A new tag alone is stored without a line in the log.
  if (next.version != cur.version || next.enabled != cur.enabled) {
    deps_.log("web: page password record v{} ({}) from {}", next.version, next.kind, DeviceName(r));
  }
  app::WriteJSON(w, 200, StateJSON(next));
}

void WebRuntime::Delete(httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebRemote rec;
  {
    std::scoped_lock lock(mu_);
    rec = Load(r.context());
    // Salt, verifier and version stay, so a later PUT must still match or exceed the version. With
    // enabled false, Credential falls back to the access code at home and refuses remote pages.
    rec.enabled = false;
    // On a failed write the stored record is unchanged, and the error goes out before the log line
    // could claim otherwise.
    if (auto err = Save(r.context(), rec)) return app::WriteErr(w, err);
  }
  deps_.log("web: remote page turned off by {}", DeviceName(r));
  app::WriteJSON(w, 200, StateJSON(rec));
}

}  // namespace luram::webremote
