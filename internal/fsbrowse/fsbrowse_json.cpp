/*
 * Writes the browser's records as JSON through overloads that nlohmann finds by argument-dependent
 * lookup, so converting a Listing also converts its crumbs, entries and recording totals. Keys
 * keep the order of assignment because the object type is the ordered one.
 */
#include "internal/fsbrowse/fsbrowse_json.h"

namespace luram::fsbrowse {

using OJ = nlohmann::ordered_json;

void to_json(OJ& j, const Root& r) {
  j = OJ::object();
  j["name"] = r.name;
  j["path"] = r.path;
  j["kind"] = r.kind;
  j["freeBytes"] = r.free_bytes;
  j["totalBytes"] = r.total_bytes;
  j["writable"] = r.writable;
  j["available"] = r.available;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.current) j["current"] = true;
}

void to_json(OJ& j, const Crumb& c) { j = OJ{{"name", c.name}, {"path", c.path}}; }

void to_json(OJ& j, const Entry& e) { j = OJ{{"name", e.name}, {"path", e.path}, {"writable", e.writable}}; }

void to_json(OJ& j, const TSSummary& s) { j = OJ{{"files", s.files}, {"bytes", s.bytes}, {"folders", s.folders}}; }

void to_json(OJ& j, const Listing& l) {
  j = OJ::object();
  j["path"] = l.path;
  j["name"] = l.name;
  if (!l.parent.empty()) j["parent"] = l.parent;
  // Starting from an empty array makes an empty vector come out as []; with the loop alone the key
  // would be absent.
  j["breadcrumb"] = OJ::array();
  for (const Crumb& c : l.breadcrumb) j["breadcrumb"].push_back(c);
  j["writable"] = l.writable;
  j["current"] = l.current;
  j["freeBytes"] = l.free_bytes;
  j["totalBytes"] = l.total_bytes;
  j["dirs"] = OJ::array();
  for (const Entry& e : l.dirs) j["dirs"].push_back(e);
  j["truncated"] = l.truncated;
  j["recordings"] = l.recordings;
}

}  // namespace luram::fsbrowse
