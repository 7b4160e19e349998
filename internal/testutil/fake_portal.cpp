/*
 * Plays a set-top box portal over HTTP and checks each request against the form expected of the
 * box. Answer splits requests by path: API paths go to Api, which has CheckApi note deviations and
 * then picks a queued or built-in reply; other paths are play requests for the registered
 * handlers. Deviations leave the reply as it is and gather in problems_ for the test to read.
 * Answer holds mu_ while Api and CheckApi run, so neither may lock it again.
 */
#include "internal/testutil/fake_portal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "internal/testutil/url_escape.h"

namespace luram::testutil {
namespace {

constexpr std::string_view kBoxAgent =
    "Mozilla/5.0 (QtEmbedded; U; Linux; C) AppleWebKit/533.3 (KHTML, like Gecko) MAG200 stbapp ver: 2 "
    "rev: 250 Safari/533.3";
// A request to one of these paths is checked as an API call even when it is not o_.endpoint; Api
// then answers 404.
constexpr std::array<std::string_view, 4> kApiPaths = {"/stalker_portal/server/load.php", "/server/load.php",
                                                       "/portal.php", "/stb/server/load.php"};

// The query's pairs in the order sent.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view target) {
  // "/portal.php?type=stb&token=" gives ("type", "stb") and ("token", ""); a pair without "=" also
  // gets an empty value.
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    out.emplace_back(Unescape(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true));
  }
  return out;
}

// What each action must carry beside type, action and JsHttpRequest; an
// empty expected value accepts any value, checked apart.
struct Expect {
  std::string type;
  std::map<std::string, std::string> params;
};

std::map<std::string, Expect> Table(const PortalOptions& o) {
  std::string mac = o.mac;
  // The metrics value holds the address in upper case with plain colons; CheckApi builds the
  // cookie's form, with %3A, on its own.
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {
      {"handshake", {"stb", {{"token", ""}}}},
      {"get_profile",
       {"stb",
        {{"hd", "1"},
         {"num_banks", "2"},
         {"video_out", "hdmi"},
         {"not_valid_token", "0"},
         {"auth_second_step", "1"},
         {"stb_type", o.stb_type},
         {"metrics", fmt::format(R"({{"mac":"{}","model":"{}","type":"STB"}})", mac, o.stb_type)}}}},
      {"get_modules", {"stb", {}}},
      {"get_events", {"watchdog", {{"cur_play_type", "1"}, {"event_active_id", "0"}, {"init", ""}}}},
      {"create_link", {"itv", {{"cmd", ""}, {"forced_storage", "undefined"}, {"disable_ad", "0"}, {"download", "0"}}}},
      {"log",
       {"stb",
        {{"tmp_type", "1"}, {"content_id", ""}, {"ch_id", ""}, {"real_action", "play"}, {"param", "[object Object]"}}}},
  };
}

}  // namespace

std::string PortalRequest::Bearer() const {
  std::string h = seen.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

FakePortal::FakePortal(PortalOptions o) : o_(std::move(o)) {
  server_ = std::make_unique<HTTPServer>([this](const SeenRequest& r) { return Answer(r); });
}

// Stops the server while the members its handler reaches through this still exist.
FakePortal::~FakePortal() { server_->Stop(); }

// js is pasted in as it stands, so it must be JSON text itself: "true" gives {"js":true}.
Reply FakePortal::JS(const std::string& js) {
  Reply r = TextReply(200, "OK", R"({"js":)" + js + "}");
  r.headers.emplace_back("Content-Type", "text/javascript");
  return r;
}

// Replies queued for an action are used up in order, one per request, ahead of the built-in
// answer. One queued for "handshake" adds nothing to tokens_; QueueToken is the way to hand out a
// chosen token.
void FakePortal::Queue(const std::string& action, Reply r) {
  std::scoped_lock lock(mu_);
  queued_[action].push_back(std::move(r));
}

// json_value goes into the reply unquoted, while text is what the client must send back as its
// bearer. The pair 123 and "123" thus hands out a token as a JSON number.
void FakePortal::QueueToken(const std::string& json_value, const std::string& text) {
  std::scoped_lock lock(mu_);
  queued_tokens_.emplace_back(json_value, text);
}

void FakePortal::Links(std::vector<std::string> cmds) {
  std::scoped_lock lock(mu_);
  links_ = std::move(cmds);
  link_n_ = 0;
}

// The lookup uses the path without its query, so path must not contain one. A second call for the
// same path replaces the handler.
void FakePortal::Play(const std::string& path, Handler h) {
  std::scoped_lock lock(mu_);
  play_[path] = std::move(h);
}

std::vector<PortalRequest> FakePortal::Log() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<std::string> FakePortal::Problems() const {
  std::scoped_lock lock(mu_);
  return problems_;
}

std::vector<std::string> FakePortal::Tokens() const {
  std::scoped_lock lock(mu_);
  return tokens_;
}

// Requests outside the API paths are logged under the action "play".
int FakePortal::Count(const std::string& action) const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.action == action; }));
}

