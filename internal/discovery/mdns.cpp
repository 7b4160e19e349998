/*
 * Speaks multicast DNS over IPv4 to announce one service instance and to find instances of a
 * service. Register opens a socket on the mDNS port and builds a MdnsRegistration, whose thread
 * runs Serve; Claim then probes for a free name on the caller's thread while Serve listens for
 * conflicts and reports them through mu_ and cv_. Once a name is claimed, Serve answers queries
 * and repeats announcements until Shutdown withdraws the records. Sends from both threads share
 * one socket and are serialised by send_mu_. Browse is independent of all this: it uses its own
 * socket on a system-chosen port and runs until its context ends or its socket fails.
 */
#include "internal/discovery/mdns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "internal/base/context.h"
#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/discovery/dns_message.h"
#include "internal/discovery/udp_socket.h"

namespace luram::discovery {
namespace {

using dns::Message;
using dns::Name;
using dns::Record;

constexpr uint32_t kHostTTL = 120;      // RFC 6762 10: records with a host name
constexpr uint32_t kServiceTTL = 4500;  // and the others
constexpr uint32_t kLegacyTTL = 10;     // RFC 6762 6.7
constexpr size_t kMaxPacket = 9000;
// FitLabel reserves room for the suffix of the last attempt, " #20". A limit of three digits would
// need another byte there.
constexpr int kMaxNameAttempts = 20;
constexpr uint16_t kResponseFlags = dns::kFlagResponse | dns::kFlagAuthoritative;

// The name queried to list the service types on a network. It is built once, on first use, and C++
// makes that initialisation thread-safe.
const Name& ServicesMetaName() {
  static const Name n = dns::NameFromDotted("_services._dns-sd._udp.local");
  return n;
}

Record MakeRecord(const Name& name, uint16_t type, uint32_t ttl, bool cache_flush) {
  Record r;
  r.name = name;
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = cache_flush;
  return r;
}

// head is taken by value because it is extended and returned; tail is left as it was.
Name Join(Name head, const Name& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Keeps the first label of the host name, lower-cased and reduced to letters, digits and dashes:
// "My_Box.lan" gives "mybox-luram". The suffix sets it apart from the plain host name, which the
// machine's own mDNS daemon may announce.
std::string DefaultHostLabel() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  std::string label;
  for (char c : std::string_view(buf)) {
    if (c == '.') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') label += c;
  }
  if (label.empty()) label = "server";
  // 40 bytes plus the 6 of "-luram" stay well within the 63 a DNS label may hold.
  if (label.size() > 40) label.resize(40);
  return label + "-luram";
}

sockaddr_in GroupAddress(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  return to;
}

base::Error SetOpt(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return base::ErrnoError(fmt::format("setsockopt {}", what), "", errno);
  }
  return {};
}

// Sends out of one interface: the multicast interface is a socket option,
// so callers serialise on the socket's send lock.
base::Error SendVia(UdpSocket& sock, std::mutex& send_mu, int ifindex, const std::string& wire,
                    const sockaddr* to, socklen_t to_len) {
  // Held across both calls. Otherwise another thread could select a different interface between
  // the option and the send, and the packet would leave by the wrong link.
  std::scoped_lock lock(send_mu);
  // A unicast reply is routed by its destination, so it needs no interface option. IN_MULTICAST
  // expects host order, hence the ntohl.
  if (to->sa_family == AF_INET &&
      IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr))) {
    ip_mreqn m{};
    m.imr_ifindex = ifindex;
    if (setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
      return base::ErrnoError("setsockopt IP_MULTICAST_IF", "", errno);
    }
  }
  return sock.SendTo(wire.data(), wire.size(), to, to_len);
}

// One announced service, from probing to goodbye. The caller's thread runs Claim, SetTxt and
// Shutdown, while thread_ runs Serve and the handlers below it. Messages are built under mu_ and
// sent after it is released.
class MdnsRegistration final : public Registration {
 public:
  // Expects a checked announcement: Register has verified the port range and the TXT lengths.
  // host_ is built from opts_, which works because opts_ is declared, and so initialised, before
  // it.
  MdnsRegistration(MdnsOptions opts, const Announcement& a, std::unique_ptr<UdpSocket> sock)
      : opts_(std::move(opts)),
        sock_(std::move(sock)),
        service_(dns::NameFromDotted(a.service + "." + a.domain)),
        host_(Join({opts_.host_label}, dns::NameFromDotted(a.domain))),
        port_(static_cast<uint16_t>(a.port)),
        txt_(a.txt) {
    for (const auto& ifc : a.interfaces) interfaces_[ifc.index] = ifc;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, since Serve reads interfaces_ and ctx_ at once. No query is answered yet,
    // because claimed_ is still false.
    thread_ = base::Thread("mdns-responder", [this] { Serve(); });
  }

