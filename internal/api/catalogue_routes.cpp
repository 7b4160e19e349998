// The catalogue the companion app owns: its provider accounts, its channel
// index and its guide sources. Each push replaces the server's copy and
// wakes what depends on it.
//
// The channel push never holds the store's writer connection while bytes
// come over the network: the body is first spooled, as received, to a
// private scratch file, and only then parsed entry by entry into one short
// channel transaction. A slow or stalled upload therefore cannot stall the
// recorder's or the guide fetcher's writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <vector>

#include "internal/api/api_routes.h"
#include "internal/api/catalogue_routes.h"
#include "internal/app/api_json.h"
#include "internal/app/channel_list.h"
#include "internal/app/settings.h"
#include "internal/app/slot_prober.h"
#include "internal/base/syserr.h"
#include "internal/epg/fetcher.h"
#include "internal/epg/reader.h"
#include "internal/recorder/recorder.h"
#include "internal/store/account_secrets.h"
#include "internal/store/catalogue_store.h"
#include "internal/store/records_json.h"
#include "internal/store/writers.h"

namespace luram::api {
namespace {

using json = nlohmann::json;

constexpr int64_t kSourcesBody = 4 * 1024 * 1024;
constexpr int64_t kEPGBody = 1024 * 1024;
constexpr size_t kSpoolChunk = 64 * 1024;

base::Error BadRequest(std::string message) { return app::APIErr(400, "bad_request", std::move(message)); }

// ---- Sources

// One element of the account push, with the slot count it is stored with;
// fails as the push's body does when a member has the wrong type.
base::Result<store::Account> AccountFromJSON(const json& j) {
  store::Account a;
  int64_t max_slots = 0;
  app::FieldReader f(j);
  f.Text("id", a.id).Text("kind", a.kind).Text("name", a.name);
  if (const json* c = f.Object("credentials")) {
    app::FieldReader cf(*c);
    cf.Text("base", a.creds.base)
        .Text("username", a.creds.username)
        .Text("password", a.creds.password)
        .Text("portal", a.creds.portal)
        .Text("mac", a.creds.mac)
        .Text("stbType", a.creds.stb_type)
        .Text("timezone", a.creds.timezone)
        .Text("url", a.creds.url);
    if (auto err = cf.Err()) return base::Fail(err);
  }
  f.Int("maxSlots", max_slots)
      .Int("maxSlotsOverride", a.max_slots_override)
      .Bool("forceIPv4", a.force_ipv4)
      .Text("userAgent", a.user_agent)
      .Texts("mirrors", a.mirrors);
  if (auto err = f.Err()) return base::Fail(err);
  if (a.max_slots_override > 0) {
    a.max_slots = a.max_slots_override;
    a.slots_source = "user_override";
  } else if (a.kind == "xtream" && max_slots > 0) {
    a.max_slots = max_slots;
    a.slots_source = "user_info";
  } else {
    a.max_slots = 1;
    a.slots_source = "default";
  }
  return a;
}

app::OJ AccountStatuses(const CatalogueDeps& d, const base::Context& ctx) {
  app::OJ list = app::OJ::array();
  auto accounts = d.catalogue->Accounts(ctx);
  if (!accounts) return list;
  for (const auto& a : *accounts) {
    app::OJ s;
    s["id"] = a.id;
    s["kind"] = a.kind;
    s["name"] = a.name;
    s["maxSlots"] = a.EffectiveSlots();
    s["slotsSource"] = a.slots_source;
    // Credentials sealed under another secret.key read as empty: the app
    // must not show such an account as working.
    s["state"] = a.sealed_lost ? "credentials_unreadable" : "ok";
    if (a.probed_at != 0) s["probedAt"] = a.probed_at;
    s["active"] = d.rec->AccountActive(a.id);
    list.push_back(std::move(s));
  }
  return list;
}

void PutSources(const CatalogueDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto body = app::ReadJSONValue(r, kSourcesBody);
  if (!body) return app::WriteErr(w, body.error());
  std::vector<store::Account> accounts;
  std::set<std::string> ids;
  // Only an explicit array replaces the accounts: null or any other shape
  // must not read as "no accounts" and delete them.
  if (!body->is_array()) return app::WriteErr(w, app::InvalidJSONBody());
  for (const auto& el : *body) {
    auto decoded = AccountFromJSON(el);
    if (!decoded) return app::WriteErr(w, decoded.error());
    store::Account& a = *decoded;
    // Registered before anything can refuse the element: a credential
    // that reached the server never shows in a log line.
    store::RegisterSecrets(a.creds);
    if (a.kind != "m3u" && a.kind != "xtream" && a.kind != "stalker") {
      return app::WriteErr(w, BadRequest("unknown account kind " + a.kind));
    }
    if (a.id.empty()) return app::WriteErr(w, BadRequest("account id is required"));
    if (!ids.insert(a.id).second) return app::WriteErr(w, BadRequest("duplicate account id " + a.id));
    accounts.push_back(std::move(a));
  }
  const store::Device* device = app::DeviceOf(r);
  if (auto err = d.catalogue->ReplaceAccounts(r.context(), accounts, device ? device->id : "")) {
    return app::WriteErr(w, err);
  }
  d.prober->Kick();
  (void)d.rec->Reallocate(r.context());
  app::WriteJSON(w, 200, AccountStatuses(d, r.context()));
}

// ---- Channels

// The request body spooled to an unnamed scratch file: the name is removed
// as soon as the file is open, so no path of the push, a crash included,
// leaves it behind; closing the descriptor frees the space.
class Spool {
 public:
  Spool() = default;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  base::Error Create(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", dir, errno);
    }
    std::string path = dir + "/channels-XXXXXX";
    // Not inherited by helper processes the server may start meanwhile;
    // mkostemp makes the file the owner's alone (0600).
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return base::ErrnoError("create channel spool in", dir, errno);
    ::unlink(path.c_str());
    return {};
  }

