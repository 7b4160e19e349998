#include "internal/app/api_json.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/epg/reader.h"
#include "internal/logx/logx.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

std::string Dump(const OJ& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Error InvalidGzip() { return APIErr(400, "bad_request", "invalid gzip body"); }

// Inflates a gzip body, keeping at most cap bytes of its output. A body
// whose header does not read fails; damage after the header only ends the
// output, which then fails as JSON if the value is not whole by then.
base::Result<std::string> Gunzip(std::string in, size_t cap) {
  epg::StringReader body(std::move(in));
  auto gz = epg::GzipReader::Open(&body);
  if (!gz) return base::Fail(InvalidGzip());
  epg::LimitReader bounded(gz->get(), cap);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = bounded.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

void WriteJSON(httpx::ResponseWriter& w, int status, const OJ& value) { WriteEncodedJSON(w, status, Dump(value)); }

void WriteEncodedJSON(httpx::ResponseWriter& w, int status, std::string text) {
  text += '\n';
  WriteEncodedJSONLine(w, status, text);
}

void WriteEncodedJSONLine(httpx::ResponseWriter& w, int status, std::string_view line) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(line);
}

OJ ErrorJSON(const APIError& e) {
  OJ j;
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

APIError ReplyError(const base::Error& err) {
  if (const APIError* e = base::As<APIError>(err)) return *e;
  if (base::Is(err, store::ErrNotFound())) return {404, "not_found", "not found"};
  return {500, "internal", "internal error"};
}

namespace {

// The first cause of a 500 of the request this task answers, kept until
// the request's own line is logged; a handler answers on its request's
// task.
struct InternalCause {
  std::string text;
  bool set = false;
};
thread_local InternalCause* current_cause = nullptr;

// The answer says only "internal error": the log is where its owner finds
// why, once per request.
void NoteInternal(const base::Error& cause) {
  if (current_cause) {
    if (!current_cause->set) *current_cause = {cause ? cause.Message() : "no cause given", true};
    return;
  }
  static const logx::Logger log = logx::Tagged("http");
  log("internal error: {}", cause ? cause.Message() : "no cause given");
}

}  // namespace

void WriteErr(httpx::ResponseWriter& w, const base::Error& err) {
  APIError e = ReplyError(err);
  if (e.status >= 500) NoteInternal(err);
  WriteJSON(w, e.status, ErrorJSON(e));
}

void WriteInternal(httpx::ResponseWriter& w, const base::Error& cause) {
  NoteInternal(cause);
  WriteJSON(w, 500, ErrorJSON({500, "internal", "internal error"}));
}

httpx::Handler LogInternalCauses(httpx::Handler h) {
  return [h = std::move(h), log = logx::Tagged("http")](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    InternalCause cause;
    InternalCause* outer = std::exchange(current_cause, &cause);
    h(w, r);
    current_cause = outer;
    if (!cause.set) return;
    // A stranger's path is cut: the line is for the cause.
    std::string_view path = r.path();
    log("{} {} failed: {}", r.method(), path.substr(0, 256), cause.text);
  };
}

base::Error BodyCutError(const base::Error& read_err) {
  if (base::Is(read_err, httpx::ErrBodyTooSlow())) return APIErr(408, "request_timeout", "request body too slow");
  if (base::Is(read_err, httpx::ErrBodyCut())) return APIErr(400, "bad_request", "request body cut short");
  return {};
}

base::Result<nlohmann::json> ReadJSONValue(httpx::ServerRequest& r, int64_t limit) {
  if (limit < 0) limit = 0;
  r.LimitBody(limit);
  auto body = r.ReadAllBody(limit);
  if (!body) {
    if (auto cut = BodyCutError(body.error())) return base::Fail(cut);
    return base::Fail(InvalidJSONBody());
  }
  std::string text = std::move(*body);
  if (httpx::EqualFold(r.headers().Get("Content-Encoding"), "gzip")) {
    auto inflated = Gunzip(std::move(text), static_cast<size_t>(limit) * 8);
    if (!inflated) return base::Fail(inflated.error());
    text = std::move(*inflated);
  }
  // One JSON value; what follows it is not looked at.
  std::istringstream in(text);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return base::Fail(InvalidJSONBody());
  }
  return j;
}

Answer ErrBody(const base::Error& err) {
  if (const APIError* e = base::As<APIError>(err); e && e->status < 500) return {e->status, ErrorJSON(*e)};
  NoteInternal(err);
  if (const APIError* e = base::As<APIError>(err)) return {e->status, ErrorJSON(*e)};
  return {500, ErrorJSON({500, "internal", "internal error"})};
}

void Idempotent(APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r, std::string_view kind,
                const std::function<Answer()>& op) {
  std::string key(r.headers().Get("Idempotency-Key"));
  size_t a = key.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) {
    WriteJSON(w, 400, ErrorJSON({400, "bad_request", "Idempotency-Key header is required"}));
    return;
  }
  key = key.substr(a, key.find_last_not_of(" \t\r\n\v\f") - a + 1);
  // Keys are kept for a week: one past any client's use (a UUID has 36
  // characters) is refused before the log is touched.
  if (key.size() > kMaxIdempotencyKey) {
    WriteJSON(
        w, 400,
        ErrorJSON({400, "bad_request", fmt::format("Idempotency-Key is longer than {} bytes", kMaxIdempotencyKey)}));
    return;
  }
  const store::Device* device = DeviceOf(r);
  std::string device_id = device ? device->id : "";
  std::string id = CommandID(device_id, key);

  if (auto stored = host.Devices().LookupCommand(r.context(), id, device_id)) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.header().Set("Idempotent-Replay", "true");
    w.WriteHeader(stored->status);
    (void)w.Write(stored->body);
    return;
  }
  // Any lookup failure counts as not found: the command runs.
  auto [status, value] = op();
  std::string body;
  try {
    body = Dump(value);
  } catch (const nlohmann::json::exception&) {
    body.clear();
  }
  if (status < 500) {
    (void)host.Devices().SaveCommand(r.context(), id, device_id, kind, status, body);
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body + "\n");
}

}  // namespace luram::app
