#include "internal/netx/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace luram::netx {

const char* TLSVersionName(TLSVersion v) {
  switch (v) {
    case TLSVersion::k1_0:
      return "TLSv1";
    case TLSVersion::k1_1:
      return "TLSv1.1";
    case TLSVersion::k1_2:
      return "TLSv1.2";
    case TLSVersion::k1_3:
      return "TLSv1.3";
  }
  return "";
}

namespace {

// TLS 1.2 suites: forward secrecy and an AEAD cipher only. TLS 1.3 keeps
// OpenSSL's own list, which is all of that already.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int OpenSSLVersion(TLSVersion v) {
  switch (v) {
    case TLSVersion::k1_0:
      return TLS1_VERSION;
    case TLSVersion::k1_1:
      return TLS1_1_VERSION;
    case TLSVersion::k1_2:
      return TLS1_2_VERSION;
    case TLSVersion::k1_3:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// The first queued OpenSSL error as text, the queue emptied.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return text.empty() ? "internal error" : text;
}

base::Error TLSError(std::string_view what) { return base::Errorf("tls: {}: {}", what, TakeOpenSSLError()); }

// ALPN as the wire wants it: length-prefixed names.
std::string WireALPN(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) continue;
    out.push_back(static_cast<char>(n.size()));
    out += n;
  }
  return out;
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

base::Error LoadIdentity(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, BIOFree> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!leaf) return TLSError("certificate");
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return TLSError("certificate");
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return TLSError("certificate chain");
    }
  }
  ERR_clear_error();  // the end of the PEM text
  std::unique_ptr<BIO, BIOFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) return TLSError("private key");
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1) return TLSError("private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return TLSError("private key does not match certificate");
  return {};
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg);

}  // namespace

class TLSContext {
 public:
  TLSContext(SSL_CTX* ctx, bool server, std::string server_name, std::string alpn)
      : ctx_(ctx), server_(server), server_name_(std::move(server_name)), alpn_(std::move(alpn)) {}
  ~TLSContext() { SSL_CTX_free(ctx_); }
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  bool server() const { return server_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& alpn() const { return alpn_; }

 private:
  SSL_CTX* ctx_;
  bool server_;
  std::string server_name_;
  std::string alpn_;  // wire form
};

namespace {

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* self = static_cast<const TLSContext*>(arg);
  unsigned char* chosen = nullptr;
  const auto& ours = self->alpn();
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned>(ours.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* NewCtx(const SSL_METHOD* method, TLSVersion min) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, OpenSSLVersion(min));
  // Renegotiation would let a read need a write and the other way round.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections then hold no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.1 and older only work at level 0 with OpenSSL 3; a configured
  // minimum that low means the caller wants them.
  if (min < TLSVersion::k1_2) SSL_CTX_set_security_level(ctx, 0);
  return ctx;
}

}  // namespace

base::Result<std::shared_ptr<const TLSContext>> NewServerTLS(const TLSServerConfig& config) {
  SSL_CTX* raw = NewCtx(TLS_server_method(), config.min_version);
  if (!raw) return base::Fail(TLSError("new context"));
  auto ctx = std::make_shared<TLSContext>(raw, true, "", WireALPN(config.alpn));
  if (config.min_version >= TLSVersion::k1_2 && SSL_CTX_set_cipher_list(raw, kTLS12Ciphers) != 1) {
    return base::Fail(TLSError("cipher list"));
  }
  if (auto err = LoadIdentity(raw, config.cert_pem, config.key_pem)) return base::Fail(err);
  if (!ctx->alpn().empty()) {
    SSL_CTX_set_alpn_select_cb(raw, &SelectALPN, const_cast<TLSContext*>(ctx.get()));
  }
  return std::shared_ptr<const TLSContext>(ctx);
}

base::Result<std::shared_ptr<const TLSContext>> NewClientTLS(const TLSClientConfig& config) {
  SSL_CTX* raw = NewCtx(TLS_client_method(), config.min_version);
  if (!raw) return base::Fail(TLSError("new context"));
  auto ctx = std::make_shared<TLSContext>(raw, false, config.server_name, WireALPN(config.alpn));
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (config.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return base::Fail(TLSError("system roots"));
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    std::unique_ptr<BIO, BIOFree> b(BIO_new_mem_buf(config.ca_pem.data(), static_cast<int>(config.ca_pem.size())));
    int n = 0;
    while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, c);
      X509_free(c);
      ++n;
    }
    ERR_clear_error();
    if (n == 0) return base::Fail(base::Errorf("tls: trust roots: no certificate in PEM"));
  }
  if (!config.cert_pem.empty()) {
    if (auto err = LoadIdentity(raw, config.cert_pem, config.key_pem)) return base::Fail(err);
  }
  if (!ctx->alpn().empty()) {
    SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(ctx->alpn().data()),
                            static_cast<unsigned>(ctx->alpn().size()));
  }
  return std::shared_ptr<const TLSContext>(ctx);
}