Reply FakePortal::Answer(const SeenRequest& seen) {
  PortalRequest req;
  req.at = std::chrono::steady_clock::now();
  req.seen = seen;
  req.path = seen.target.substr(0, seen.target.find('?'));
  // emplace keeps the first value of a repeated key; CheckApi walks the raw pairs again and
  // reports the repeat.
  for (auto& [k, v] : Pairs(seen.target)) req.query.emplace(k, v);

  std::unique_lock lock(mu_);
  std::vector<std::string> problems;
  bool api = std::find(kApiPaths.begin(), kApiPaths.end(), req.path) != kApiPaths.end();
  Reply reply;
  if (api) {
    reply = Api(req, problems);
  } else {
    req.action = "play";
    for (std::string_view h : {"Cookie", "Referer", "X-User-Agent", "Accept-Language", "Authorization"}) {
      if (seen.HasHeader(h)) problems.push_back(fmt::format("play request carries {}", h));
    }
    if (seen.Header("User-Agent") != kBoxAgent) {
      problems.push_back("play request User-Agent " + seen.Header("User-Agent"));
    }
    auto h = play_.find(req.path);
    reply = h == play_.end() ? TextReply(404, "Not Found", "no such stream") : Reply{};
    if (h != play_.end()) {
      // The handler is copied and runs after the unlock, so it may take its time or call the
      // portal's own methods without blocking on mu_, and Play may replace the entry meanwhile.
      // The problems and the log entry are stored first, because this branch returns without
      // reaching the code below.
      Handler handler = h->second;
      for (const std::string& p : problems) problems_.push_back(seen.target + ": " + p);
      log_.push_back(std::move(req));
      lock.unlock();
      return handler(seen);
    }
  }
  for (const std::string& p : problems) problems_.push_back(seen.target + ": " + p);
  log_.push_back(std::move(req));
  return reply;
}

