/*
 * Checks the hub's delivery rules step by step, then the JSON form of events and the publishing of
 * encoded values. Events carry a number in their time field, so a test can tell from the times
 * alone which ones arrived and in what order. TryNext takes what is already queued, while Next is
 * used where waiting, waking or ending matters. Fixed clocks make stamped times exact, and the log
 * output is swapped for a collector where the number of messages counts.
 */
#include "internal/events/hub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/thread.h"
#include "internal/events/hub_json.h"
#include "internal/logx/logx.h"
#include "internal/testutil/cleanup.h"

namespace luram::events {
namespace {

using namespace std::chrono_literals;

// The offset of 1000 keeps the time away from 0 for small i, because the hub replaces a time of 0
// with its clock's. Numbered(7) has the time 1007.
Event Numbered(int i) {
  Event ev;
  ev.kind = "status";
  ev.at = 1000 + i;
  return ev;
}

// Takes only what is queued now and never waits, so it must run after the publishing is done. The
// offset added by Numbered is taken off again.
std::vector<int64_t> DrainAts(Subscription& sub) {
  std::vector<int64_t> out;
  while (auto ev = sub.TryNext()) out.push_back(ev->at - 1000);
  return out;
}

TEST(HubTest, FullQueueDropsOnlyForThatSubscriber) {
  Hub hub;
  Subscription idle = hub.Subscribe();
  Subscription reader = hub.Subscribe();
  std::vector<int64_t> read;
  for (int i = 0; i < 100; ++i) {
    // The reader is emptied after each publish and holds at most one event, while the idle queue
    // fills at event 63 and misses the 36 from 64 to 99. A full queue thus refuses new events and
    // keeps the old ones.
    hub.Publish(Numbered(i));
    while (auto ev = reader.TryNext()) read.push_back(ev->at - 1000);
  }
  std::vector<int64_t> want_all(100), want_first(kSubscriberQueue);
  for (int i = 0; i < 100; ++i) want_all[i] = i;
  for (size_t i = 0; i < kSubscriberQueue; ++i) want_first[i] = static_cast<int64_t>(i);
  EXPECT_EQ(read, want_all);
  EXPECT_EQ(DrainAts(idle), want_first) << "the first 64 after subscribing, the rest missed";
}

TEST(HubTest, CancelDrainsThenEndsAndActsOnce) {
  Hub hub;
  hub.Publish(Numbered(0));  // before subscribing: never seen
  Subscription sub = hub.Subscribe();
  {
    // The inner scope ends this subscription by destruction alone, without a call to Cancel.
    Subscription dropped = hub.Subscribe();
    EXPECT_EQ(hub.Subscribers(), 2u);
  }
  EXPECT_EQ(hub.Subscribers(), 1u) << "a subscription that goes away leaves the hub";
  hub.Publish(Numbered(1));
  hub.Publish(Numbered(2));
  sub.Cancel();
  EXPECT_EQ(hub.Subscribers(), 0u);
  // Published after the cancel, so it must not follow 1002 in the stream.
  hub.Publish(Numbered(3));
  sub.Cancel();
  base::Context bg;
  auto first = sub.Next(bg, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at, 1001);
  EXPECT_FALSE(sub.Ended()) << "one event still queued";
  auto second = sub.Next(bg, 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at, 1002);
  EXPECT_TRUE(sub.Ended());
  EXPECT_FALSE(sub.Next(bg));  // returns at once: the stream has ended
  EXPECT_EQ(base::WaitAny(bg, 1s, {sub.Ready()}), 0) << "an ended stream is ready";
}

TEST(HubTest, NextWakesOnPublishAndHonoursContext) {
  Hub hub;
  Subscription sub = hub.Subscribe();
  base::Context bg;
  // An empty result can mean a timeout, a finished context or an ended stream. Ended tells the
  // last from the others, hence the checks that follow the waits here.
  EXPECT_FALSE(sub.Next(bg, 5ms));
  EXPECT_FALSE(sub.Ended());

  base::Thread publisher("publisher", [&] {
    base::SleepFor(bg, 20ms);
    hub.Publish(Numbered(7));
  });
  auto ev = sub.Next(bg);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at, 1007);

