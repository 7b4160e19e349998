/*
 * Sends one HTTPS request to the server on this computer and returns the answer or the error in a
 * plain struct. AdminCall gets its client and key from NewAdminClient, while PublicGet loads just
 * the certificate and sends no key. Both connect through PinnedClient, so they share the address,
 * the verified name and the trusted certificate. Each then sends under a deadline, reads the body,
 * takes the status, closes the response and cancels the context.
 */
#include "cmd/luram-server/admin_client.h"

#include <fmt/format.h>

#include "internal/app/admin_key.h"
#include "internal/base/context.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"
#include "internal/security/identity.h"

namespace luram::cli {
namespace {

// A key file is one short line; anything far larger is not one.
constexpr size_t kMaxKeyFile = 64 * 1024;

}  // namespace

std::shared_ptr<httpx::Client> PinnedClient(const std::string& ca_pem, int port);

base::Result<AdminClient> NewAdminClient(const std::string& data_dir, int port) {
  std::string path = platform::JoinPath('/', {data_dir, app::kAdminKeyFile});
  auto key = base::ReadWholeFile(path, kMaxKeyFile);
  if (!key) {
    const base::Error& cause = key.error();
    return base::Fail(base::WrapMsg(
        cause, fmt::format("cannot read {} (run as the service user / with sudo): {}", path, cause.Message())));
  }
  // The key is never sent before the certificate it will be checked
  // against is in hand.
  auto pool = security::LoadCertPool(data_dir);
  if (!pool) return base::Fail(pool.error());

  // Trimmed because a line break at the end of the key file would otherwise become part of the
  // X-Luram-Admin header.
  return AdminClient{PinnedClient(pool->pem, port), std::string(base::TrimSpace(*key))};
}

std::shared_ptr<httpx::Client> PinnedClient(const std::string& ca_pem, int port) {
  httpx::ClientOptions o;
  o.ca_pem = ca_pem;
  o.tls12_minimum = true;
  // "localhost" is the name verified and sent, 127.0.0.1 the only address
  // dialled: no lookup, and never ::1, where another program may listen.
  o.resolve = {fmt::format("localhost:{}:127.0.0.1", port)};
  // A proxy named in the environment would take this loopback request elsewhere, and a followed
  // redirect could carry the key header to another address; both are off.
  o.force_ipv4 = true;
  o.use_env_proxy = false;
  o.max_redirects = 0;
  o.max_idle_connections = 1;
  return httpx::Client::New(std::move(o));
}

AdminReply AdminCall(const std::string& data_dir, int port, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body_json, const AdminLimits& limits) {
  auto client = NewAdminClient(data_dir, port);
  if (!client) return {"", client.error()};

  httpx::Request req;
  req.method = std::string(method);
  req.url = fmt::format("https://localhost:{}{}", port, path);
  req.headers.Set("Host", "localhost");
  req.headers.Set("X-Luram-Admin", client->key);
  req.headers.Set("Content-Type", "application/json");
  if (body_json) req.body = *body_json;

  // Used for a failed send and for a failed body read, so a connection lost halfway also reads as
  // not reachable. A TLS failure whose text lacks the word "certificate" gets the general message
  // too.
  auto unreachable = [port, &data_dir](const base::Error& cause) {
    // The pin refused the certificate: something answers on the port, but
    // not the server of this data folder.
    if (const auto* t = base::As<httpx::TransportError>(cause);
        t && t->kind == httpx::FailureKind::kTLS && t->text.find("certificate") != std::string::npos) {
      return base::WrapMsg(cause, fmt::format("the server on port {} is not the one of the data folder {} (its "
                                              "certificate is not that folder's cert.pem): give the --data of the "
                                              "server on that port, or the --port of this folder's server",
                                              port, data_dir));
    }
    return base::WrapMsg(cause, fmt::format("server not reachable on port {}: {}", port, cause.Message()));
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.timeout);
  auto resp = client->http->Do(ctx, req);
  if (!resp) {
    cancel();
    return {"", unreachable(resp.error())};
  }
  // The context is cancelled after this read, not before, because its deadline covers the reply
  // body as well.
  auto body = (*resp)->ReadAll(limits.max_reply);
  int status = (*resp)->status();
  (*resp)->Close();
  cancel();
  if (!body) return {"", unreachable(body.error())};
  // Any status but 200 is an error, even 204. A 403 with the body "denied\n" returns that body
  // untouched and the error "HTTP 403: denied".
  if (status != 200) {
    return {*body, base::Errorf("HTTP {}: {}", status, base::TrimSpace(*body))};
  }
  return {std::move(*body), {}};
}

// Unlike in AdminCall, a 404 is no error here: it returns with its body and an empty err, for the
// caller to judge. Status 0 means that no complete answer came.
PublicReply PublicGet(const std::string& data_dir, int port, std::string_view path, const AdminLimits& limits) {
  auto pool = security::LoadCertPool(data_dir);
  if (!pool) return {0, "", pool.error()};
  auto client = PinnedClient(pool->pem, port);
  httpx::Request req;
  req.method = "GET";
  req.url = fmt::format("https://localhost:{}{}", port, path);
  req.headers.Set("Host", "localhost");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.timeout);
  auto resp = client->Do(ctx, req);
  if (!resp) {
    cancel();
    return {0, "", resp.error()};
  }
  auto body = (*resp)->ReadAll(limits.max_reply);
  int status = (*resp)->status();
  (*resp)->Close();
  cancel();
  if (!body) return {0, "", body.error()};
  return {status, std::move(*body), {}};
}

}  // namespace luram::cli