  base::Error Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write channel spool", "", errno);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  base::Error Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return base::ErrnoError("rewind channel spool", "", errno);
    return {};
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Copies at most limit bytes of the body into the spool, until the body
// ends, fails to read or passes the limit; what was received until then is
// kept, as the parser alone decides whether the list inside is whole. Only
// a failing write (a full disk) and a body that came too slowly or was cut
// short (which says nothing of its list) are errors. Bytes past the limit
// stay unread, which makes the server close the connection after the reply.
//
// For a body sent as it is (plain), *not_array is set, and nothing more is
// read, when its first token is not an array's opening bracket.
base::Error SpoolBody(httpx::ServerRequest& r, Spool& spool, int64_t limit, bool plain, bool* not_array) {
  std::vector<char> buf(kSpoolChunk);
  int64_t total = 0;
  bool first_seen = !plain;
  while (total < limit) {
    auto n = r.ReadBody(buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), limit - total)));
    if (!n) return app::BodyCutError(n.error());
    if (*n == 0) return {};
    for (size_t i = 0; i < *n && !first_seen; ++i) {
      char c = buf[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      first_seen = true;
      if (c != '[') {
        *not_array = true;
        return {};
      }
    }
    if (auto err = spool.Write(buf.data(), *n)) return err;
    total += static_cast<int64_t>(*n);
  }
  return {};
}

class FileReader final : public epg::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read channel spool", "", errno));
    }
  }

 private:
  int fd_;
};

void PutChannels(const CatalogueDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string generation = r.Query("generation");
  if (generation.empty()) return app::WriteErr(w, BadRequest("generation query parameter is required"));

  Spool spool;
  if (auto err = spool.Create(d.data_dir + "/tmp")) return app::WriteErr(w, err);
  const bool gzipped = httpx::EqualFold(r.headers().Get("Content-Encoding"), "gzip");
  bool not_array = false;
  if (auto err = SpoolBody(r, spool, d.channel_body_limit, !gzipped, &not_array)) {
    return app::WriteErr(w, err);
  }
  if (not_array) return app::WriteErr(w, BadRequest("expected a JSON array"));
  if (auto err = spool.Rewind()) return app::WriteErr(w, err);

  FileReader file(spool.fd());
  epg::ContextReader bounded(r.context(), &file);
  epg::Reader* in = &bounded;
  std::unique_ptr<epg::GzipReader> gz;
  std::optional<epg::LimitReader> inflated;
  if (gzipped) {
    auto g = epg::GzipReader::Open(in);
    if (!g) return app::WriteErr(w, BadRequest("invalid gzip"));
    gz = std::move(*g);
    inflated.emplace(gz.get(), static_cast<uint64_t>(d.channel_inflated_limit));
    in = &*inflated;
  }

  // The replace begins at the array's opening bracket and is committed
  // only after its closing one.
  std::optional<store::ChannelWriter> writer;
  app::ChannelListSink sink;
  sink.begin = [&]() -> base::Error {
    auto begun = d.catalogue->BeginChannelReplace(r.context());
    if (!begun) return begun.error();
    writer.emplace(std::move(*begun));
    return {};
  };
  sink.add = [&](const store::Channel& c) { return writer->Add(c); };
  base::Error store_err;
  const app::ChannelList read = ReadChannelList(in, sink, &store_err);
  if (read == app::ChannelList::kNotArray) return app::WriteErr(w, BadRequest("expected a JSON array"));
  if (read != app::ChannelList::kDone) {
    if (writer) writer->Abort();
    if (read == app::ChannelList::kRefused) return app::WriteErr(w, store_err);
    return app::WriteErr(w, BadRequest("invalid channel entry"));
  }
  if (auto err = writer->Commit(generation)) return app::WriteErr(w, err);
  writer.reset();
  d.guide->Kick();
  d.rec->KickPlan();
  d.rec->Kick();
  w.WriteHeader(204);
}

