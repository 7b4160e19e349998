// One request sent byte for byte over plain HTTP on loopback, for the
// tests that need a body the client holds back or cuts: the App's API
// handler served by a server whose body rules a test shrinks. Tests only.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/netx/tcp.h"

namespace luram::api::apptest {

// request to 127.0.0.1:port, the client's sending side closed after it when
// close_write; the status and the JSON body of the reply (status 0 when no
// whole header came within 5 s).
inline std::pair<int, nlohmann::json> RawCall(int port, const std::string& request, bool close_write) {
  auto c = netx::DialTCP(base::Context(), "127.0.0.1", port);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return {0, nullptr};
  EXPECT_FALSE((*c)->Write(request));
  if (close_write) {
    // The server takes a closed sending side for a client gone away and ends
    // the request's context: give the handler time to pass the token check
    // and wait in the body, where the cut is what it must answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE((*c)->CloseWrite());
  }
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  const size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return {0, got};
  return {std::atoi(got.c_str() + 9), nlohmann::json::parse(got.substr(end + 4), nullptr, false)};
}

}  // namespace luram::api::apptest
