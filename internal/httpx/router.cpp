/*
 * Matches request paths against patterns that are parsed once, at registration, into typed
 * segments. Handle passes a pattern to Add, which checks it completely before storing it, so a
 * refused pattern leaves the table as it was. Serve splits the path the same way, tries each
 * route, keeps the most specific match with its path values, and calls that handler or answers 404
 * or 405. Serve only reads the table, so registration has to be finished before requests run.
 */
#include "internal/httpx/router.h"

#include <algorithm>
#include <set>
#include <string>

namespace luram::httpx {

namespace {

// Compare orders routes by these values, so their numeric order matters.
enum class Kind { kRest = 0, kWild = 1, kLit = 2 };  // more specific is higher

struct Seg {
  Kind kind;
  std::string text;  // the literal, or the wildcard's name ("" for a bare prefix)
};

// Keeps empty segments: "/a/b/" gives "a", "b" and "", and "/" gives one "". The path must not be
// empty, and the views point into it, so it must outlive the result.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // paths are cleaned: they begin with "/"
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;  // "" for any
  std::vector<Seg> segs;
  Handler handler;

  // Fills the path values into r when it matches.
  bool Match(const std::vector<std::string_view>& parts, std::string_view path,
             std::vector<std::pair<std::string, std::string>>* values) const {
    values->clear();
    // For "/web/app/main.js", pos is 1 at "web" and 5 at "app", so a rest wildcard in second place
    // takes "app/main.js".
    size_t pos = 1;  // offset into path of parts[i]
    for (size_t i = 0; i < segs.size(); ++i) {
      const Seg& s = segs[i];
      if (s.kind == Kind::kRest) {
        // The rest may be empty but its slash must be there: "/web/{rel...}" matches "/web/" but
        // not "/web".
        if (i >= parts.size()) return false;
        if (!s.text.empty()) values->emplace_back(s.text, std::string(path.substr(std::min(pos, path.size()))));
        return true;
      }
      if (i >= parts.size()) return false;
      if (s.kind == Kind::kLit) {
        if (parts[i] != s.text) return false;
      } else {
        // A wildcard needs text, so "/v1/recordings/" does not match "/v1/recordings/{id}".
        if (parts[i].empty()) return false;
        values->emplace_back(s.text, std::string(parts[i]));
      }
      pos += parts[i].size() + 1;
    }
    // Paths too short have failed in the loop; this refuses those with segments left over.
    return parts.size() == segs.size();
  }

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Negative when a is more specific than b.
  static int Compare(const Route& a, const Route& b, std::string_view m) {
    // The first segment that differs in kind decides, so a literal beats a wildcard there whatever
    // follows. Both routes must already match the same path; the literals therefore need no
    // comparison.
    size_t n = std::min(a.segs.size(), b.segs.size());
    for (size_t i = 0; i < n; ++i) {
      if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind > b.segs[i].kind ? -1 : 1;
    }
    if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size() ? -1 : 1;
    // For a HEAD request a HEAD route ranks 2, a GET route 1 and a route for any method 0.
    auto rank = [&](const Route& r) { return r.method == m ? 2 : r.method.empty() ? 0 : 1; };
    return rank(b) - rank(a);
  }
};

// These are defined here because destroying the unique_ptr elements needs the complete Route,
// which the header only declares.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Error Router::Handle(std::string_view pattern, Handler h) {
  base::Error err = Add(pattern, std::move(h));
  if (err && !err_) err_ = err;
  return err;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

base::Error Router::Add(std::string_view pattern, Handler h) {
  auto bad = [&](std::string_view why) { return base::Errorf("route pattern {:?}: {}", std::string(pattern), why); };
  auto route = std::make_unique<Route>();
  std::string_view p = pattern;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    route->method = std::string(p.substr(0, sp));
    p.remove_prefix(sp + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    // Reached by a pattern that begins with a space.
    if (route->method.empty()) return bad("empty method");
  }
  if (p.empty() || p[0] != '/') return bad("path must begin with /");
  auto parts = SplitPath(p);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    if (s.starts_with('{')) {
      if (!s.ends_with('}')) return bad("unclosed wildcard");
      // The length is at least 2 here, since a lone "{" does not end with "}". "{}" gives an empty
      // name, which ValidName refuses.
      std::string_view name = s.substr(1, s.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} only at the end");
        // "/a/{$}" is the exact path "/a/": the segment before it is the
        // empty one that the trailing slash gives.
        route->segs.push_back({Kind::kLit, ""});
        break;
      }
      bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (!ValidName(name)) return bad("bad wildcard name");
      if (rest && !last) return bad("{name...} only at the end");
      for (const auto& seg : route->segs) {
        if (seg.kind != Kind::kLit && seg.text == name) return bad("duplicate wildcard name");
      }
      route->segs.push_back({rest ? Kind::kRest : Kind::kWild, std::string(name)});
    } else if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos) {
      return bad("a wildcard must be a whole segment");
    } else if (last && s.empty()) {
      // A trailing slash: everything below it.
      route->segs.push_back({Kind::kRest, ""});
    } else {
      route->segs.push_back({Kind::kLit, std::string(s)});
    }
  }
  // Two patterns conflict when method, segment kinds and literals agree. Wildcard names do not
  // count, so "GET /a/{id}" and "GET /a/{other}" conflict, and so do "GET /web/" and "GET
  // /web/{rel...}".
  for (const auto& r : routes_) {
    if (r->method != route->method || r->segs.size() != route->segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r->segs.size() && same; ++i) {
      same = r->segs[i].kind == route->segs[i].kind &&
             (r->segs[i].kind != Kind::kLit || r->segs[i].text == route->segs[i].text);
    }
    if (same) return bad("conflicts with an earlier pattern");
  }
  route->pattern = std::string(pattern);
  route->handler = std::move(h);
  routes_.push_back(std::move(route));
  return {};
}

void Router::Serve(ResponseWriter& w, ServerRequest& r) const {
  auto parts = SplitPath(r.path());
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  // A set, so that the Allow header lists each method once and in sorted order.
  std::set<std::string> allowed;
  bool any_method = false;
  for (const auto& route : routes_) {
    if (!route->Match(parts, r.path(), &values)) continue;
    if (!route->MethodMatches(r.method())) {
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (route->method.empty()) any_method = true;
    // Match overwrites values for every route tried, so the winner's are copied aside.
    if (!best || Route::Compare(*route, *best, r.method()) < 0) {
      best = route.get();
      best_values = values;
    }
  }
  if (!best) {
    if (allowed.empty() || any_method) {
      NotFound(w);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    // Set before PlainError, which sends the response.
    w.header().Set("Allow", allow);
    PlainError(w, 405, "Method Not Allowed");
    return;
  }
  // The handler reads its wildcards from the request, so they are stored before it is called.
  for (auto& [k, v] : best_values) r.SetPathValue(std::move(k), std::move(v));
  best->handler(w, r);
}

Handler Router::AsHandler() const {
  // The handler keeps this router's address; moving the router afterwards would leave it with the
  // emptied object.
  return [this](ResponseWriter& w, ServerRequest& r) { Serve(w, r); };
}

}  // namespace luram::httpx
