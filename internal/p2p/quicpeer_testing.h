// Runs the independent QUIC peer (a Go program on quic-go) from a test and
// reads its results: one JSON object per line, keyed by "step".
//
// Thread-safety: each run is its own process; runs may go on at once.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/testutil/command.h"

namespace luram::p2p::testing {

struct PeerRun {
  int status = -1;
  std::string output;
  std::vector<nlohmann::json> lines;

  // The result of the first step of that name (null when it never ran).
  nlohmann::json Step(std::string_view name) const {
    for (const auto& l : lines) {
      if (l.value("step", "") == name) return l;
    }
    return nullptr;
  }
  // The result of the request step for this method and path.
  nlohmann::json Request(std::string_view method, std::string_view path) const {
    for (const auto& l : lines) {
      if (l.value("step", "") == "req" && l.value("method", "") == method && l.value("path", "") == path) return l;
    }
    return nullptr;
  }
};

inline bool HaveQuicPeer(const char* path) { return path && *path && ::access(path, X_OK) == 0; }

// Runs the peer with these arguments (each quoted for the shell).
inline PeerRun RunQuicPeer(const std::string& peer, const std::vector<std::string>& args) {
  std::string cmd = "'" + peer + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  auto r = testutil::RunCommand(cmd);
  PeerRun run{r.status, r.output, {}};
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) run.lines.push_back(std::move(j));
  }
  return run;
}

}  // namespace luram::p2p::testing
