/*
 * Decides which recordings have gone wrong recently and tells the registered devices through a
 * push relay, aiming at one alert per recording and kind. Loop runs CheckAlerts on a fixed beat,
 * and early when the hub reports a failed recording. A pass takes recent rows from the store, lets
 * AlertFor pick a kind, builds the message with AlertPush and sends it. Two setting rows carry the
 * result across restarts: alerts already sent, and alerts still owed to single devices. sent_ and
 * owed_ mirror them in memory, so a failed write does not cause a repeat while the process runs.
 */
#include "internal/app/alerts.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/shown_recording.h"
#include "internal/base/text.h"
#include "internal/events/hub.h"
#include "internal/httpx/client.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;
using OJ = nlohmann::ordered_json;

constexpr base::Duration kInterval = 20s;
constexpr base::Duration kWindow = 24h;
constexpr int64_t kMaxRecordings = 300;
constexpr base::Duration kAlertAge = 2h;
constexpr base::Duration kStartGrace = 60s;
// Much longer than kAlertAge, so a failure is too old to alert before its entry is dropped.
constexpr base::Duration kMemoryKept = 7 * 24h;
constexpr size_t kMaxTargets = 10;
constexpr base::Duration kSendLimit = 20s;
constexpr base::Duration kClientTimeout = 25s;

constexpr std::string_view kFailed = "failed";
constexpr std::string_view kNotStarted = "not_started";
constexpr std::string_view kInterrupted = "interrupted";

// Passes never overlap, whichever App runs them.
std::mutex& PassLock() {
  static std::mutex mu;
  return mu;
}

std::string MemoryKey(std::string_view kind, std::string_view id) { return std::string(kind) + ":" + std::string(id); }

bool Remembered(const AlertMemory& memory, std::string_view kind, std::string_view id) {
  auto it = memory.find(MemoryKey(kind, id));
  return it != memory.end() && it->second > 0;
}

// The owed alerts' row; "" when nothing is owed.
std::string EncodeOwed(const OwedAlerts& owed) {
  if (owed.empty()) return "";
  OJ j = OJ::object();
  for (const auto& [key, o] : owed) {
    OJ tokens = OJ::array();
    for (const auto& t : o.tokens) tokens.push_back(t);
    j[key] = {{"at", o.at}, {"tokens", std::move(tokens)}};
  }
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

// nullopt for a row that does not read, in whole or in any entry.
std::optional<OwedAlerts> DecodeOwed(std::string_view text) {
  OwedAlerts owed;
  if (text.empty()) return owed;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_object()) return std::nullopt;
    auto at = value.find("at");
    auto tokens = value.find("tokens");
    if (at == value.end() || !at->is_number_integer() || tokens == value.end() || !tokens->is_array()) {
      return std::nullopt;
    }
    OwedAlert& o = owed[key];
    o.at = at->get<int64_t>();
    for (const auto& t : *tokens) {
      if (!t.is_string()) return std::nullopt;
      o.tokens.insert(t.get<std::string>());
    }
  }
  return owed;
}

// Reasons whose body text names the provider's HTTP status.
bool ReasonWithCode(std::string_view reason) {
  return reason == recorder::kReasonProviderError || reason == recorder::kReasonProviderRefused ||
         reason == recorder::kReasonChannelUnavailable || reason == recorder::kReasonConnectionLimit;
}

}  // namespace

// ---- Registrations

