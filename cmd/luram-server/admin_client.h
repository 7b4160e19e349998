// The local administrator client: how the console commands and the tray
// reach the server running on this computer. HTTPS to 127.0.0.1 under the
// name "localhost", trusting nothing but the server's own certificate
// (cert.pem of the data directory), authenticated by the content of the
// administrator key file (admin.key). The key is only ever sent over a
// connection whose certificate was verified against that pin.
//
// Thread-safety: the functions keep no state; each call makes its own
// client, so calls may run from several tasks at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"

namespace luram::cli {

// The limits of one exchange; tests shrink them.
struct AdminLimits {
  // Covers the whole exchange: connection, TLS, request and reply body.
  base::Duration timeout = std::chrono::seconds(10);
  // Bytes of the reply kept; the rest is dropped without error.
  size_t max_reply = size_t{1} << 20;
};

struct AdminClient {
  std::shared_ptr<httpx::Client> http;
  std::string key;  // trimmed
};

// The client for the server on port, with the key. Fails with "cannot read
// <path> (run as the service user / with sudo): <cause>" when the key file
// cannot be read (the cause's system error stays findable with
// base::As<base::SysError>), and with LoadCertPool's error when the pinned
// certificate cannot be loaded.
base::Result<AdminClient> NewAdminClient(const std::string& data_dir, int port);

struct AdminReply {
  std::string body;  // at most max_reply bytes; also set on an error status
  base::Error err;
};

// method on path (for example "/v1/admin/status") of the server on port,
// with body_json as the body when given. A transport failure gives "server
// not reachable on port <port>: <cause>", a server whose certificate is not
// the pinned one "the server on port <port> is not the one of the data
// folder <data_dir> ..."; a status other than 200 the body and "HTTP
// <status>: <body trimmed>".
AdminReply AdminCall(const std::string& data_dir, int port, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body_json = std::nullopt,
                     const AdminLimits& limits = AdminLimits());

struct PublicReply {
  int status = 0;
  std::string body;  // at most max_reply bytes
  base::Error err;   // the certificate could not be loaded, or no answer came
};

// GET of a public route (no administrator key) of the server on port, over
// the same pinned connection as AdminCall.
PublicReply PublicGet(const std::string& data_dir, int port, std::string_view path,
                      const AdminLimits& limits = AdminLimits());

}  // namespace luram::cli