namespace {

constexpr size_t kRecord = 16 * 1024;
constexpr size_t kSmallFill = 2048;

// Lock order: hs_mu_, then ssl_mu_. ssl_mu_ is held only around OpenSSL
// calls and the output queue, never across the inner connection's I/O.
// Encrypted output joins the queue in the order OpenSSL made it, under the
// same lock; one task at a time (the sender) moves the queue to the inner
// connection. Only the reader (or the handshake) reads the inner connection.
class TLSConnImpl final : public TLSConn {
 public:
  TLSConnImpl(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSContext> config)
      : inner_(std::move(inner)), config_(std::move(config)) {
    set_marks(inner_->marks());
    ssl_ = SSL_new(config_->ctx());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (config_->server()) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      const std::string& name = config_->server_name();
      if (!name.empty()) {
        if (CanonicalIP(name).empty()) {
          SSL_set_tlsext_host_name(ssl_, name.c_str());
          SSL_set1_host(ssl_, name.c_str());
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        }
      }
    }
  }

  ~TLSConnImpl() override {
    inner_->Close();
    SSL_free(ssl_);
  }

  base::Error Handshake(const base::Context& ctx) override {
    std::scoped_lock hs(hs_mu_);
    if (hs_done_) return hs_err_;
    auto reg = CloseOnDone(ctx, this);
    hs_err_ = RunHandshake();
    if (hs_err_ && ctx.Err()) hs_err_ = base::Wrap(ctx.Err(), "tls handshake");
    hs_done_ = true;
    hs_ok_.store(!hs_err_, std::memory_order_release);
    return hs_err_;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return base::Fail(ErrClosed());
    if (!hs_ok_.load(std::memory_order_acquire)) {
      if (auto err = Handshake(base::Context::Background())) return base::Fail(err);
    }
    if (n == 0) return size_t{0};
    for (;;) {
      size_t got = 0;
      int r, e;
      bool pending_out;
      {
        std::scoped_lock lock(ssl_mu_);
        r = SSL_read_ex(ssl_, buf, n, &got);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        pending_out = BIO_ctrl_pending(wbio_) > 0;
        if (e == SSL_ERROR_SSL)
          last_error_ = TakeOpenSSLError();
        else
          ERR_clear_error();
      }
      if (pending_out) {
        // Queued behind a writer that is sending; a reader never waits on
        // a slow peer's window for someone else's bytes.
        if (auto err = Push(false)) return base::Fail(err);
      }
      switch (e) {
        case SSL_ERROR_NONE:
          return got;
        case SSL_ERROR_ZERO_RETURN:
          return size_t{0};
        case SSL_ERROR_WANT_READ: {
          auto more = FillInput();
          if (!more) return base::Fail(more.error());
          if (*more == 0) return size_t{0};  // the peer left without close_notify
          continue;
        }
        case SSL_ERROR_WANT_WRITE:
          continue;
        default:
          if (closed_.load()) return base::Fail(ErrClosed());
          return base::Fail(base::Errorf("tls: read: {}", last_error_));
      }
    }
  }

  base::Error Write(std::string_view data) override {
    if (closed_.load()) return ErrClosed();
    if (!hs_ok_.load(std::memory_order_acquire)) {
      if (auto err = Handshake(base::Context::Background())) return err;
    }
    while (!data.empty()) {
      size_t chunk = std::min(data.size(), kRecord * 4);
      {
        std::scoped_lock lock(ssl_mu_);
        size_t written = 0;
        if (SSL_write_ex(ssl_, data.data(), chunk, &written) != 1) {
          if (closed_.load()) return ErrClosed();
          return TLSError("write");
        }
        QueueLocked();
      }
      data.remove_prefix(chunk);
      if (auto err = Push(true)) return err;
    }
    return {};
  }

  void Close() override {
    closed_.store(true);
    inner_->Close();
  }