std::string EncodeDevicePush(const DevicePush& p) {
  OJ j;
  j["token"] = p.token;
  j["env"] = p.env;
  j["enabled"] = p.enabled;
  j["at"] = p.at;
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

// A missing or null field keeps DevicePush's default; a field of an incompatible type makes get
// throw, and the whole registration is discarded.
std::optional<DevicePush> DecodeDevicePush(std::string_view text) {
  if (text.empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DevicePush p;
  try {
    if (auto it = j.find("token"); it != j.end() && !it->is_null()) p.token = it->get<std::string>();
    if (auto it = j.find("env"); it != j.end() && !it->is_null()) p.env = it->get<std::string>();
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) p.enabled = it->get<bool>();
    if (auto it = j.find("at"); it != j.end() && !it->is_null()) p.at = it->get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return p;
}

// ---- Deciding and composing

std::string AlertFor(const store::Recording& row, const std::optional<recorder::Failure>& failure, base::Time now) {
  if (!failure) return "";
  // Either age alone silences the alert: a recording that ended three hours ago stays quiet even
  // if its failure was noted a minute ago.
  if (now - base::FromUnix(row.end_at) > kAlertAge || now - base::FromUnix(failure->at) > kAlertAge) return "";
  // A recording not yet failed gets a minute to recover: a start at 20:00:00 yields nothing at
  // 20:00:40 and may yield an alert from 20:01:00. A failed one skips the wait.
  if (row.state != kFailed && now - base::FromUnix(row.start_at) < kStartGrace) return "";
  // A failed row that never got a start time counts as not started.
  if (row.state == kFailed) return std::string(row.started_at != 0 ? kFailed : kNotStarted);
  if (row.state == "recording") {
    // A failure noted before started_at came before the recording got going, so it is no
    // interruption.
    if (row.started_at > 0 && failure->at >= row.started_at) return std::string(kInterrupted);
    return "";
  }
  if (row.state == "scheduled") return std::string(kNotStarted);
  return "";
}

// Sends text keys and arguments, not finished text, so the wording is left to the receiving side.
// For kind failed and id a1, with a reason listed in ReasonWithCode and status 403, the push id is
// failed-a1, the body key ends in _code, and the args are title, channel name and 403. Without a
// code the args stop at the channel name.
dvrpush::Push AlertPush(std::string_view kind, const recorder::RecordingJSON& view, const recorder::Failure& failure,
                        std::vector<dvrpush::Target> targets) {
  const bool code = failure.status > 0 && ReasonWithCode(failure.reason);
  std::string title(base::TrimSpace(view.title));
  if (title.empty()) title = view.channel_name;
  dvrpush::Push p;
  p.id = std::string(kind) + "-" + view.id;
  p.targets = std::move(targets);
  p.title_key = "recording.push.title_" + std::string(kind);
  p.body_key = "recording.push.reason_" + failure.reason + (code ? "_code" : "");
  p.args = {title, view.channel_name};
  if (code) p.args.push_back(std::to_string(failure.status));
  p.thread = "luram-recordings";
  p.data = {{"recordingId", view.id}, {"alert", std::string(kind)}};
  return p;
}

// ---- Alerts

base::Result<std::unique_ptr<Alerts>> Alerts::New(AlertDeps deps) {
  return std::unique_ptr<Alerts>(new Alerts(std::move(deps)));
}

Alerts::Alerts(AlertDeps deps) : d_(std::move(deps)), wake_(std::make_shared<base::ClockSignal>()) {
  if (!d_.clock) d_.clock = &base::SystemClock();
  if (!d_.new_request) d_.new_request = dvrpush::NewRequest;
  if (!d_.send) {
    d_.send = [](const base::Context& ctx, httpx::Client& client, const std::string& url, const dvrpush::Request& req) {
      return dvrpush::Send(ctx, client, url, req);
    };
  }
}

Alerts::~Alerts() = default;

base::Time Alerts::Now() const { return d_.clock->Now(); }

bool Alerts::RelayOff() const { return base::EqualFold(d_.relay_url ? d_.relay_url() : "", "off"); }

void Alerts::Loop(const base::Context& ctx) {
  // A tap cannot be removed: it holds the wake-up itself, so an event
  // published after the loop ended only marks it.
  if (d_.hub) {
    d_.hub->Tap([wake = wake_](const events::Event& ev) {
      if (ev.kind == events::kRecordingFailed) wake->Notify();
    });
  }
  base::Time next = Now() + kInterval;
  for (;;) {
    const base::Time now = Now();
    if (now >= next) {
      // Ticks missed by a long pass are dropped, as a ticker drops them.
      while (next <= now) next += kInterval;
    } else if (!wake_->Sleep(ctx, *d_.clock, next - now)) {
      // A sleep that ends without an event goes back to the top, where the clock decides whether
      // next has come. An event falls through to the pass and leaves next as it was.
      if (ctx.IsDone()) return;
      continue;
    }
    if (ctx.IsDone()) return;
    CheckAlerts(ctx);
  }
}

void Alerts::CheckAlerts(const base::Context& ctx) {
  // Held to the end, since a pass reads both rows, changes them and writes them back; two at once
  // could send an alert twice.
  std::scoped_lock pass(PassLock());
  // Checked before anything is read. No alert is marked as sent while the relay is off, so one
  // still recent enough goes out once it is back on.
  if (RelayOff()) return;
  const base::Time now = Now();
  store::RecordingFilter filter;
  filter.states = {"scheduled", "recording", "failed"};
  filter.updated_since = base::UnixSeconds(now - kWindow);
  filter.limit = kMaxRecordings;
  auto rows = d_.store->ListRecordings(ctx, filter);
  if (!rows || rows->empty()) return;

  AlertMemory memory = AlertsSent(ctx);
  const std::string owed_row = d_.store->Setting(ctx, kAlertOwedRow);
  OwedAlerts owed = AlertsOwed(owed_row);
  // Filled at the first alert due, so a pass with nothing due reads no registrations.
  std::optional<std::vector<dvrpush::Target>> targets;
  bool sent_any = false;
  bool whole = true;                 // the pass went over every recording
  std::set<std::string> considered;  // the alerts due in this pass
  for (const auto& row : *rows) {
    if (ctx.IsDone()) break;
    const store::Recording full = WithPendingIncidents(d_.rec, row);
    const std::optional<recorder::Failure> failure = recorder::FailureOf(full);
    std::string kind = AlertFor(full, failure, now);
    if (kind.empty()) continue;
    // A recording that broke off without one byte captured is reported as not started. An unknown
    // size, -1, keeps the kind.
    if ((kind == kInterrupted || kind == kFailed) && CapturedBytes(ctx, row.id) == 0) kind = kNotStarted;
    if (Remembered(memory, kind, row.id)) continue;
    // A recording already reported as not started may later turn failed, which is no news to the
    // user. Interrupted is not checked, so a failed alert can follow it.
    if (kind == kFailed && Remembered(memory, kNotStarted, row.id)) continue;

    if (!targets) {
      targets = PushTargets(ctx);
      // Leaving here writes nothing: the alert stays unsent and can go out once a device
      // registers.
      if (targets->empty()) return;
    }
    const std::string key = MemoryKey(kind, row.id);
    considered.insert(key);
    std::vector<dvrpush::Target> to = *targets;
    if (auto it = owed.find(key); it != owed.end()) {
      // The other devices have it already.
      std::erase_if(to, [&](const dvrpush::Target& t) { return !it->second.tokens.contains(t.token); });
      if (to.empty()) {
        // Those still owed it are no longer registered.
        owed.erase(it);
        // Marked as sent although nothing went out in this pass, so later passes do not offer it
        // to the remaining devices again.
        memory[key] = sent_[key] = base::UnixSeconds(now);
        sent_any = true;
        continue;
      }
    }
    dvrpush::Push push = AlertPush(kind, RecJSON(ctx, *d_.store, d_.rec, row), *failure, to);
    auto req = d_.new_request(now, *d_.identity, push);
    if (!req) {
      if (!std::exchange(request_failure_logged_, true)) {
        d_.log("alert {} {} not sent: {}", kind, row.id, req.error().Message());
      }
      // What comes after waits for the next pass.
      whole = false;
      break;
    }
    if (!client_) {
      httpx::ClientOptions o;
      o.header_timeout = kClientTimeout;
      client_ = httpx::Client::New(o);
    }
    dvrpush::SendOutcome out;
    {
      auto [send_ctx, cancel] = base::WithTimeout(ctx, kSendLimit);
      out = d_.send(send_ctx, *client_, d_.relay_url(), *req);
      cancel();
    }
    // Done before the error check, so tokens reported invalid are dropped even when the send
    // failed.
    ForgetDeadTokens(ctx, out.result.invalid);
    if (out.err) {
      d_.log("alert {} {} not sent: {}", kind, row.id, out.err.Message());
      continue;
    }
    // Delivered to some: the next pass sends it to the devices it failed
    // for, and only to those.
    std::set<std::string> failed;
    for (const auto& t : to) {
      if (std::ranges::find(out.result.failed, t.token) != out.result.failed.end()) failed.insert(t.token);
    }
    if (!failed.empty()) {
      d_.log("alert {} {} sent to {} device(s) (reason {}), {} to try again: {}", kind, row.id, out.result.sent,
             failure->reason, failed.size(), out.result.error);
      OwedAlert& o = owed[key];
      // Keeps the time of the first partial delivery; SaveAlertsOwed counts the seven days from
      // it.
      if (o.at == 0) o.at = base::UnixSeconds(now);
      o.tokens = std::move(failed);
      continue;
    }
    d_.log("alert {} {} sent to {} device(s) (reason {})", kind, row.id, out.result.sent, failure->reason);
    owed.erase(key);
    memory[key] = sent_[key] = base::UnixSeconds(now);
    sent_any = true;
  }
  // What a pass over every recording no longer finds due is owed nobody.
  if (whole && !ctx.IsDone()) std::erase_if(owed, [&](const auto& kv) { return !considered.contains(kv.first); });
  // Sent is saved before owed: if the process ends between the two, the alert counts as sent, and
  // the stale owed entry is passed over and then dropped.
  if (sent_any) SaveAlertsSent(ctx, std::move(memory));
  SaveAlertsOwed(ctx, std::move(owed), owed_row);
}

std::vector<dvrpush::Target> Alerts::PushTargets(const base::Context& ctx) {
  std::vector<dvrpush::Target> out;
  auto devices = d_.store->Devices(ctx, false);
  if (!devices) return out;
  for (const auto& dev : *devices) {
    if (out.size() >= kMaxTargets) break;
    auto reg = DecodeDevicePush(d_.store->Setting(ctx, std::string(kPushRowPrefix) + dev.id));
    if (!reg || !reg->enabled || reg->token.empty()) continue;
    // The relay's error texts may quote a token back; it never reaches
    // the log.
    logx::RegisterSecret(reg->token);
    out.push_back({reg->token, reg->env});
  }
  return out;
}

void Alerts::ForgetDeadTokens(const base::Context& ctx, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return;
  const std::set<std::string, std::less<>> dead(tokens.begin(), tokens.end());
  auto devices = d_.store->Devices(ctx, false);
  if (!devices) return;
  for (const auto& dev : *devices) {
    const std::string key = std::string(kPushRowPrefix) + dev.id;
    auto reg = DecodeDevicePush(d_.store->Setting(ctx, key));
    // Only a row that still holds a dead token is cleared; a device that has registered a new one
    // keeps it.
    if (reg && dead.contains(reg->token)) (void)d_.store->SetSetting(ctx, key, "");
  }
}

AlertMemory Alerts::AlertsSent(const base::Context& ctx) {
  AlertMemory memory;
  nlohmann::json j = nlohmann::json::parse(d_.store->Setting(ctx, kAlertMemoryRow), nullptr, false);
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (!value.is_number_integer()) {
        memory.clear();
        break;
      }
      memory[key] = value.get<int64_t>();
    }
  }
  // The later time wins: a stored 100 and a sent_ value of 250 give 250. operator[] yields 0 for a
  // key the row lacks.
  for (const auto& [key, at] : sent_) memory[key] = std::max(memory[key], at);
  return memory;
}

