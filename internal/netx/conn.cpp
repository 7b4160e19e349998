/*
 * Normalizes IP text, carries marks in a context, and provides two connections: one that replays
 * bytes already read, and an in-memory pipe. The two pipe ends share one PipeState; an end appends
 * to its own buffer and reads from its peer's, waiting on the shared condition for data or room.
 * Each waiter rechecks the whole state after waking, so every change must be made under the lock
 * and then notified. Closing an end, or only its write side, also runs the peer's watches, after
 * the lock is released.
 */
#include "internal/netx/conn.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace luram::netx {

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("i/o timeout");
  return e;
}

// Returns an empty string for text that is no address. A mapped address becomes plain IPv4 and
// loses its zone, other IPv6 keeps it ("fe80::1%eth0"), and IPv4 with a zone is refused, as is a
// bare "%".
std::string CanonicalIP(std::string_view text) {
  std::string s(text);
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct);
    s.resize(pct);
    if (zone.size() < 2) return "";
  }
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (zone.empty() && inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The IPv4 address is the last 4 of the 16 bytes, already in network order.
    inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + zone;
}

bool IsLoopbackIP(std::string_view text) {
  std::string ip = CanonicalIP(text);
  if (ip.empty()) return false;
  if (ip == "::1") return true;
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

std::string Addr::String() const {
  if (ip.empty()) return text.empty() ? network : text;
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

namespace {
const base::ContextKey<Marks> kMarksKey{"netx.marks"};
}  // namespace

// Marks already in ctx are kept, as the new ones are OR-ed onto them.
base::Context WithMarks(const base::Context& ctx, Marks m) { return base::WithValue(ctx, kMarksKey, MarksOf(ctx) | m); }

Marks MarksOf(const base::Context& ctx) {
  const Marks* m = ctx.Value(kMarksKey);
  return m ? *m : Marks{};
}

// The default drops the callback without running it, so callers must expect a null watch.
std::unique_ptr<Watch> Conn::OnPeerGone(PeerWatcher&, std::function<void()>) { return nullptr; }

// The callback holds a bare pointer, so conn must stay alive for as long as the callback can still
// run.
base::Registration CloseOnDone(const base::Context& ctx, Conn* conn) {
  return ctx.OnDone([conn] { conn->Close(); });
}

namespace {

class PrefixConn final : public Conn {
 public:
  PrefixConn(std::unique_ptr<Conn> inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {
    // Read from inner_, since the parameter is null once moved from. The marks are copied only
    // here.
    set_marks(inner_->marks());
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      // A read never mixes prefix and inner bytes, so it cannot block while prefix bytes remain.
      // With a 5-byte prefix and n = 3, reads give 3, then 2, then go to the inner connection.
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      return k;
    }
    return inner_->Read(buf, n);
  }
  base::Error Write(std::string_view data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { inner_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::unique_ptr<Watch> OnPeerGone(PeerWatcher& watcher, std::function<void()> fn) override {
    return inner_->OnPeerGone(watcher, std::move(fn));
  }

 private:
  std::unique_ptr<Conn> inner_;
  std::string prefix_;
  size_t off_ = 0;
};

// The shared state of both pipe ends: one lock, one condition for every
// change (data, room, close, deadline), as a pipe has at most four waiters.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // Most bytes one direction may hold. Pipe keeps it at 1 or more, as Write would never find room
  // with 0.
  size_t cap;
  std::deque<char> buf[2];          // buf[i]: bytes written by end i
  bool closed[2] = {false, false};  // end i was closed
  bool write_shut[2] = {false, false};
  Deadline rdl[2] = {kNoDeadline, kNoDeadline};
  Deadline wdl[2] = {kNoDeadline, kNoDeadline};
  // Peer-gone watches of each end, and how many run now.
  std::map<uint64_t, std::function<void()>> watches[2];
  uint64_t next_watch = 1;
  // Counts callbacks from the moment Shut takes them, before they start, and for both ends
  // together.
  int running = 0;
};

class PipeWatch final : public Watch {
 public:
  PipeWatch(std::shared_ptr<PipeState> s, int end, uint64_t id) : s_(std::move(s)), end_(end), id_(id) {}
  // Once this returns, the callback is neither running nor about to run, so what it captured may
  // be freed. Destroying a watch inside a pipe callback would wait for itself forever.
  ~PipeWatch() override {
    std::unique_lock lock(s_->mu);
    s_->watches[end_].erase(id_);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
  }

 private:
  std::shared_ptr<PipeState> s_;
  int end_;
  uint64_t id_;
};

const base::Error& ErrPipeClosed() {
  static const base::Error e = base::Error::New("io: read/write on closed pipe");
  return e;
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int end) : s_(std::move(s)), me_(end), peer_(1 - end) {}
  ~PipeEnd() override { Close(); }

  // The order of checks matters: buffered bytes are still delivered after the peer closed or the
  // deadline passed, and only an empty buffer gives 0 (end of stream) or a timeout.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed[me_]) return base::Fail(ErrClosed());
      auto& in = s_->buf[peer_];
      if (!in.empty()) {
        size_t k = std::min(n, in.size());
        std::copy_n(in.begin(), k, buf);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
        s_->cv.notify_all();
        return k;
      }
      if (s_->closed[peer_] || s_->write_shut[peer_]) return size_t{0};
      if (!WaitLocked(lock, s_->rdl[me_])) return base::Fail(ErrTimeout());
    }
  }

  // Blocks until all data is buffered. With a cap of 4, a 10-byte write goes in as 4, 4 and 2 if
  // the reader empties the buffer each time. On an error, part of the data may already have been
  // passed on.
  base::Error Write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    while (!data.empty()) {
      if (s_->closed[me_]) return ErrClosed();
      if (s_->write_shut[me_] || s_->closed[peer_]) return ErrPipeClosed();
      auto& out = s_->buf[me_];
      if (out.size() < s_->cap) {
        size_t k = std::min(data.size(), s_->cap - out.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
        data.remove_prefix(k);
        s_->cv.notify_all();
        continue;
      }
      if (!WaitLocked(lock, s_->wdl[me_])) return ErrTimeout();
    }
    return {};
  }

  void Close() override { Shut(/*whole=*/true); }
  base::Error CloseWrite() override {
    Shut(/*whole=*/false);
    return {};
  }

  void SetReadDeadline(Deadline t) override {
    std::scoped_lock lock(s_->mu);
    s_->rdl[me_] = t;
    // Wakes a blocked Read so that it waits again under the new deadline.
    s_->cv.notify_all();
  }
  void SetWriteDeadline(Deadline t) override {
    std::scoped_lock lock(s_->mu);
    s_->wdl[me_] = t;
    s_->cv.notify_all();
  }
  Addr LocalAddr() const override { return {"pipe", "", 0}; }
  Addr RemoteAddr() const override { return {"pipe", "", 0}; }

  std::unique_ptr<Watch> OnPeerGone(PeerWatcher&, std::function<void()> fn) override {
    std::unique_lock lock(s_->mu);
    if (s_->closed[peer_] || s_->write_shut[peer_]) {
      // The callback runs in the caller's thread, and unlocked, because it may use this pipe and
      // the mutex is not recursive.
      lock.unlock();
      fn();
      return std::make_unique<Watch>();
    }
    uint64_t id = s_->next_watch++;
    s_->watches[me_].emplace(id, std::move(fn));
    return std::make_unique<PipeWatch>(s_, me_, id);
  }

 private:
  // False when the deadline passed.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Deadline& dl) {
    if (dl == kNoDeadline) {
      s_->cv.wait(lock);
      return true;
    }
    if (std::chrono::steady_clock::now() >= dl) return false;
    s_->cv.wait_until(lock, dl);
    // True even if the wait timed out: the caller looks at the state once more, and its next call
    // here reports the deadline.
    return true;
  }

  void Shut(bool whole) {
    std::map<uint64_t, std::function<void()>> fire;
    {
      std::scoped_lock lock(s_->mu);
      // Watches fire on the first of CloseWrite and Close, not again on the second.
      bool was_gone = s_->closed[me_] || s_->write_shut[me_];
      if (whole) {
        if (s_->closed[me_]) return;
        s_->closed[me_] = true;
        // Drops what the peer sent and this end never read. Bytes this end wrote stay readable by
        // the peer.
        s_->buf[peer_].clear();
      } else {
        s_->write_shut[me_] = true;
      }
      if (!was_gone) {
        fire.swap(s_->watches[peer_]);
        // Raised under the same lock as the swap, so a PipeWatch being destroyed either erases its
        // entry in time or sees the count and waits.
        s_->running += static_cast<int>(fire.size());
      }
      s_->cv.notify_all();
    }
    for (auto& [id, fn] : fire) {
      fn();
      std::scoped_lock lock(s_->mu);
      --s_->running;
      s_->cv.notify_all();
    }
  }

  std::shared_ptr<PipeState> s_;
  int me_;
  int peer_;
};

}  // namespace

std::unique_ptr<Conn> WithPrefix(std::unique_ptr<Conn> conn, std::string already_read) {
  if (already_read.empty()) return conn;
  return std::make_unique<PrefixConn>(std::move(conn), std::move(already_read));
}

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(size_t buffer) {
  auto s = std::make_shared<PipeState>();
  s->cap = buffer == 0 ? 1 : buffer;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace luram::netx
