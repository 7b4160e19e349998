// A fake sports-events service of our own on loopback, for tests of the
// sports client and the team-rule planner: the team and league paths,
// answering 401 unless the bearer is the configured credential, with the
// events a test sets per team and per league, and scripted faults (500 on
// one path or both, a slow answer, a body of the test's choice). It keeps
// every request as it arrived: the raw request line and the headers.
//
// Thread-safety: every method may be called from any task while requests
// arrive; the destructor stops every connection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/testutil/http_server.h"

namespace luram::testutil {

class FakeSports {
 public:
  explicit FakeSports(std::string token);

  // "http://127.0.0.1:PORT".
  std::string Base() const;

  // The JSON text placed under "events" for a team's or a league's path,
  // as the id reads after percent-decoding (a list, null, an object...).
  // An id without events answers {"events":null}.
  void SetTeam(const std::string& id, std::string events_json);
  void SetLeague(const std::string& id, std::string events_json);

  enum class Path { kTeam, kLeague };
  // Answers 500 on that path (on both when set for both).
  void Fail(Path path, bool fail);
  // The whole body of every 200 answer, in place of the events.
  void SetBody(std::optional<std::string> body);
  // Waited before each answer.
  void SetDelay(base::Duration delay);

  std::vector<SeenRequest> Requests() const { return server_.Requests(); }
  // "GET /team/x/next HTTP/1.1" for each request, in order.
  std::vector<std::string> RequestLines() const;
  size_t Count() const { return server_.Requests().size(); }
  // Stops answering: later requests find no listener.
  void Stop() { server_.Stop(); }

 private:
  Reply Answer(const SeenRequest& r);

  const std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> teams_, leagues_;
  bool fail_team_ = false, fail_league_ = false;
  std::optional<std::string> body_;
  base::Duration delay_{};
  HTTPServer server_;  // last: stops before the state it reads goes
};

// One event object of the service's answers, with the fields that matter in
// tests; the others are left out.
struct SportsEventFields {
  std::string id, name, sport = "Soccer", league_id, league;
  std::string home, away, home_id, away_id;
  std::string timestamp, date, time, status, postponed;
};
std::string SportsEventJSON(const SportsEventFields& f);

// unix as the service writes an event's "strTimestamp" (UTC, "Z").
std::string SportsTimestamp(int64_t unix);

}  // namespace luram::testutil