void Alerts::SaveAlertsSent(const base::Context& ctx, AlertMemory memory) {
  const int64_t cutoff = base::UnixSeconds(Now() - kMemoryKept);
  std::erase_if(memory, [cutoff](const auto& kv) { return kv.second < cutoff; });
  // Kept even if the write below fails, so this process does not repeat the alerts.
  sent_ = memory;
  OJ j = OJ::object();
  for (const auto& [key, at] : memory) j[key] = at;
  (void)d_.store->SetSetting(ctx, kAlertMemoryRow, j.dump(-1, ' ', false, OJ::error_handler_t::replace));
}

OwedAlerts Alerts::AlertsOwed(std::string_view row) {
  std::optional<OwedAlerts> owed = DecodeOwed(row);
  if (!owed) {
    // Its text holds push tokens: none of it reaches the log.
    if (!std::exchange(unreadable_owed_logged_, true)) {
      d_.log("alert memory {} does not read: its alerts go to every device again", kAlertOwedRow);
    }
    owed.emplace();
  }
  // A key the process is done with may come back from a row it could not
  // write over: it is remembered as sent, or no longer due, and the pass
  // drops it again.
  for (const auto& [key, o] : owed_) (*owed)[key] = o;
  return std::move(*owed);
}

void Alerts::SaveAlertsOwed(const base::Context& ctx, OwedAlerts owed, std::string_view row) {
  const int64_t cutoff = base::UnixSeconds(Now() - kMemoryKept);
  std::erase_if(owed, [cutoff](const auto& kv) { return kv.second.at < cutoff; });
  const std::string text = EncodeOwed(owed);
  owed_ = std::move(owed);
  // Written only when the text changed. Comparing with the row read at the start of the pass, not
  // with owed_, means a failed write is tried again next time.
  if (text != row) (void)d_.store->SetSetting(ctx, kAlertOwedRow, text);
}

// Bytes over all parts; -1 when there is no recorder or the parts cannot be read, so that the
// caller can tell unknown from an empty recording.
int64_t Alerts::CapturedBytes(const base::Context& ctx, const std::string& id) {
  if (!d_.rec) return -1;
  auto parts = d_.rec->Parts(ctx, id);
  if (!parts) return -1;
  int64_t sum = 0;
  for (const auto& p : parts->parts) sum += p.size;
  return sum;
}

}  // namespace luram::app
