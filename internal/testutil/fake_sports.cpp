/*
 * Serves team and league events from JSON texts that the test sets. Answer tests a request in a
 * fixed order, and the first match decides: method, bearer token, path, scripted failure, scripted
 * body, then the stored events. The setters and Answer share mu_, so a change holds from the next
 * request answered. SportsEventJSON and SportsTimestamp help a test write those texts.
 */
#include "internal/testutil/fake_sports.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/testutil/url_escape.h"

namespace luram::testutil {

namespace {

// The id between prefix and suffix of target, decoded; nullopt when target
// is not of that shape or the id holds a raw "/".
std::optional<std::string> IdIn(std::string_view target, std::string_view prefix, std::string_view suffix) {
  // The size check stops prefix and suffix from sharing characters: "/team/next" starts with
  // "/team/" and ends with "/next", yet has 10 characters where the two need 11.
  if (!target.starts_with(prefix) || !target.ends_with(suffix) || target.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  // Checked before decoding, so an escaped slash is allowed: "a%2Fb" becomes the id "a/b". An
  // empty id, as in "/team//next", is a match too.
  if (id.find('/') != std::string_view::npos || id.find('?') != std::string_view::npos) return std::nullopt;
  return Unescape(id, false);
}

}  // namespace

// server_ is declared last and so is built last: the state that Answer reads is ready before a
// request can come in.
FakeSports::FakeSports(std::string token)
    : token_(std::move(token)), server_([this](const SeenRequest& r) { return Answer(r); }) {}

std::string FakeSports::Base() const {
  std::string url = server_.URL("/");
  url.pop_back();
  return url;
}

void FakeSports::SetTeam(const std::string& id, std::string events_json) {
  std::scoped_lock lock(mu_);
  teams_[id] = std::move(events_json);
}

void FakeSports::SetLeague(const std::string& id, std::string events_json) {
  std::scoped_lock lock(mu_);
  leagues_[id] = std::move(events_json);
}

void FakeSports::Fail(Path path, bool fail) {
  std::scoped_lock lock(mu_);
  (path == Path::kTeam ? fail_team_ : fail_league_) = fail;
}

void FakeSports::SetBody(std::optional<std::string> body) {
  std::scoped_lock lock(mu_);
  body_ = std::move(body);
}

void FakeSports::SetDelay(base::Duration delay) {
  std::scoped_lock lock(mu_);
  delay_ = delay;
}

std::vector<std::string> FakeSports::RequestLines() const {
  std::vector<std::string> out;
  for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target + " " + r.version);
  return out;
}

Reply FakeSports::Answer(const SeenRequest& r) {
  std::scoped_lock lock(mu_);
  Reply reply;
  reply.delay = delay_;
  reply.headers.emplace_back("Content-Type", "application/json");
  if (r.method != "GET") {
    reply.status = 405;
    reply.reason = "Method Not Allowed";
    return reply;
  }
  if (r.Header("Authorization") != "Bearer " + token_) {
    reply.status = 401;
    reply.reason = "Unauthorized";
    reply.body = R"({"error":"unauthorized"})";
    return reply;
  }
  const std::map<std::string, std::string>* table = nullptr;
  std::optional<std::string> id;
  bool fail = false;
  if ((id = IdIn(r.target, "/team/", "/next"))) {
    table = &teams_;
    fail = fail_team_;
  } else if ((id = IdIn(r.target, "/league/", "/events?dir=next"))) {
    // The query is part of the suffix IdIn compared, so a league request without exactly
    // "?dir=next" ends in the 404 below.
    table = &leagues_;
    fail = fail_league_;
  } else {
    reply.status = 404;
    reply.reason = "Not Found";
    reply.body = R"({"error":"not found"})";
    return reply;
  }
  // Tested before body_, so a failing path answers 500 even while SetBody is in force.
  if (fail) {
    reply.status = 500;
    reply.reason = "Internal Server Error";
    reply.body = R"({"error":"internal"})";
    return reply;
  }
  if (body_) {
    reply.body = *body_;
    return reply;
  }
  auto it = table->find(*id);
  // The text goes in unparsed, so "[]" gives {"events":[]} and malformed JSON reaches the client
  // as set.
  reply.body = std::string(R"({"events":)") + (it == table->end() ? "null" : it->second) + "}";
  return reply;
}

std::string SportsEventJSON(const SportsEventFields& f) {
  // Written by hand so that bytes of invalid UTF-8 reach the client as the
  // test wrote them.
  auto quote = [](const std::string& v) {
    std::string out = "\"";
    for (unsigned char c : v) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  std::string out;
  auto put = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    // out is empty only before the first field, which therefore opens the object; later ones add a
    // comma.
    out += out.empty() ? "{" : ",";
    out += fmt::format("\"{}\":{}", key, quote(v));
  };
  put("idEvent", f.id);
  put("strEvent", f.name);
  put("strSport", f.sport);
  put("idLeague", f.league_id);
  put("strLeague", f.league);
  put("strHomeTeam", f.home);
  put("strAwayTeam", f.away);
  put("idHomeTeam", f.home_id);
  put("idAwayTeam", f.away_id);
  put("strTimestamp", f.timestamp);
  put("dateEvent", f.date);
  put("strTime", f.time);
  put("strStatus", f.status);
  put("strPostponed", f.postponed);
  return out.empty() ? "{}" : out + "}";
}

// Works in UTC whatever the local time zone: 1700000000 gives "2023-11-14T22:13:20Z".
std::string SportsTimestamp(int64_t unix) {
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace luram::testutil
