#include "internal/events/hub.h"

#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logx/logx.h"

namespace luram::events {

struct Subscription::Shared {
  explicit Shared(std::weak_ptr<HubState> h) : hub(std::move(h)) {}
  base::Queue<Event> queue{kSubscriberQueue};
  std::weak_ptr<HubState> hub;
  std::once_flag cancelled;
};

struct HubState {
  std::mutex mu;
  std::set<Subscription::Shared*> subs;
  std::vector<Hub::TapFunc> taps;
};

namespace {

using ordered_json = nlohmann::ordered_json;

void AppendString(std::string& out, std::string_view key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Raw parts are spliced as they are, so a publisher's key order survives. A
// published part was checked once by Publish; any other is checked here and
// left out when it would break the document.
void AppendRaw(std::string& out, std::string_view key, const RawJSON& raw) {
  if (raw.empty()) return;
  RawJSON checked = raw.checked() ? raw : CheckedRaw(raw);
  if (checked.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += checked.text();
}

}  // namespace

RawJSON CheckedRaw(const RawJSON& raw) {
  if (raw.empty() || raw.checked()) return raw;
  std::string_view text = raw.text();
  std::string repaired;
  if (!base::ValidUTF8(text)) {
    repaired = base::ToValidUTF8(text);
    text = repaired;
  }
  RawJSON out;
  if (!ordered_json::accept(text.begin(), text.end())) return out;
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  out.text_ = std::make_shared<const std::string>(text.substr(b, e - b));
  out.checked_ = true;
  return out;
}

namespace detail {

void ShortestNumbers(ordered_json& j) {
  if (j.is_number_float()) {
    if (auto whole = base::WholeNumber(j.get<double>())) j = *whole;
  } else if (j.is_structured()) {
    for (auto& v : j) ShortestNumbers(v);
  }
}

}  // namespace detail

std::string EventJSON(const Event& ev) {
  std::string out = "{\"kind\":";
  out += ordered_json(ev.kind).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  out += ",\"at\":";
  out += std::to_string(ev.at);
  AppendRaw(out, "recording", ev.recording);
  AppendRaw(out, "status", ev.status);
  AppendRaw(out, "data", ev.data);
  if (!ev.device_id.empty()) AppendString(out, "deviceId", ev.device_id);
  if (!ev.stopped_channel_key.empty()) {
    AppendString(out, "stoppedChannelKey", ev.stopped_channel_key);
  }
  if (!ev.stopped_channel_name.empty()) {
    AppendString(out, "stoppedChannelName", ev.stopped_channel_name);
  }
  out += "}";
  return out;
}

Hub::Hub(const base::Clock& clock) : clock_(clock), state_(std::make_shared<HubState>()) {}

Hub::~Hub() {
  // Readers still waiting see the end of their stream rather than hang.
  std::scoped_lock lock(state_->mu);
  for (Subscription::Shared* s : state_->subs) s->queue.Close();
  state_->subs.clear();
}

void Hub::Publish(Event ev) {
  if (ev.at == 0) ev.at = base::UnixSeconds(clock_.Now());
  // Checked once here rather than by every subscriber's writer; a broken
  // part is the publisher's fault and is said so, not silently dropped.
  for (auto [part, name] :
       {std::pair{&ev.recording, "recording"}, std::pair{&ev.status, "status"}, std::pair{&ev.data, "data"}}) {
    if (part->empty() || part->checked()) continue;
    *part = CheckedRaw(*part);
    if (part->empty()) {
      logx::Tagged("server")("event {}: {} part is not valid JSON; left out", base::Quote(ev.kind), name);
    }
  }
  std::scoped_lock lock(state_->mu);
  for (Subscription::Shared* s : state_->subs) s->queue.TryPush(ev);
  for (const TapFunc& tap : state_->taps) {
    try {
      tap(ev);
    } catch (...) {
      // A failing tap must not cost the other taps their event.
    }
  }
}

Subscription Hub::Subscribe() {
  auto shared = std::make_shared<Subscription::Shared>(state_);
  std::scoped_lock lock(state_->mu);
  state_->subs.insert(shared.get());
  return Subscription(std::move(shared));
}

size_t Hub::Subscribers() const {
  std::scoped_lock lock(state_->mu);
  return state_->subs.size();
}

void Hub::Tap(TapFunc fn) {
  if (!fn) return;
  std::scoped_lock lock(state_->mu);
  state_->taps.push_back(std::move(fn));
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (!s_) return;
  Shared* s = s_.get();
  std::call_once(s->cancelled, [s] {
    if (auto hub = s->hub.lock()) {
      std::scoped_lock lock(hub->mu);
      hub->subs.erase(s);
    }
    // Closed only once out of the set: no delivery can reach a closed queue.
    s->queue.Close();
  });
}

std::optional<Event> Subscription::Next(const base::Context& ctx, base::Duration timeout) {
  if (!s_) return std::nullopt;
  return s_->queue.Pop(ctx, timeout);
}

std::optional<Event> Subscription::TryNext() {
  if (!s_) return std::nullopt;
  return s_->queue.TryPop();
}

bool Subscription::Ended() { return !s_ || s_->queue.Drained(); }

base::Waitable* Subscription::Ready() { return s_ ? &s_->queue : nullptr; }

}  // namespace luram::events
