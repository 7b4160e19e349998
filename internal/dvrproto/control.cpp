/*
 * Turns control messages into compact JSON text and back, without letting a JSON exception out for
 * bad input. Encoding inserts members one by one into an ordered object, so the output order is
 * fixed by the order of the statements. Decoding parses first, checks for an object, then fills a
 * default message through two typed readers that leave the target alone when a member is absent.
 * The first failure ends the read and no partly filled message is returned.
 */
#include "internal/dvrproto/control.h"

#include <nlohmann/json.hpp>

namespace luram::dvrproto {
namespace {

using OJ = nlohmann::ordered_json;

void PutText(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A member of the expected type, or absent (a null counts as absent).
base::Error TakeText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("control: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

base::Error TakeInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the integer
  // test and would wrap to a negative number in the conversion below. The range check refuses it;
  // 1.5 already fails as a float.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return base::Errorf("control: {} is not an integer", key);
  }
  out = it->get<int64_t>();
  return {};
}

}  // namespace

std::string EncodeControl(const Control& c) {
  // The ordered type keeps insertion order; the plain json type would sort the keys by name.
  OJ j;
  j["t"] = c.t;
  PutText(j, "nonce", c.nonce);
  if (c.v != 0) j["v"] = c.v;
  PutText(j, "cert", c.cert);
  PutText(j, "sig", c.sig);
  PutText(j, "version", c.version);
  PutText(j, "id", c.id);
  PutText(j, "ip", c.ip);
  PutText(j, "code", c.code);
  PutText(j, "message", c.message);
  if (c.limits) {
    j["limits"] = OJ{{"maxStreamsPerRoom", c.limits->max_streams_per_room},
                     {"maxFrameBytes", c.limits->max_frame_bytes},
                     {"idleSeconds", c.limits->idle_seconds}};
  }
  // The default error handler throws on invalid UTF-8, so the replacing one is named here.
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

base::Result<Control> DecodeControl(std::string_view json) {
  // The false argument turns parse exceptions off; malformed text gives a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Errorf("control: not JSON"));
  if (!j.is_object()) return base::Fail(base::Errorf("control: not a JSON object"));
  Control c;
  base::Error err;
  for (auto [key, out] : {std::pair{"t", &c.t},
                          {"nonce", &c.nonce},
                          {"cert", &c.cert},
                          {"sig", &c.sig},
                          {"version", &c.version},
                          {"id", &c.id},
                          {"ip", &c.ip},
                          {"code", &c.code},
                          {"message", &c.message}}) {
    // Once err is set the remaining reads are skipped, so the first bad member in list order is
    // the one reported.
    if (!err) err = TakeText(j, key, *out);
  }
  if (!err) err = TakeInt(j, "v", c.v);
  if (err) return base::Fail(err);
  if (auto it = j.find("limits"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::Errorf("control: limits is not an object"));
    // Members missing from the object stay 0, so {"idleSeconds":600} gives 0, 0, 600.
    Limits l;
    if (!err) err = TakeInt(*it, "maxStreamsPerRoom", l.max_streams_per_room);
    if (!err) err = TakeInt(*it, "maxFrameBytes", l.max_frame_bytes);
    if (!err) err = TakeInt(*it, "idleSeconds", l.idle_seconds);
    if (err) return base::Fail(err);
    c.limits = l;
  }
  return c;
}

}  // namespace luram::dvrproto