  auto [ctx, cancel] = base::WithCancel(bg);
  // The pause makes it likely that Next is already waiting when the context is cancelled, so the
  // wake-up itself is exercised.
  base::Thread canceller("canceller", [&, cancel = cancel] {
    base::SleepFor(bg, 20ms);
    cancel();
  });
  EXPECT_FALSE(sub.Next(ctx));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_FALSE(sub.Ended());
}

TEST(HubTest, DestroyedHubEndsItsStreams) {
  auto hub = Hub::New();
  Subscription sub = hub->Subscribe();
  hub->Publish(Numbered(1));
  hub.reset();
  // The queue outlives the hub: an event delivered before the hub was destroyed can still be
  // taken, and only then has the stream ended.
  EXPECT_TRUE(sub.TryNext());
  EXPECT_TRUE(sub.Ended());
  sub.Cancel();  // the hub is gone: nothing to leave
}

TEST(HubTest, StampsOnlyUnsetTimes) {
  // The extra 900ms shows that the stamp is cut to whole seconds: it stays at ...123 and is not
  // rounded up to ...124.
  base::ManualClock clock(base::FromUnix(1'700'000'123) + 900ms);
  Hub hub(clock);
  Subscription sub = hub.Subscribe();
  struct Case {
    // Only 0 counts as unset; a negative time is a given time and is kept.
    int64_t at, want;
  } cases[] = {{0, 1'700'000'123}, {42, 42}, {-5, -5}};
  for (const Case& c : cases) {
    Event ev;
    ev.kind = "status";
    ev.at = c.at;
    hub.Publish(ev);
    auto got = sub.TryNext();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at, c.want) << "published with " << c.at;
  }
}

TEST(HubTest, TapsSeeLaterEventsInOrderAfterTheQueues) {
  Hub hub;
  Subscription sub = hub.Subscribe();
  hub.Publish(Numbered(0));
  ASSERT_TRUE(sub.TryNext());

  std::vector<std::string> calls;
  hub.Tap([&](const Event& ev) {
    // Taking the event inside the tap shows whether it was queued by then: q for yes, a dash for
    // no. Event 0 was published before the tap was added, so no call carries its number.
    auto queued = sub.TryNext();
    calls.push_back("a" + std::to_string(ev.at - 1000) + (queued ? "q" : "-"));
  });
  hub.Tap([&](const Event&) { throw std::runtime_error("broken tap"); });
  hub.Tap([&](const Event& ev) { calls.push_back("c" + std::to_string(ev.at - 1000)); });
  // A null tap must be accepted without disturbing the calls of the others.
  hub.Tap(nullptr);
  hub.Publish(Numbered(1));
  hub.Publish(Numbered(2));
  EXPECT_EQ(calls, (std::vector<std::string>{"a1q", "c1", "a2q", "c2"}))
      << "the queues hold the event before taps run; a throwing tap skips nobody";
}

TEST(EventJSONTest, KeyOrderNestingAndOmission) {
  struct Case {
    const char* name;
    Event ev;
    std::string want;
  };
  Event full;
  full.kind = "preempt";
  full.at = 1700000000;
  // The keys b and a are out of alphabetical order on purpose: raw text has to pass through
  // without being sorted. The data part below has outer white space, which must go.
  full.recording = RawJSON(R"({"id":"r1","b":1,"a":2})");
  full.status = RawJSON("[1,2]");
  full.data = RawJSON(" {\"waitSeconds\":5}\n");
  full.device_id = "dev";
  full.stopped_channel_key = "ch-1";
  full.stopped_channel_name = "News \"HD\"";
  Event bad_raw;
  bad_raw.kind = "status";
  bad_raw.at = 1;
  // Three cases in one event: cut-off JSON is dropped, a bad byte inside a valid string is
  // replaced, and a literal null stays, since it is a value and not an absent part.
  bad_raw.recording = RawJSON("{\"id\":");
  bad_raw.data = RawJSON("\"\xff\"");
  bad_raw.status = RawJSON("null");
  Event bad_text;
  bad_text.kind = "st\xc3";
  bad_text.at = 2;
  bad_text.stopped_channel_name = "Caf\xe9";
  Case cases[] = {
      {"only kind and at", Numbered(-1000), R"({"kind":"status","at":0})"},
      {"every part in order", full,
       R"({"kind":"preempt","at":1700000000,"recording":{"id":"r1","b":1,"a":2},)"
       R"("status":[1,2],"data":{"waitSeconds":5},"deviceId":"dev",)"
       R"("stoppedChannelKey":"ch-1","stoppedChannelName":"News \"HD\""})"},
      {"raw parts that are not JSON are left out, invalid UTF-8 in them repaired", bad_raw,
       "{\"kind\":\"status\",\"at\":1,\"status\":null,\"data\":\"\xef\xbf\xbd\"}"},
      {"invalid UTF-8 in texts", bad_text,
       "{\"kind\":\"st\xef\xbf\xbd\",\"at\":2,\"stoppedChannelName\":\"Caf\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    std::string got = EventJSON(c.ev);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.name;
  }
}

struct Rec {
  std::string id;
  int size = 0;
};
void to_json(nlohmann::ordered_json& j, const Rec& r) { j = nlohmann::ordered_json{{"id", r.id}, {"size", r.size}}; }
struct Unencodable {};
// Throws during conversion, which takes Encode into its catch branch and so yields an empty part.
void to_json(nlohmann::ordered_json&, const Unencodable&) { throw std::runtime_error("no"); }

TEST(PublishJSONTest, EncodesGivenPartsAndDropsFailures) {
  base::ManualClock clock(base::FromUnix(77));
  Hub hub(clock);
  Subscription sub = hub.Subscribe();
  // Takes one event and renders it. The placeholder makes an event that never arrived show up as a
  // plain mismatch.
  auto next = [&] {
    auto ev = sub.TryNext();
    return ev ? EventJSON(*ev) : std::string("<none>");
  };

  PublishJSON(hub, "status");
  EXPECT_EQ(next(), R"({"kind":"status","at":77})");

  PublishJSON(hub, "disk_full", Rec{"r1", 3}, nlohmann::ordered_json{{"recordingId", "r1"}});
  EXPECT_EQ(next(), R"({"kind":"disk_full","at":77,"recording":{"id":"r1","size":3},)"
                    R"("data":{"recordingId":"r1"}})");

  // Two ways to an absent part: the recording fails to encode, and the optional holds nothing. The
  // event itself is still published.
  PublishJSON(hub, "conflict", Unencodable{}, std::optional<Rec>());
  EXPECT_EQ(next(), R"({"kind":"conflict","at":77})") << "failures and empty values left out";

  PublishJSON(hub, "pairing_window", nullptr,
              nlohmann::ordered_json{{"open", true}, {"until", 1700000000}, {"t", "\xfe"}});
  EXPECT_EQ(next(),
            "{\"kind\":\"pairing_window\",\"at\":77,"
            "\"data\":{\"open\":true,\"until\":1700000000,\"t\":\"\xef\xbf\xbd\"}}");
}

TEST(PublishJSONTest, WholeNumbersInTheirShortestForm) {
  Hub hub;
  Subscription sub = hub.Subscribe();
  // 5.0, 1.0 and -0.0 are whole and print as 5, 1 and 0. 12.5 has a fraction and 1e300 is beyond
  // any 64-bit integer, so both stay doubles.
  PublishJSON(hub, "disk_low", nullptr,
              nlohmann::ordered_json{{"freeBytes", 5.0}, {"percent", 12.5}, {"list", {1.0, -0.0, 1e300}}});
  auto ev = sub.TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.text(), R"({"freeBytes":5,"percent":12.5,"list":[1,0,1e+300]})");
}

// A broken raw part is the publisher's fault: it is logged once, at publish
// time, whatever the number of subscribers, and every copy leaves it out.
TEST(HubTest, RawPartsAreCheckedOnceWhenPublished) {
  std::vector<std::string> lines;
  std::mutex mu;
  logx::SetOutput([&](std::string_view line) {
    std::scoped_lock lock(mu);
    lines.emplace_back(line);
  });
  // Declared after lines and mu, so on an early exit it runs before they are destroyed and the
  // logger is not left with dangling references.
  testutil::Cleanup restore([] { logx::SetOutput(nullptr); });
  Hub hub;
  Subscription a = hub.Subscribe(), b = hub.Subscribe();
  Event ev;
  ev.kind = "status";
  ev.at = 9;
  ev.data = RawJSON("{\"open\":");
  ev.recording = RawJSON(" {\"title\":\"Caf\xe9\"} ");
  hub.Publish(ev);
  // Restored before the checks, so that nothing logged from here on adds to the count of lines.
  restore.Run();
  for (Subscription* sub : {&a, &b}) {
    auto got = sub->TryNext();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->recording.checked());
    EXPECT_EQ(got->recording.text(), "{\"title\":\"Caf\xef\xbf\xbd\"}");
    EXPECT_TRUE(got->data.empty());
    EXPECT_EQ(EventJSON(*got), "{\"kind\":\"status\",\"at\":9,\"recording\":{\"title\":\"Caf\xef\xbf\xbd\"}}");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[server] event \"status\": data part is not valid JSON; left out"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace luram::events
