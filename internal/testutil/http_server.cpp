/*
 * Accepts loopback connections on one thread and serves each on a task of its own, over a plain
 * socket or TLS. Serve reads a request, records it under mu_, asks the handler for a Reply and
 * writes it, then loops for the next one on the same connection. The listener is bound before the
 * acceptor starts, so port_ is final once tasks run. Stop shuts sockets down instead of closing
 * them, which wakes blocked reads and accepts; each task then closes its own descriptor, and the
 * listener is closed only after the joins.
 */
#include "internal/testutil/http_server.h"
#include "internal/base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "internal/base/context.h"

namespace luram::testutil {
namespace {

using base::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS state but leaves fd_ open: the connection task closes it after taking it out of
  // open_fds_.
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  long Read(char* buf, size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // One call may take only part of the data, so the loop drops what was sent and goes on with
      // the rest. MSG_NOSIGNAL makes a vanished peer an error return on plain sockets.
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells an absent header from one sent with an empty value; Header returns "" for both.
bool SeenRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

Reply TextReply(int status, std::string reason, std::string body) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

Reply RedirectReply(int status, std::string location) {
  Reply r;
  r.status = status;
  r.reason = "Redirect";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply DelayedReply(base::Duration delay) {
  Reply r;
  r.delay = delay;
  return r;
}

HTTPServer::HTTPServer(Handler handler, HTTPServerOptions options)
    : handler_(std::move(handler)), opts_(std::move(options)) {
  // A peer that hangs up while TLS writes must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (opts_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(opts_.tls->first.data(), static_cast<int>(opts_.tls->first.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(opts_.tls->second.data(), static_cast<int>(opts_.tls->second.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      ADD_FAILURE() << "test server: bad certificate or key";
    }
    // The context holds its own references to both, so these are released here whether or not it
    // accepted them.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  int family = opts_.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (opts_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(opts_.port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(opts_.port));
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "test server: cannot listen: " << std::strerror(errno);
    return;
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back. len
  // goes in as the buffer's size.
  len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = opts_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = base::Thread("test-http", [this] { AcceptLoop(); });
}

HTTPServer::~HTTPServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HTTPServer::HostPort() const { return fmt::format("{}:{}", opts_.ipv6 ? "[::1]" : "127.0.0.1", port_); }

std::string HTTPServer::URL(std::string_view path) const {
  return fmt::format("{}://{}{}", opts_.tls ? "https" : "http", HostPort(), path);
}

std::vector<SeenRequest> HTTPServer::Requests() const {
  std::scoped_lock lock(mu_);
  return seen_;
}

void HTTPServer::Stop() {
  // Only the first caller shuts things down; a later one, such as the destructor after an explicit
  // Stop, just waits for the tasks.
  if (stopping_.exchange(true)) {
    acceptor_.Join();
    conns_.Wait();
    return;
  }
  // Wakes a Serve that is waiting out a reply's delay, so the join below need not last that long.
  stopped_.Close();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // stopping_ is already set here. A new connection is therefore either listed and shut down
    // now, or AcceptLoop sees the flag under this same lock and closes it itself.
    std::scoped_lock lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.Join();
  conns_.Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void HTTPServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early concerns one attempt only; other errors
      // end the loop.
      if (stopping_.load() || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    {
      std::scoped_lock lock(mu_);
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
    }
    connections_.fetch_add(1);
    conns_.Go("test-http-conn", [this, fd] {
      Serve(fd);
      // Removal and close share one lock. Otherwise the number could be reused between them and
      // Stop would shut down an unrelated descriptor.
      std::scoped_lock lock(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

void HTTPServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake counts in connections_ but leaves no entry in seen_, as no request was
    // read.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  std::string sni;
  if (ssl) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    sni = name ? name : "";
  }
  Stream s(fd, ssl);
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    // Searched before reading, because in may already hold the next request, received together
    // with the previous one.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = s.Read(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.sni = sni;
    std::string_view head(in.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // Split at the first and last space: "GET /a?b=1 HTTP/1.1" has them at 3 and 10, so the target
    // is the 6 characters from 4. A line with fewer than two spaces drops the connection.
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(first.substr(sp2 + 1));
    // head stops before the blank line, so the last header has no line break of its own; npos
    // marks it here and in the loop.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    // head and its pieces point into in, so this must come after they are copied into req. The 4
    // covers the blank line's "\r\n\r\n".
    in.erase(0, end + 4);
    size_t body_len = 0;
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) body_len = std::stoul(cl);
    // Part of the body may have come with the head, so only what is missing is read. Bytes past
    // body_len stay in in for the next round.
    while (in.size() < body_len) {
      long n = s.Read(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    req.body = in.substr(0, body_len);
    in.erase(0, body_len);
    {
      // Recorded before the handler runs, so a request shows up in Requests even when its reply is
      // delayed or the connection is hung up.
      std::scoped_lock lock(mu_);
      seen_.push_back(req);
    }

    Reply r = handler_(req);
    if (r.delay > base::Duration::zero() && stopped_.Wait(base::Context(), r.delay)) return;
    if (r.hang_up) return;
    bool has_length = std::any_of(r.headers.begin(), r.headers.end(),
                                  [](const auto& f) { return EqualFold(f.first, "Content-Length"); });
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason);
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    // A streamed body has no length, so closing the connection is what marks its end.
    bool close = static_cast<bool>(r.stream) || EqualFold(req.Header("Connection"), "close");
    if (r.stream) {
      out += "Connection: close\r\n";
    } else if (!has_length && r.status != 304 && r.status != 204) {
      out += fmt::format("Content-Length: {}\r\n", r.body.size());
    }
    out += "\r\n";
    // HEAD gets the same headers, with the length the body would have, but not the body.
    if (req.method != "HEAD" && !r.stream) out += r.body;
    if (!s.WriteAll(out)) return;
    if (r.stream) {
      r.stream([&](std::string_view piece) { return !stopping_.load() && s.WriteAll(piece); });
    }
    if (close) {
      // Sends the TLS close notice, by which the client can tell a finished body from a cut one.
      if (ssl) SSL_shutdown(ssl);
      return;
    }
  }
}

}  // namespace luram::testutil