  ~MdnsRegistration() override { Shutdown(); }

  // Probes for base_name and the alternatives after it; true once one is ours.
  bool Claim(const std::string& base_name) {
    // For "Den" the names tried are "Den", "Den #2", and so on up to "Den #20".
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
      std::string name = attempt == 1 ? base_name : fmt::format("{} #{}", base_name, attempt);
      if (Probe(name)) {
        Announce(/*ttl_zero=*/false, /*txt_only=*/false);
        Schedule();
        return true;
      }
      // Probe also fails when the socket dies; further names would then be pointless.
      if (!alive_.load()) return false;
    }
    return false;
  }

  std::string Instance() const override {
    std::scoped_lock lock(mu_);
    return instance_label_;
  }

  base::Error SetTxt(std::vector<std::string> txt) override {
    for (const auto& s : txt) {
      // On the wire a TXT string is preceded by a single length byte, which cannot express more
      // than 255.
      if (s.size() > 255) return base::Errorf("TXT string longer than 255 bytes");
    }
    {
      std::scoped_lock lock(mu_);
      if (shut_) return base::Errorf("registration is shut down");
      txt_ = std::move(txt);
    }
    // mu_ must be free again here: Announce locks it itself, and std::mutex is not recursive.
    Announce(false, /*txt_only=*/true);
    // The repeat that Serve sends is a full announcement, although the first one carries just the
    // TXT record.
    Schedule();
    return {};
  }

  bool Alive() const override { return alive_.load(); }

  void Shutdown() override {
    bool claimed;
    {
      std::scoped_lock lock(mu_);
      // Makes a second call return at once, so the destructor can call this after an explicit
      // Shutdown.
      if (shut_) return;
      shut_ = true;
      claimed = claimed_;
    }
    // Sent while the socket is still open. A registration whose probing failed owns no name, so it
    // has nothing to withdraw.
    if (claimed) Announce(/*ttl_zero=*/true, false);
    cancel_();
    // The thread must have ended before the socket is closed, because Serve receives on it.
    thread_.Join();
    sock_->Close();
  }

 private:
  // Asks three times whether anyone holds the name and listens for probe_interval after each
  // question. Silence through all three waits claims it; a conflict ends the attempt early.
  bool Probe(const std::string& label) {
    {
      std::scoped_lock lock(mu_);
      instance_label_ = label;
      instance_ = Join({label}, service_);
      probing_ = true;
      // Clears what an earlier attempt left behind, or each following name would be refused at
      // once.
      conflict_ = false;
    }
    for (int i = 0; i < 3; ++i) {
      Message m;
      {
        std::scoped_lock lock(mu_);
        // The question asks for any record type under the name. The authority section carries the
        // records this host intends to use.
        m.questions.push_back({instance_, dns::kTypeANY, dns::kClassIN, false});
        m.authorities.push_back(SrvRecord(kHostTTL));
        m.authorities.push_back(TxtRecord(kServiceTTL));
      }
      SendAll(m);
      std::unique_lock lock(mu_);
      // The wait releases mu_, which lets Handle record a conflict. The predicate covers a
      // conflict that was noted before the wait began, as well as spurious wakeups.
      cv_.wait_for(lock, opts_.probe_interval, [this] { return conflict_ || !alive_.load(); });
      if (conflict_ || !alive_.load()) {
        probing_ = false;
        return false;
      }
    }
    std::scoped_lock lock(mu_);
    // Both flags change under one lock, so Handle does not see a state that is neither probing nor
    // claimed after a success.
    probing_ = false;
    claimed_ = true;
    return true;
  }

  // The shared PTR record; the others are unique to us, so they carry the
  // cache-flush bit (RFC 6762 10.2).
  Record PtrRecord(uint32_t ttl) const {
    // Reads instance_, which Probe changes, so mu_ must be held. The same goes for SrvRecord and
    // TxtRecord.
    Record r = MakeRecord(service_, dns::kTypePTR, ttl, false);
    r.target = instance_;
    return r;
  }
  Record SrvRecord(uint32_t ttl) const {
    Record r = MakeRecord(instance_, dns::kTypeSRV, ttl, true);
    r.port = port_;
    r.target = host_;
    return r;
  }
  Record TxtRecord(uint32_t ttl) const {
    Record r = MakeRecord(instance_, dns::kTypeTXT, ttl, true);
    r.txt = txt_;
    return r;
  }
  // Gives the addresses of one interface only, so a client is told an address on the link it
  // shares with us. An unknown index gives an empty list.
  std::vector<Record> AddressRecords(int ifindex, uint32_t ttl) const {
    std::vector<Record> out;
    auto it = interfaces_.find(ifindex);
    if (it == interfaces_.end()) return out;
    for (const auto& a : it->second.addresses) {
      if (!a.IsV4()) continue;
      Record r = MakeRecord(host_, dns::kTypeA, ttl, true);
      // V4() is in host order, while the record stores the bytes as they go on the wire.
      uint32_t v4 = htonl(a.V4());
      std::memcpy(r.address.data(), &v4, 4);
      out.push_back(r);
    }
    return out;
  }

  // Used for probes, which are the same on each interface. A message that cannot be serialised is
  // dropped.
  void SendAll(const Message& m) {
    auto wire = dns::Serialize(m);
    if (!wire) return;
    sockaddr_in to = GroupAddress(opts_.port);
    for (const auto& [index, ifc] : interfaces_) {
      SendVia(*sock_, send_mu_, index, *wire, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // Unsolicited answers on every interface; a zero TTL withdraws them.
  void Announce(bool ttl_zero, bool txt_only) {
    sockaddr_in to = GroupAddress(opts_.port);
    // Builds one message per interface, because the address records in it differ from link to
    // link.
    for (const auto& [index, ifc] : interfaces_) {
      Message m;
      m.flags = kResponseFlags;
      {
        std::scoped_lock lock(mu_);
        if (!txt_only) {
          m.answers.push_back(PtrRecord(ttl_zero ? 0 : kServiceTTL));
          m.answers.push_back(SrvRecord(ttl_zero ? 0 : kHostTTL));
        }
        m.answers.push_back(TxtRecord(ttl_zero ? 0 : kServiceTTL));
        // The addresses are left out of a goodbye and of a TXT update.
        if (!txt_only && !ttl_zero) {
          for (auto& r : AddressRecords(index, kHostTTL)) m.additionals.push_back(r);
        }
      }
      if (auto wire = dns::Serialize(m)) {
        SendVia(*sock_, send_mu_, index, *wire, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  // RFC 6762 8.3: a second announcement a second later, in case the first was lost.
  void Schedule() {
    std::scoped_lock lock(mu_);
    // There is a single pending time, so a later call replaces it: several SetTxt calls in quick
    // succession end in one repeat, counted from the last of them.
    repeat_at_ = std::chrono::steady_clock::now() + opts_.announce_interval;
  }

  // Alternates between receiving and checking for a due repeat, until the context ends or the
  // socket fails. It is the one place that calls Handle.
  void Serve() {
    std::string buf(kMaxPacket, '\0');
    while (!ctx_.IsDone()) {
      // The upper bound matters because Schedule does not wake the receive: a repeat set in the
      // meantime is noticed after at most 500 ms.
      base::Duration wait = std::chrono::milliseconds(500);
      {
        std::scoped_lock lock(mu_);
        if (repeat_at_) wait = std::min(wait, base::Duration(*repeat_at_ - std::chrono::steady_clock::now()));
      }
      // A repeat that is already overdue gives a negative time, which becomes a receive that does
      // not wait.
      if (wait < base::Duration::zero()) wait = base::Duration::zero();
      auto d = sock_->Recv(ctx_, buf.data(), buf.size(), wait);
      if (d) {
        Handle(std::string_view(buf.data(), d->size), *d);
      } else if (!base::Is(d.error(), ErrRecvTimeout())) {
        // An error after cancellation is an ordinary shutdown. Any other one marks the
        // registration dead, and the notify wakes Probe so that it does not sit out its interval.
        if (!ctx_.IsDone()) {
          alive_.store(false);
          cv_.notify_all();
        }
        return;
      }
      bool repeat = false;
      {
        std::scoped_lock lock(mu_);
        if (repeat_at_ && std::chrono::steady_clock::now() >= *repeat_at_) {
          // Reset before the announcement, so one Schedule leads to one repeat.
          repeat_at_.reset();
          repeat = claimed_ && !shut_;
        }
      }
      if (repeat) Announce(false, false);
    }
  }

  // Responses matter only while probing, as a sign that the name is taken. Queries matter only
  // once a name is claimed.
  void Handle(std::string_view wire, const Datagram& d) {
    if (d.truncated || d.from.ss_family != AF_INET) return;
    if (!interfaces_.contains(d.ifindex)) return;
    auto msg = dns::Parse(wire);
    if (!msg || !msg->IsStandard()) return;
    if (msg->IsResponse()) {
      std::scoped_lock lock(mu_);
      if (!probing_) return;
      for (const auto* section : {&msg->answers, &msg->additionals}) {
        for (const auto& r : *section) {
          // A zero TTL withdraws a record, so it does not count as a holder of the name. Our own
          // probes loop back too, but they are queries and do not reach this branch.
          if (r.ttl > 0 && dns::SameName(r.name, instance_)) conflict_ = true;
        }
      }
      if (conflict_) cv_.notify_all();
      return;
    }
    auto* from = reinterpret_cast<const sockaddr_in*>(&d.from);
    // RFC 6762 11: only queriers on the link are answered, so the responder
    // cannot be used from farther away (a forwarded port, a routed packet).
    if (!OnLink(d.ifindex, ntohl(from->sin_addr.s_addr))) return;
    // A querier on another source port is an ordinary resolver that expects a direct reply. One on
    // the mDNS port is answered through the group.
    bool legacy = ntohs(from->sin_port) != opts_.port;
    Message reply;
    {
      std::scoped_lock lock(mu_);
      if (probing_ || !claimed_ || shut_) return;
      // Answer needs mu_, but serialising and sending do not, so the reply is built first and sent
      // after the lock is released.
      reply = Answer(*msg, d.ifindex, legacy);
    }
    if (reply.answers.empty()) return;
    auto out = dns::Serialize(reply);
    if (!out) return;
    if (legacy) {
      SendVia(*sock_, send_mu_, d.ifindex, *out, reinterpret_cast<const sockaddr*>(&d.from),
              d.from_len);
    } else {
      sockaddr_in to = GroupAddress(opts_.port);
      SendVia(*sock_, send_mu_, d.ifindex, *out, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // Compares against the interfaces given at registration, not a fresh list. It hides the free
  // function of the same name inside this class.
  bool OnLink(int ifindex, uint32_t source) const {
    auto it = interfaces_.find(ifindex);
    if (it == interfaces_.end()) return false;
    for (const auto& a : it->second.addresses) {
      if (!a.IsV4()) continue;
      int bits = a.family == AF_INET ? a.prefix : a.prefix - 96;
      // A /24 gives 0xffffff00 and a mapped /112 counts as 16, giving 0xffff0000. Zero is handled
      // apart because shifting a 32-bit value by 32 is undefined; it gives an empty mask that
      // matches any source.
      uint32_t mask = bits <= 0 ? 0 : ~uint32_t{0} << (32 - std::min(bits, 32));
      if ((a.V4() & mask) == (source & mask)) return true;
    }
    return false;
  }

  static bool Wants(uint16_t qtype, uint16_t type) {
    return qtype == type || qtype == dns::kTypeANY;
  }

  // Called with mu_ held.
  Message Answer(const Message& q, int ifindex, bool legacy) const {
    // Direct answers and helpful extras are collected separately, so that the extras can be
    // dropped where they repeat an answer. If no question matches, answers stays empty and Handle
    // sends nothing.
    Message out;
    out.flags = kResponseFlags;
    std::vector<Record> answers, extra;
    auto known = [&q](const Record& r) {
      // Known-answer suppression (RFC 6762 7.1) for the shared PTR records.
      for (const auto& k : q.answers) {
        // The querier's copy must have at least half its lifetime left. With a TTL of 4500, a
        // known answer at 2250 suppresses ours, and one at 2249 does not.
        if (k.type == r.type && dns::SameName(k.name, r.name) &&
            dns::SameName(k.target, r.target) && k.ttl >= r.ttl / 2) {
          return true;
        }
      }
      return false;
    };
    bool want_instance = false, want_host = false;
    for (const auto& question : q.questions) {
      if (question.klass != dns::kClassIN && question.klass != dns::kClassANY) continue;
      if (Wants(question.type, dns::kTypePTR) && dns::SameName(question.name, service_)) {
        Record r = PtrRecord(kServiceTTL);
        if (!known(r)) {
          answers.push_back(r);
          // Set only when the PTR is really sent; a suppressed one brings no extras along.
          want_instance = true;
        }
      }
      if (Wants(question.type, dns::kTypePTR) && dns::SameName(question.name, ServicesMetaName())) {
        Record r = MakeRecord(ServicesMetaName(), dns::kTypePTR, kServiceTTL, false);
        r.target = service_;
        if (!known(r)) answers.push_back(r);
      }
      if (dns::SameName(question.name, instance_)) {
        if (Wants(question.type, dns::kTypeSRV)) answers.push_back(SrvRecord(kHostTTL));
        if (Wants(question.type, dns::kTypeTXT)) answers.push_back(TxtRecord(kServiceTTL));
        // An SRV or TXT answer brings the addresses along, which saves the client another query.
        // For other types answers stays empty and this has no effect.
        want_host = true;
      }
      if (dns::SameName(question.name, host_) && Wants(question.type, dns::kTypeA)) {
        for (auto& r : AddressRecords(ifindex, kHostTTL)) answers.push_back(r);
      }
    }
    if (want_instance) {
      extra.push_back(SrvRecord(kHostTTL));
      extra.push_back(TxtRecord(kServiceTTL));
      want_host = true;
    }
    if (want_host) {
      for (auto& r : AddressRecords(ifindex, kHostTTL)) extra.push_back(r);
    }
    auto same = [](const Record& a, const Record& b) {
      // The address is compared as well, because a host with two addresses has two A records that
      // differ in nothing else.
      return a.type == b.type && dns::SameName(a.name, b.name) && a.address == b.address;
    };
    for (auto& r : extra) {
      bool dup = std::any_of(answers.begin(), answers.end(), [&](const Record& x) { return same(x, r); }) ||
                 std::any_of(out.additionals.begin(), out.additionals.end(),
                             [&](const Record& x) { return same(x, r); });
      if (!dup) out.additionals.push_back(r);
    }
    // Moved only now, since the duplicate check above still reads answers.
    out.answers = std::move(answers);
    if (legacy) {
      // A legacy resolver expects its question and id back, short TTLs and
      // no cache-flush bits (RFC 6762 6.7).
      out.id = q.id;
      out.questions = q.questions;
      for (auto* section : {&out.answers, &out.additionals}) {
        for (auto& r : *section) {
          // min keeps a TTL that is already shorter; our own 120 and 4500 both become 10.
          r.ttl = std::min(r.ttl, kLegacyTTL);
          r.cache_flush = false;
        }
      }
    }
    return out;
  }

  const MdnsOptions opts_;
  std::unique_ptr<UdpSocket> sock_;
  const Name service_;
  const Name host_;
  const uint16_t port_;
  std::map<int, Interface> interfaces_;  // fixed after construction

  // Guards the members from txt_ to repeat_at_. The names, port and interfaces above are fixed
  // after construction and are read without it.
  mutable std::mutex mu_;
  // Waited on in Probe; notified on a conflict and when the socket fails.
  std::condition_variable cv_;
  std::vector<std::string> txt_;
  std::string instance_label_;
  Name instance_;
  bool probing_ = false;
  bool conflict_ = false;
  bool claimed_ = false;
  bool shut_ = false;
  std::optional<std::chrono::steady_clock::time_point> repeat_at_;
  std::atomic<bool> alive_{true};

  // Not taken while mu_ is held, so a slow send does not block readers of the state.
  std::mutex send_mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Thread thread_;
};

// Needs just one interface to join the group. Failures on others are tolerated, and the last one
// is reported if none succeeds.
base::Result<std::unique_ptr<UdpSocket>> OpenResponderSocket(int port,
                                                            const std::vector<Interface>& ifs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", "", errno));
  auto sock = UdpSocket::Adopt(fd);
  if (!sock) return base::Fail(sock.error());
  // The host's own responder may hold the port too: both must allow sharing.
  for (auto [name, what] : {std::pair{SO_REUSEADDR, "SO_REUSEADDR"}, {SO_REUSEPORT, "SO_REUSEPORT"}}) {
    // Set before bind, which is where the port would otherwise be refused as in use.
    if (auto err = SetOpt(fd, SOL_SOCKET, name, 1, what)) return base::Fail(err);
  }
  // IP_PKTINFO tells Handle which interface a packet came in on. The loop option lets browsers on
  // this same machine hear the announcements.
  for (auto [name, value, what] : {std::tuple{IP_PKTINFO, 1, "IP_PKTINFO"},
                                   {IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"},
                                   {IP_TTL, 255, "IP_TTL"},
                                   {IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"},
                                   // Only the groups this socket joined, on
                                   // the interfaces it joined them on.
                                   {IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"}}) {
    if (auto err = SetOpt(fd, IPPROTO_IP, name, value, what)) return base::Fail(err);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("listen udp :{}", port), "", errno));
  }
  int joined = 0;
  base::Error last;
  for (const auto& ifc : ifs) {
    ip_mreqn m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    // Joins by interface index, so that the address in the same struct can stay zero.
    m.imr_ifindex = ifc.index;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
      ++joined;
    } else {
      last = base::ErrnoError(fmt::format("join 224.0.0.251 on {}", ifc.name), "", errno);
    }
  }
  if (joined == 0) return base::Fail(last ? last : base::Errorf("no interface joined the group"));
  return std::move(*sock);
}

// A DNS label holds 63 bytes; the name is cut at a character boundary so
// that an alternative's " #20" still fits.
std::string FitLabel(const std::string& name) {
  // The 4 bytes are those of " #20", the longest suffix Claim appends.
  constexpr size_t kRoom = 63 - 4;
  if (name.size() <= kRoom) return name;
  // name[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut
  // would split a character and moves back. With thirty 2-byte characters, byte 59 is such a byte,
  // so 58 bytes and 29 whole characters remain.
  size_t cut = kRoom;
  while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xc0) == 0x80) --cut;
  return name.substr(0, cut);
}

// Holds just the options; each Register and each Browse opens a socket of its own.
class MdnsResponder final : public Responder {
 public:
  explicit MdnsResponder(MdnsOptions opts) : opts_(std::move(opts)) {
    if (opts_.host_label.empty()) opts_.host_label = DefaultHostLabel();
  }

  // Blocks while probing, for three probe intervals per name that turns out to be free. The
  // returned registration already owns its name and has been announced.
  base::Result<std::unique_ptr<Registration>> Register(const Announcement& a) override {
    if (a.interfaces.empty()) return base::Fail(base::Errorf("no usable network interface"));
    if (a.instance.empty()) return base::Fail(base::Errorf("empty instance name"));
    if (a.port <= 0 || a.port > 65535) return base::Fail(base::Errorf("port {} out of range", a.port));
    for (const auto& s : a.txt) {
      if (s.size() > 255) return base::Fail(base::Errorf("TXT string longer than 255 bytes"));
    }
    auto sock = OpenResponderSocket(opts_.port, a.interfaces);
    if (!sock) return base::Fail(sock.error());
    auto reg = std::make_unique<MdnsRegistration>(opts_, a, std::move(*sock));
    if (!reg->Claim(FitLabel(a.instance))) {
      // Tells the two causes of a failed claim apart: a dead socket, or twenty names that are all
      // taken.
      bool alive = reg->Alive();
      reg->Shutdown();
      if (!alive) return base::Fail(base::Errorf("mDNS socket failed while probing"));
      return base::Fail(base::Errorf("no free instance name for {}", a.instance));
    }
    return std::unique_ptr<Registration>(std::move(reg));
  }

  // Queries at once and then at each query_interval, and puts what it finds into out. A context
  // that ends is the normal way out and gives no error. The interface list is read once at the
  // start.
  base::Error Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                     base::Queue<BrowseEntry>* out) override {
    std::vector<Interface> ifs;
    for (auto& ifc : UsableInterfaces(ListInterfaces())) {
      // The socket is IPv4 only, so interfaces without such an address are skipped.
      if (std::any_of(ifc.addresses.begin(), ifc.addresses.end(),
                      [](const IfAddress& a) { return a.IsV4(); })) {
        ifs.push_back(std::move(ifc));
      }
    }
    if (ifs.empty()) return base::Errorf("browse: no usable network interface");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::ErrnoError("socket", "", errno);
    auto sock_r = UdpSocket::Adopt(fd);
    if (!sock_r) return sock_r.error();
    UdpSocket& sock = **sock_r;
    for (auto [name, value, what] : {std::tuple{IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"},
                                     {IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"}}) {
      if (auto err = SetOpt(fd, IPPROTO_IP, name, value, what)) return err;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the system choose a free port. Responders then see a source port other than the
    // mDNS one and reply directly to this socket.
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      return base::ErrnoError("listen udp", "", errno);
    }
    Name svc = dns::NameFromDotted(service + "." + domain);
    Message query;
    // Setting the lowest bit keeps the id from being zero.
    query.id = static_cast<uint16_t>(std::random_device{}() | 1);
    query.questions.push_back({svc, dns::kTypePTR, dns::kClassIN, false});
    auto wire = dns::Serialize(query);
    if (!wire) return base::Errorf("browse: service name {} cannot be written", service);
    sockaddr_in to = GroupAddress(opts_.port);

    std::mutex send_mu;
    std::set<std::string> seen;
    std::string buf(kMaxPacket, '\0');
    auto next_query = std::chrono::steady_clock::now();
    base::Error first_send_err;
    int sent_ok = 0;
    while (!ctx.IsDone()) {
      if (std::chrono::steady_clock::now() >= next_query) {
        for (const auto& ifc : ifs) {
          auto err = SendVia(sock, send_mu, ifc.index, *wire, reinterpret_cast<sockaddr*>(&to), sizeof to);
          if (err && !first_send_err) first_send_err = err;
          if (!err) ++sent_ok;
        }
        // sent_ok counts over all rounds, so this can end the browse only while no send has ever
        // succeeded. Once one has, later failures are tolerated.
        if (sent_ok == 0) return base::Wrap(first_send_err, "browse");
        next_query += opts_.query_interval;
      }
      auto d = sock.Recv(ctx, buf.data(), buf.size(),
                         base::SteadyRemaining(next_query));
      if (!d) {
        // A timeout means that the next query is due, which the top of the loop handles.
        if (base::Is(d.error(), ErrRecvTimeout())) continue;
        break;
      }
      auto msg = dns::Parse(std::string_view(buf.data(), d->size));
      if (!msg || !msg->IsResponse() || d->truncated) continue;
      for (auto& e : Entries(*msg, svc)) {
        // An instance is reported again when its port or TXT strings change, but not for a mere
        // repeat. The zero bytes separate the parts, so that strings "ab","c" and "a","bc" give
        // different keys.
        std::string key = e.instance + '\0' + std::to_string(e.port);
        for (const auto& t : e.txt) key += '\0' + t;
        if (seen.insert(key).second) out->TryPush(std::move(e));
      }
    }
    return {};
  }

 private:
  // Builds one entry per PTR record of the service, joined with the SRV, TXT and A records of the
  // same message. What the message lacks stays at its default.
  static std::vector<BrowseEntry> Entries(const Message& m, const Name& svc) {
    // Both sections are searched as one, because a responder may place the supporting records in
    // either.
    std::vector<const Record*> all;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) all.push_back(&r);
    }
    std::vector<BrowseEntry> out;
    for (const Record* ptr : all) {
      // A zero TTL announces that the instance is going away, so it is not reported as found.
      if (ptr->type != dns::kTypePTR || ptr->ttl == 0 || !dns::SameName(ptr->name, svc)) continue;
      const Name& inst = ptr->target;
      // An instance name is one label in front of the service name. The size check comes first, so
      // that taking the tail and inst[0] is valid.
      if (inst.size() != svc.size() + 1 ||
          !dns::SameName(Name(inst.begin() + 1, inst.end()), svc)) {
        continue;
      }
      BrowseEntry e;
      e.instance = inst[0];
      Name host;
      for (const Record* r : all) {
        if (!dns::SameName(r->name, inst)) continue;
        if (r->type == dns::kTypeSRV) {
          e.port = r->port;
          host = r->target;
        } else if (r->type == dns::kTypeTXT) {
          e.txt = r->txt;
        }
      }
      e.host = dns::NameText(host);
      // A second pass, because the host is known only after the SRV record has been found, and an
      // A record may come before it.
      for (const Record* r : all) {
        if (r->type == dns::kTypeA && !host.empty() && dns::SameName(r->name, host)) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, r->address.data(), text, sizeof text);
          e.addresses.push_back(text);
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  MdnsOptions opts_;
};

}  // namespace

// Opens no socket and starts no thread; that happens in Register and Browse.
std::unique_ptr<Responder> NewMdnsResponder(MdnsOptions options) {
  return std::make_unique<MdnsResponder>(std::move(options));
}

}  // namespace luram::discovery
