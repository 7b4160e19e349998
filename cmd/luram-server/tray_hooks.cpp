/*
 * Turns tray actions on one server, named by data folder and port, into administrator requests or
 * into opening a page or folder. Where the administrator route fails, polling falls back to the
 * public info route and pairing to the local page. The command parses its flags, waits for an
 * earlier tray if asked, then hands the callbacks to the platform's tray.
 */
#include "cmd/luram-server/tray_hooks.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/open_url.h"
#include "internal/tray/tray.h"

namespace luram::cli {

namespace {

std::string LocalPage(int port) { return fmt::format("https://localhost:{}/", port); }

}  // namespace

platform::TrayHooks TrayHooks(const std::string& data_dir, int port, const AdminLimits& limits,
                              const AdminLimits& info_limits) {
  platform::TrayHooks h;
  h.data_dir = data_dir;
  h.port = port;
  // The lambdas copy their captures, since they run after this function has returned and its
  // reference parameters may be gone.
  h.check_update = [=] { return AdminCall(data_dir, port, "POST", "/v1/admin/update/check", "{}", limits).err; };
  h.apply_update = [=] {
    AdminReply r = AdminCall(data_dir, port, "POST", "/v1/admin/update", "{}", limits);
    // A refusal ("update_busy_recording") comes from a reachable server:
    // elevating would only be refused again.
    if (r.err && !r.body.empty()) return base::Error();
    return r.err;
  };
  h.poll = [=] {
    AdminReply r = AdminCall(data_dir, port, "GET", "/v1/admin/status", std::nullopt, limits);
    if (!r.err) return tray::ParseTrayStatus(r.body);
    PublicReply info = PublicGet(data_dir, port, "/v1/info", info_limits);
    if (info.err) return platform::TrayStatus{};
    platform::TrayStatus s = tray::ParseTrayInfo(info.body);
    // The body fills the name and update offer whatever the status, but only a 200 counts as
    // running: a 503 with a full body shows both with running false.
    s.running = info.status == 200;
    return s;
  };
  h.open_pairing = [=] {
    AdminReply r = AdminCall(data_dir, port, "POST", "/v1/admin/pairing-window", R"({"reset":false})", limits);
    if (!r.err) return base::Error();
    // Any failure, an unreadable key or a 500 alike, leads to the page instead of an error.
    return platform::OpenURL(LocalPage(port));
  };
  h.open_folder = [] { return platform::OpenPath(platform::DefaultRecordingsDir()); };
  h.stop_recording = [=](const std::string& id) {
    std::string path = fmt::format("/v1/admin/recordings/{}/stop", base::EscapePathSegment(id));
    return AdminCall(data_dir, port, "POST", path, "{}", limits).err;
  };
  h.open_web = [port] { return platform::OpenURL(LocalPage(port)); };
  return h;
}

int RunTrayCommand(Console& io, const std::vector<std::string>& args, const platform::Getenv& env,
                   const std::string& root) {
  FlagSet fs("tray");
  AddClientFlags(fs, env, root);
  fs.Int("after-pid", 0, "wait for this process (previous tray) to end first");
  if (auto st = ParseFlags(io, fs, args, {kClientPort})) return *st;
  // An earlier tray that hands over must first let go of the single-instance
  // lock, or this one would find it held and end.
  if (int64_t pid = fs.GetInt("after-pid"); pid > 0 && pid <= UINT32_MAX) {
    // The upper bound keeps the cast exact: 4294967297 would otherwise wrap to process 1.
    platform::WaitProcessExit(static_cast<uint32_t>(pid), std::chrono::seconds(15));
  }
  ClientFlags c = ReadClientFlags(fs);
  (void)platform::RunTray(base::Context::Background(), TrayHooks(c.data, c.port));
  return 0;
}

}  // namespace luram::cli