  base::Error CloseWrite() override {
    if (closed_.load()) return ErrClosed();
    if (hs_ok_.load(std::memory_order_acquire)) {
      {
        std::scoped_lock lock(ssl_mu_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
        QueueLocked();
      }
      if (auto err = Push(true)) return err;
    }
    return inner_->CloseWrite();
  }

  void SetReadDeadline(Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { inner_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::unique_ptr<Watch> OnPeerGone(PeerWatcher& watcher, std::function<void()> fn) override {
    return inner_->OnPeerGone(watcher, std::move(fn));
  }
  // Only once the handshake is over and nothing waits in OpenSSL or its
  // BIOs, neither a record received nor one still to send: the socket then
  // tells the truth about the next Read.
  int IdleFD() const override {
    if (!hs_ok_.load(std::memory_order_acquire) || closed_.load()) return -1;
    {
      std::scoped_lock lock(ssl_mu_);
      if (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0 || BIO_ctrl_pending(wbio_) > 0 || sending_ ||
          sent_ < queued_) {
        return -1;
      }
    }
    return inner_->IdleFD();
  }

  std::string Version() const override {
    std::scoped_lock lock(ssl_mu_);
    return SSL_get_version(ssl_);
  }
  std::string NegotiatedProtocol() const override {
    std::scoped_lock lock(ssl_mu_);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string PeerCertificateDER() const override {
    std::scoped_lock lock(ssl_mu_);
    X509* c = SSL_get0_peer_certificate(ssl_);
    if (!c) return "";
    unsigned char* der = nullptr;
    int len = i2d_X509(c, &der);
    if (len <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
  }

 private:
  base::Error RunHandshake() {
    for (;;) {
      int r, e;
      std::string err_text;
      {
        std::scoped_lock lock(ssl_mu_);
        r = SSL_do_handshake(ssl_);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ)
          err_text = TakeOpenSSLError();
        else
          ERR_clear_error();
      }
      // Whatever OpenSSL has to say goes out first, alerts included.
      base::Error ferr = FlushOutput();
      if (e == SSL_ERROR_NONE) return ferr;
      if (e != SSL_ERROR_WANT_READ) {
        if (closed_.load()) return ErrClosed();
        if (e == SSL_ERROR_SYSCALL) return base::Errorf("tls handshake: connection ended");
        return base::Errorf("tls handshake: {}", err_text);
      }
      if (ferr) return base::Wrap(ferr, "tls handshake");
      auto more = FillInput();
      if (!more) return base::Wrap(more.error(), "tls handshake");
      if (*more == 0) return base::Errorf("tls handshake: EOF");
    }
  }

  // Moves what the peer sent into OpenSSL: the count, 0 at the end.
  base::Result<size_t> FillInput() {
    // An idle connection waits here with the small buffer on its stack, so
    // that waiting holds no heap. A fill that came back full means a stream,
    // which gets whole records.
    char small[kSmallFill];
    std::unique_ptr<char[]> big;
    char* buf = small;
    size_t size = sizeof small;
    if (big_fill_) {
      size = kRecord + 512;
      big = std::make_unique<char[]>(size);
      buf = big.get();
    }
    auto got = inner_->Read(buf, size);
    if (!got) return got;
    big_fill_ = *got == size;
    if (*got > 0) {
      std::scoped_lock lock(ssl_mu_);
      BIO_write(rbio_, buf, static_cast<int>(*got));
    }
    return got;
  }

  base::Error FlushOutput() {
    {
      std::scoped_lock lock(ssl_mu_);
      QueueLocked();
    }
    return Push(true);
  }

  // Moves what OpenSSL wrote to the output queue; under ssl_mu_.
  void QueueLocked() {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return;
    size_t at = outq_.size();
    outq_.resize(at + pending);
    int r = BIO_read(wbio_, outq_.data() + at, static_cast<int>(pending));
    size_t got = r > 0 ? static_cast<size_t>(r) : 0;
    outq_.resize(at + got);
    queued_ += got;
  }

  // Sends the queue on the inner connection. With wait, returns once
  // everything queued so far went out (sending it, or waiting for the task
  // that is); without, returns at once when another task is sending, which
  // then sends these bytes too. A failed send breaks the stream for good.
  base::Error Push(bool wait) {
    std::unique_lock lock(ssl_mu_);
    const uint64_t mine = queued_;
    for (;;) {
      if (send_err_) return send_err_;
      if (sent_ >= mine) return {};
      if (sending_) {
        if (!wait) return {};
        sent_cv_.wait(lock);
        continue;
      }
      sending_ = true;
      std::string out;
      out.swap(outq_);
      lock.unlock();
      base::Error err = inner_->Write(out);
      lock.lock();
      sending_ = false;
      if (err) {
        send_err_ = err;
      } else {
        sent_ += out.size();
      }
      sent_cv_.notify_all();
    }
  }

  std::unique_ptr<Conn> inner_;
  std::shared_ptr<const TLSContext> config_;
  mutable std::mutex ssl_mu_;
  std::mutex hs_mu_;
  // The output queue, guarded by ssl_mu_.
  std::string outq_;
  uint64_t queued_ = 0;  // bytes ever queued
  uint64_t sent_ = 0;    // bytes ever handed to the inner connection
  bool sending_ = false;
  base::Error send_err_;
  std::condition_variable sent_cv_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;
  bool hs_done_ = false;  // guarded by hs_mu_
  base::Error hs_err_;
  std::atomic<bool> hs_ok_{false};
  std::atomic<bool> closed_{false};
  std::string last_error_;  // guarded by ssl_mu_; read by the reader only
  bool big_fill_ = false;   // the reader's (or the handshake's) alone
};

}  // namespace

std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSContext> config) {
  return std::make_unique<TLSConnImpl>(std::move(inner), std::move(config));
}

std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSContext> config) {
  return std::make_unique<TLSConnImpl>(std::move(inner), std::move(config));
}

}  // namespace luram::netx
