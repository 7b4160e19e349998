/*
 * Turns the JSON text of a status or info reply into a TrayStatus without reporting errors: text
 * that does not parse, or is not an object, counts as an empty object. Both entry points share
 * ReadInfo, which ParseTrayStatus applies to the nested "info" object and ParseTrayInfo to the top
 * level.
 */
#include <nlohmann/json.hpp>

#include "internal/tray/tray.h"

namespace luram::tray {

namespace {

using nlohmann::json;

// Each field is read on its own: a field of the wrong type is skipped and the
// rest still shows.
void ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

// A number written as 5.0 is a float to the parser and leaves out as it was.
void ReadInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
}

void ReadFlag(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

json Object(std::string_view reply) {
  // The false turns exceptions off: bad text gives a discarded value, for which is_object is
  // false.
  json j = json::parse(reply, nullptr, false);
  return j.is_object() ? j : json::object();
}

// The result refers into j or to the shared empty object, so j must outlive its use.
const json& Member(const json& j, const char* key) {
  static const json empty = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// The name, the version and the update offer, shared by both replies.
void ReadInfo(const json& info, platform::TrayStatus& s) {
  ReadText(info, "name", s.name);
  ReadText(info, "version", s.version);
  const json& update = Member(info, "update");
  ReadText(update, "available", s.update_available);
  ReadFlag(update, "canApply", s.update_can_apply);
  ReadText(update, "state", s.update_state);
}

}  // namespace

platform::TrayStatus ParseTrayStatus(std::string_view reply) {
  platform::TrayStatus s;
  s.running = true;
  json j = Object(reply);
  ReadInfo(Member(j, "info"), s);
  ReadInt(j, "recordingsActive", s.recording);
  ReadFlag(Member(j, "autostart"), "enabled", s.autostart);
  ReadText(j, "recordingsDir", s.recordings_dir);
  auto list = j.find("inProgress");
  if (list != j.end() && list->is_array()) {
    for (const json& e : *list) {
      // Such an entry takes no place in the list, while an object with bad fields does:
      // [3,{"id":5,"title":"Kept"}] gives one recording with an empty id.
      if (!e.is_object()) continue;
      platform::TrayRecording r;
      ReadText(e, "id", r.id);
      ReadText(e, "title", r.title);
      ReadText(e, "channelName", r.channel_name);
      ReadInt(e, "startedAt", r.started_at);
      ReadInt(e, "endAt", r.end_at);
      ReadInt(e, "bytes", r.bytes);
      ReadInt(e, "durationS", r.duration_s);
      s.in_progress.push_back(std::move(r));
    }
  }
  return s;
}

platform::TrayStatus ParseTrayInfo(std::string_view reply) {
  platform::TrayStatus s;
  s.running = true;
  ReadInfo(Object(reply), s);
  return s;
}

}  // namespace luram::tray
