/*
 * Writes a MoveStatus as a JSON object whose keys keep the order of the assignments, since
 * ordered_json stores them as inserted.
 */
#include "internal/mover/mover_json.h"

namespace luram::mover {

void to_json(nlohmann::ordered_json& j, const MoveStatus& s) {
  j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  j["from"] = s.from;
  j["to"] = s.to;
  j["total"] = s.total;
  j["moved"] = s.moved;
  j["skipped"] = s.skipped;
  j["failed"] = s.failed;
  j["bytesTotal"] = s.bytes_total;
  j["bytesDone"] = s.bytes_done;
  if (!s.current.empty()) j["current"] = s.current;
  if (!s.error.empty()) j["error"] = s.error;
  j["startedAt"] = s.started_at;
  // 0 stands for no end yet.
  if (s.finished_at != 0) j["finishedAt"] = s.finished_at;
}

}  // namespace luram::mover
