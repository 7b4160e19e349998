/*
 * Answers DNS questions over UDP from one thread. The constructor brings up loopback, mounts the
 * resolver file, binds the socket and starts the thread last; a failed step leaves ok() false.
 * Serve picks a reply by the first label, or stores the question in held_ for Release to answer
 * from its caller's thread. The mutex guards held_ and both flags.
 */
#include "internal/testutil/fake_dns.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "internal/testutil/command.h"

namespace luram::testutil {

namespace {
constexpr int kNoSuchName = 3;
constexpr int kServerFailure = 2;
}  // namespace

FakeNameServer::FakeNameServer() {
  if (RunCommand("ip link set lo up").status != 0) return;
  std::string conf = dir_.Join("resolv.conf");
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) return;
  std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
  std::fclose(f);
  mounted_ = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (bound_) thread_ = base::Thread("fake-dns", [this] { Serve(); });
}

FakeNameServer::~FakeNameServer() {
  // The thread must be joined before the socket closes, since Serve still polls it.
  stop_.Close();
  thread_.Join();
  if (fd_ >= 0) ::close(fd_);
  if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
}

size_t FakeNameServer::Held() {
  std::scoped_lock lock(mu_);
  return held_.size();
}

void FakeNameServer::Release() {
  std::scoped_lock lock(mu_);
  // Set under the lock Serve takes, so a later "hang" question is answered at once and not added
  // to held_.
  released_ = true;
  for (const auto& q : held_) Answer(q, kNoSuchName, false);
  held_.clear();
}

void FakeNameServer::SetFailing(bool failing) {
  std::scoped_lock lock(mu_);
  failing_ = failing;
}

void FakeNameServer::Serve() {
  char buf[1500];
  while (!stop_.IsClosed()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for the loop to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A 12-byte header, an empty name's one byte, and 4 bytes of type and class make 17, so
    // packet[12] is there for FirstLabel.
    if (n < 17) continue;
    Question q{std::string(buf, static_cast<size_t>(n)), from};
    std::string name = FirstLabel(q.packet);
    std::scoped_lock lock(mu_);
    if (failing_) {
      Answer(q, kServerFailure, false);
    } else if (name.starts_with("hang") && !released_) {
      held_.push_back(std::move(q));
    } else if (name.starts_with("hang") || name.starts_with("nx")) {
      Answer(q, kNoSuchName, false);
    } else if (name.starts_with("servfail")) {
      Answer(q, kServerFailure, false);
    } else {
      Answer(q, 0, true);
    }
  }
}

std::string FakeNameServer::FirstLabel(const std::string& packet) {
  auto len = static_cast<unsigned char>(packet[12]);
  return packet.substr(13, len);
}

void FakeNameServer::Answer(const Question& q, int rcode, bool address) {
  // Steps from label to label: "nx.tv" moves end from 12 to 15 to 18, and the 5 bytes below make
  // 23, the length of header and question.
  size_t end = 12;
  while (end < q.packet.size() && q.packet[end] != 0) end += 1 + static_cast<unsigned char>(q.packet[end]);
  end += 5;  // the root label, the type and the class
  if (end > q.packet.size()) return;
  std::string reply = q.packet.substr(0, end);
  // Other types, such as AAAA, get a success reply with no records.
  bool type_a = q.packet[end - 4] == 0 && q.packet[end - 3] == 1;
  bool with_answer = address && type_a && rcode == 0;
  reply[2] = static_cast<char>(0x80 | (q.packet[2] & 0x01));  // a reply; recursion as asked
  reply[3] = static_cast<char>(0x80 | rcode);                 // recursion available
  reply[6] = 0;
  reply[7] = with_answer ? 1 : 0;
  // Zeroes the authority and additional counts, as the reply was cut after the question.
  for (int i = 8; i < 12; ++i) reply[i] = 0;
  if (with_answer) {
    // The record's name, 0xc00c, is a compression pointer to the question's name at offset 12.
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    reply.append(reinterpret_cast<const char*>(rr), sizeof rr);
  }
  (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
}

}  // namespace luram::testutil
