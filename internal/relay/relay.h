// The relay service: joins clients outside a home to the server of that
// home without any router configuration. A server keeps one control link
// (WebSocket /v1/server) on which it proves that it holds the room's key;
// a client (the browser page on /v1/client, the companion app on /v1/app)
// asks for a stream, the relay sends "open" on the control link, and the
// server dials a data link (/v1/data) that the relay joins to the client.
// The relay also takes the servers' signed push requests and page
// announces, and hosts the page.
//
// One relay holds the control links of many homes, so it runs on event
// loops, one per core, each connection on a strand of one loop; rooms live
// in the Directory.
//
// Close codes of a client's stream (the README lists them too): 4404 no
// server in the room (or it left before the stream opened), 4429 the
// room's stream limit, 4504 the server did not open the stream in time,
// 4408 the stream was idle; 1000 when the other end closed, 1001 when it
// was lost.
//
// Thread-safety: New, Run and the destructor belong to one thread; Stop and
// Address may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/relay/directory.h"
#include "internal/relay/options.h"

namespace luram::relay {

inline constexpr int kCloseNoServer = 4404;
inline constexpr int kCloseTooManyStreams = 4429;
inline constexpr int kCloseJoinTimeout = 4504;
inline constexpr int kCloseIdle = 4408;

class Relay {
 public:
  // Sets the relay up and binds its listener; nothing is served before
  // Run. A null directory means one in memory.
  static base::Result<std::unique_ptr<Relay>> New(Options options, std::unique_ptr<Directory> directory = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The address listened on ("127.0.0.1:41234").
  std::string Address() const;

  // Serves until Stop; returns once every connection is closed and every
  // event loop has ended. Call once.
  void Run();

  // Makes Run return; callable from any thread, also before Run.
  void Stop();

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace luram::relay
