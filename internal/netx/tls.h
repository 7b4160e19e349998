// TLS over any Conn: OpenSSL driven through memory BIOs, so the same code
// serves the API port, relayed streams and the admin client, whatever
// carries the bytes. A lock is held only around OpenSSL calls, never across
// the inner connection's I/O, so one task can block reading while another
// writes.
//
// Thread-safety: a TLSContext is immutable and shared by every connection
// made with it. A TLSConn follows Conn's contract: one reader and one writer
// at once, Close and deadlines from any task. Handshake may be called by
// either of them or happens on the first Read or Write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/conn.h"

namespace luram::netx {

enum class TLSVersion { k1_0, k1_1, k1_2, k1_3 };

// "TLSv1.2" as OpenSSL names it.
const char* TLSVersionName(TLSVersion v);

// The server side, in our own terms so that the identity can hand it over
// without OpenSSL types.
struct TLSServerConfig {
  std::string cert_pem;  // the leaf first, then any chain
  std::string key_pem;   // PKCS#8 or SEC 1 (EC), or PKCS#1 (RSA)
  TLSVersion min_version = TLSVersion::k1_2;
  // Offered application protocols, most wanted first; empty = no ALPN.
  std::vector<std::string> alpn;
};

struct TLSClientConfig {
  // Sent as SNI and checked against the certificate (DNS name or IP).
  std::string server_name;
  // PEM certificates trusted instead of the system's roots; empty = the
  // system's.
  std::string ca_pem;
  // A client certificate, when the peer asks for one.
  std::string cert_pem;
  std::string key_pem;
  TLSVersion min_version = TLSVersion::k1_2;
  std::vector<std::string> alpn;
};

// The prepared configuration (OpenSSL's SSL_CTX, kept out of this header).
class TLSContext;

// Checks and loads the certificate and key; fails when they do not parse or
// do not belong together.
base::Result<std::shared_ptr<const TLSContext>> NewServerTLS(const TLSServerConfig& config);
base::Result<std::shared_ptr<const TLSContext>> NewClientTLS(const TLSClientConfig& config);

class TLSConn : public Conn {
 public:
  // Runs the handshake once; later calls give its result. ctx's end closes
  // the connection; the inner connection's deadlines also apply.
  virtual base::Error Handshake(const base::Context& ctx) = 0;

  // After the handshake: the negotiated version ("TLSv1.3"), the ALPN
  // protocol ("" when none) and the peer's leaf certificate in DER ("" when
  // the peer sent none).
  virtual std::string Version() const = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  virtual std::string PeerCertificateDER() const = 0;
};

// Wraps inner as the server (or client) end of a TLS connection. The
// handshake has not run yet; addresses and marks are inner's.
std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSContext> config);
std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSContext> config);

}  // namespace luram::netx