Reply FakePortal::Api(PortalRequest& req, std::vector<std::string>& problems) {
  // The count test keeps operator[] from adding an empty "action" to a logged request that had
  // none.
  req.action = req.query.count("action") ? req.query["action"] : "";
  // Runs before the endpoint test, so requests to a wrong path are checked too, and before a
  // handshake adds its token, so a request is judged by the tokens handed out earlier.
  CheckApi(req, problems);
  if (req.path != o_.endpoint) return TextReply(404, "Not Found", "<html>not found</html>");
  // Reached only at the right endpoint: a probe of another path uses up no queued reply.
  if (auto q = queued_.find(req.action); q != queued_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (req.action == "handshake") {
    std::string value, text;
    if (!queued_tokens_.empty()) {
      std::tie(value, text) = queued_tokens_.front();
      queued_tokens_.pop_front();
    } else {
      // The number keeps generated tokens distinct: Tq1zK7w first, then Tq2zK7w. Queued tokens
      // advance it as well.
      text = fmt::format("Tq{}zK7w", tokens_.size() + 1);
      value = '"' + text + '"';
    }
    tokens_.push_back(text);
    return JS(fmt::format(R"({{"token":{},"random":"5e1c"}})", value));
  }
  if (req.action == "get_profile") {
    // A portal of Latin-1 names: the byte 0xE9 is not UTF-8.
    std::string js = "{\"id\":7,\"name\":\"Caf\xe9\"";
    // Both options are pasted as JSON text, so a string value needs its own quotes; an empty
    // option leaves the key out.
    if (!o_.profile_status.empty()) js += ",\"status\":" + o_.profile_status;
    if (!o_.watchdog_timeout.empty()) js += ",\"watchdog_timeout\":" + o_.watchdog_timeout;
    return JS(js + "}");
  }
  if (req.action == "get_modules") return JS(R"({"all_modules":["tv","epg"]})");
  if (req.action == "get_events") return JS(R"({"data":{"event":""}})");
  if (req.action == "log") return JS("true");
  if (req.action == "create_link") {
    // The last link repeats once the list is used up: with two links, the requests get entries 0,
    // 1, 1 and so on.
    std::string cmd = links_.empty() ? "ffmpeg " + URL("/play/1.ts") : links_[std::min(link_n_++, links_.size() - 1)];
    std::string escaped;
    for (char c : cmd) {
      // Only quotes and backslashes are escaped, so a cmd must hold no control characters if the
      // reply is to be valid JSON.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return JS(fmt::format(R"({{"id":"42","cmd":"{}"}})", escaped));
  }
  return TextReply(404, "Not Found", "unknown action");
}

void FakePortal::CheckApi(const PortalRequest& req, std::vector<std::string>& problems) const {
  const SeenRequest& seen = req.seen;
  if (seen.method != "GET") problems.push_back("method " + seen.method);
  auto pairs = Pairs(seen.target);
  for (size_t i = 1; i < pairs.size(); ++i) {
    // The strict comparison reports repeated keys too. Capitals sort first in byte order, so
    // JsHttpRequest must come before action.
    if (!(pairs[i - 1].first < pairs[i].first)) problems.push_back("query keys not in byte order");
  }
  auto table = Table(o_);
  auto expect = table.find(req.action);
  // An unknown action skips only the table checks; its headers and token are still checked below.
  if (expect == table.end()) {
    problems.push_back("unknown action " + req.action);
  } else {
    std::set<std::string> want{"type", "action", "JsHttpRequest"};
    for (const auto& [k, v] : expect->second.params) want.insert(k);
    std::set<std::string> got;
    for (const auto& [k, v] : req.query) got.insert(k);
    // Comparing whole sets catches missing and extra keys alike: get_modules may carry the three
    // common keys and nothing more.
    if (got != want) problems.push_back("query keys differ from the table");
    auto value = [&](const std::string& k) {
      auto it = req.query.find(k);
      // The marker makes an absent key differ from an empty one. The emptiness tests below pass
      // over it, as the set comparison has already reported the absence.
      return it == req.query.end() ? std::string("<none>") : it->second;
    };
    if (value("type") != expect->second.type) problems.push_back("type " + value("type"));
    if (value("JsHttpRequest") != "1-xml") problems.push_back("JsHttpRequest " + value("JsHttpRequest"));
    for (const auto& [k, v] : expect->second.params) {
      if (!v.empty() && value(k) != v) problems.push_back(fmt::format("{}={} (want {})", k, value(k), v));
    }
    // These three tests cover parameters whose table value is empty and so was skipped above.
    if (req.action == "get_events" && value("init") != "0" && value("init") != "1") problems.push_back("init");
    if (req.action == "create_link" && value("cmd").empty()) problems.push_back("create_link without cmd");
    if (req.action == "log" && (value("content_id").empty() || value("content_id") != value("ch_id"))) {
      problems.push_back("log ids");
    }
  }

  // The cookie needs the address in upper case with its colons escaped: 00:1a becomes 00%3A1A.
  std::string mac;
  for (char c : o_.mac) {
    if (c == ':') {
      mac += "%3A";
    } else {
      mac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  std::string referer = URL(o_.referer_path);
  const std::pair<std::string_view, std::string> headers[] = {
      {"User-Agent", std::string(kBoxAgent)},
      {"X-User-Agent", "Model: MAG250; Link: Ethernet"},
      {"Accept-Language", "en-GB,en;q=0.9"},
      {"Cookie", fmt::format("mac={}; stb_lang=en; timezone={};", mac, o_.timezone)},
      {"Referer", referer},
      {"Accept", "*/*"},
  };
  for (const auto& [name, want] : headers) {
    if (seen.Header(name) != want) problems.push_back(fmt::format("{}: {}", name, seen.Header(name)));
  }
  bool has_auth = seen.HasHeader("Authorization");
  // After a second handshake, get_events may still carry Tq1zK7w, while get_profile with it is
  // reported because only tokens_.back() will do.
  if (req.action == "handshake") {
    if (has_auth) problems.push_back("handshake with a bearer");
  } else if (req.action == "get_events") {
    // A ping may leave just before a handshake's new token is back.
    if (std::find(tokens_.begin(), tokens_.end(), req.Bearer()) == tokens_.end()) {
      problems.push_back("ping without a token handed out");
    }
  } else if (tokens_.empty() || seen.Header("Authorization") != "Bearer " + tokens_.back()) {
    problems.push_back(fmt::format("{} without the latest token", req.action));
  }
}

}  // namespace luram::testutil