// ---- Guide sources

void PutEPG(const CatalogueDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto body = app::ReadJSONValue(r, kEPGBody);
  if (!body) return app::WriteErr(w, body.error());
  std::vector<store::EPGSource> sources;
  std::set<std::string> ids;
  // Removing every source takes an explicit "sources": []; a missing or
  // misspelt key, or another shape, is refused before anything is written.
  app::FieldReader f(*body);
  const json* list = f.Array("sources", app::FieldReader::Need::kRequired);
  if (list == nullptr) return app::WriteErr(w, f.Err());
  int64_t index = 0;
  for (const auto& el : *list) {
    store::EPGSource s;
    app::FieldReader sf(el);
    sf.Text("id", s.id).Text("url", s.url).Int("priority", s.priority);
    if (auto err = sf.Err()) return app::WriteErr(w, err);
    if (s.id.empty() || !(s.url.starts_with("http://") || s.url.starts_with("https://"))) {
      return app::WriteErr(w, BadRequest("each source needs an id and an http(s) url"));
    }
    if (!ids.insert(s.id).second) return app::WriteErr(w, BadRequest("duplicate source id " + s.id));
    if (s.priority == 0) s.priority = index;
    ++index;
    sources.push_back(std::move(s));
  }
  if (auto err = d.catalogue->ReplaceEPGSources(r.context(), sources)) return app::WriteErr(w, err);
  d.guide->Kick();
  w.WriteHeader(204);
}

void GetEPG(const CatalogueDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto sources = d.catalogue->EPGSources(r.context());
  if (!sources) return app::WriteErr(w, sources.error());
  app::OJ list = app::OJ::array();
  for (const auto& s : *sources) {
    // The URL may carry the user's guide credentials: it is never sent back.
    app::OJ j;
    j["id"] = s.id;
    j["priority"] = s.priority;
    if (s.last_fetch != 0) j["lastFetch"] = s.last_fetch;
    if (s.last_ok != 0) j["lastOk"] = s.last_ok;
    if (s.sealed_lost) {
      j["lastError"] =
          "address unreadable (sealed with another secret.key): restore it or push the guide sources again";
    } else if (!s.last_error.empty()) {
      j["lastError"] = s.last_error;
    }
    j["programmes"] = s.programmes;
    list.push_back(std::move(j));
  }
  app::OJ out;
  out["sources"] = std::move(list);
  out["programmes"] = d.catalogue->ProgrammeCount(r.context());
  app::WriteJSON(w, 200, out);
}

}  // namespace

void MountCatalogueRoutes(httpx::Router& router, const CatalogueDeps& deps) {
  auto d = std::make_shared<const CatalogueDeps>(deps);
  using W = httpx::ResponseWriter;
  using R = httpx::ServerRequest;
  (void)router.Handle("GET /v1/sources",
                      Auth(*d->api, 0, [d](W& w, R& r) { app::WriteJSON(w, 200, AccountStatuses(*d, r.context())); }));
  (void)router.Handle("PUT /v1/sources", Auth(*d->api, kSourcesBody, [d](W& w, R& r) { PutSources(*d, w, r); }));
  (void)router.Handle("GET /v1/channels", Auth(*d->api, 0, [d](W& w, R& r) {
                        auto meta = d->catalogue->ChannelMeta(r.context());
                        if (!meta) return app::WriteErr(w, meta.error());
                        app::OJ j;
                        j["generation"] = meta->generation;
                        j["count"] = meta->count;
                        app::WriteJSON(w, 200, j);
                      }));
  // The push applies its limit itself: a body declared longer is still
  // read up to it, as the list inside may close before.
  (void)router.Handle("PUT /v1/channels", Auth(*d->api, int64_t{1} << 62, [d](W& w, R& r) { PutChannels(*d, w, r); }));
  (void)router.Handle("GET /v1/channels/search", Auth(*d->api, 0, [d](W& w, R& r) {
                        // A limit that is not a number counts as 0 (the default), not as an
                        // error: a client that sends one still gets its results.
                        auto found = d->catalogue->SearchChannels(r.context(), r.Query("q"),
                                                                  app::ParseDecimal(r.Query("limit")).value_or(0));
                        if (!found) return app::WriteErr(w, found.error());
                        app::OJ list = app::OJ::array();
                        for (const auto& c : *found) list.push_back(c);
                        app::WriteJSON(w, 200, list);
                      }));
  (void)router.Handle("GET /v1/epg/config", Auth(*d->api, 0, [d](W& w, R& r) { GetEPG(*d, w, r); }));
  (void)router.Handle("PUT /v1/epg/config", Auth(*d->api, kEPGBody, [d](W& w, R& r) { PutEPG(*d, w, r); }));
}

}  // namespace luram::api
