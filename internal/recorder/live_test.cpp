#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/platform/platform.h"
#include "internal/recorder/recorder_fixture_test.h"

namespace luram::recorder {
namespace {

using std::chrono::seconds;

class LiveTest : public RecorderTest {
 protected:
  int64_t Used(const std::string& account) {
    for (const auto& a : rec_->LiveStatus(base::Context()).accounts) {
      if (a.account_id == account) return a.used_slots;
    }
    return -1;
  }
  std::vector<std::string> Holders(const std::string& account) {
    std::vector<std::string> out;
    for (const auto& a : rec_->LiveStatus(base::Context()).accounts) {
      if (a.account_id != account) continue;
      for (const auto& l : a.leases) out.push_back(l.holder + " " + l.channel_key);
    }
    return out;
  }
  // Bytes the reader receives within a second.
  size_t Receive(ingest::Subscription& sub) {
    size_t n = 0;
    auto deadline = std::chrono::steady_clock::now() + seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      auto b = sub.C().Pop(base::Context(), std::chrono::milliseconds(50));
      if (b) n += b->size();
      if (!b && n > 0) break;
      if (sub.C().Drained()) break;
    }
    return n;
  }
};

TEST_F(LiveTest, ViewingLeasesTakeOneSlotPerViewedChannelUntilTheyLapse) {
  AddAccount("a", 3);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 6000);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
  EXPECT_EQ(Used("a"), 1);
  // The app's own stream of a recorded channel is a second connection.
  rec_->PutViewing("dev1", "a", "k1");
  EXPECT_EQ(Used("a"), 2);
  // One lease per device: moving to another channel frees the first at once.
  rec_->PutViewing("dev1", "a", "k2");
  EXPECT_EQ(Used("a"), 2);
  rec_->PutViewing("dev2", "a", "k2");
  EXPECT_EQ(Used("a"), 2);
  EXPECT_EQ(Holders("a"), (std::vector<std::string>{"recording:" + r1 + " k1", "viewing:dev1 k2", "viewing:dev2 k2"}));

  const int before = changes_.load();
  rec_->DeleteViewing("nobody");
  EXPECT_EQ(changes_.load(), before);
  rec_->DeleteViewing("dev2");
  EXPECT_EQ(changes_.load(), before + 1);

  // Not renewed: it stops counting the moment its 70 s are over, and the
  // next expiry check drops it and reports the change.
  clock_.Advance(seconds(69));
  EXPECT_EQ(Used("a"), 2);
  const int at_lapse = changes_.load();
  clock_.Advance(seconds(1));
  EXPECT_EQ(Used("a"), 1);
  EXPECT_EQ(Holders("a"), (std::vector<std::string>{"recording:" + r1 + " k1"}));
  ASSERT_TRUE(log_.WaitFor([&] { return changes_.load() > at_lapse; }));
}

TEST_F(LiveTest, LiveStatusListsTheHoldersOfEveryAccount) {
  platform::OnBattery = [] { return true; };
  struct Restore {
    ~Restore() { platform::UsePortableDefaults(); }
  } restore;
  AddAccount("a", 2, "Main");
  AddAccount("b", 0, "Idle");
  AddChannel("k1", "a", "One");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 600);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
  auto relay = rec_->OpenRelay(r1);
  ASSERT_TRUE(relay) << relay.error().Message();
  rec_->PutViewing("dev1", "a", "gone");  // a channel the table does not have
  recorder::LiveStatus st = rec_->LiveStatus(base::Context());
  ASSERT_EQ(st.accounts.size(), 2u);
  ASSERT_EQ(st.accounts[0].leases.size(), 3u);
  const std::string relay_holder = st.accounts[0].leases[1].holder;
  ASSERT_TRUE(relay_holder.starts_with("relay:"));
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j.dump(), fmt::format(R"({{"accounts":[{{"accountId":"a","accountName":"Main","maxSlots":2,"usedSlots":2,)"
                                  R"("leases":[{{"holder":"recording:{0}","channelKey":"k1","channelName":"One",)"
                                  R"("recordingId":"{0}","endsAt":{1}}},)"
                                  R"({{"holder":"{2}","channelKey":"k1","channelName":"One","recordingId":"{0}"}},)"
                                  R"({{"holder":"viewing:dev1","channelKey":"gone","endsAt":{3}}}]}},)"
                                  R"({{"accountId":"b","accountName":"Idle","maxSlots":1,"usedSlots":0,"leases":[]}}],)"
                                  R"("onBattery":true}})",
                                  r1, kT0 + 600, relay_holder, kT0 + 70));
  relay->close();
  relay->close();  // harmless
  EXPECT_EQ(rec_->LiveStatus(base::Context()).accounts[0].leases.size(), 2u);
}

TEST_F(LiveTest, ARelayBelongsToTheChannelsIngest) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 600);
  std::string r2 = AddRecording("k1", "a", kT0 - 1, kT0 + 600);
  Make(MakeConfig());
  StartRun();
  auto unknown = rec_->OpenRelay("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "recording not in progress");
  ASSERT_TRUE(WaitRunning(r1) && WaitRunning(r2)) << log_.Dump();
  ASSERT_EQ(Starts(), 1u);
  auto relay = rec_->OpenRelay(r1);
  ASSERT_TRUE(relay);
  Ingest(0)->fanout->Append(Packets(20));
  EXPECT_GT(Receive(*relay->sub), 0u);
  // r1 ends; r2 keeps the ingest, and with it the relay.
  ASSERT_TRUE(rec_->StopRecording(r1));
  EXPECT_FALSE(rec_->OpenRelay(r1));
  Ingest(0)->fanout->Append(Packets(20));
  EXPECT_GT(Receive(*relay->sub), 0u);
  EXPECT_FALSE(relay->sub->C().IsClosed());
  // The ingest is released: the reader's queue closes, the live answer ends.
  ASSERT_TRUE(rec_->StopRecording(r2));
  ASSERT_TRUE(log_.WaitFor([&] {
    while (relay->sub->C().TryPop()) {
    }
    return relay->sub->C().Drained();
  }));
  relay->close();
}

TEST_F(LiveTest, ARelayTooFarBehindIsDroppedAndTheRecordingGoesOn) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 600);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
  auto relay = rec_->OpenRelay(r1);
  ASSERT_TRUE(relay);
  // The viewer reads nothing while 28 MB go by.
  const auto chunk = Packets(1000);
  for (int i = 0; i < 150; i++) Ingest(0)->fanout->Append(chunk);
  // The drop is the viewer's: its ingest logs it, and the recording, which
  // lost nothing, is not marked by it.
  ASSERT_TRUE(relay->sub->Dropped());
  EXPECT_TRUE(log_.WaitFor("log", "relay viewer dropped: ")) << log_.Dump();
  EXPECT_TRUE(rec_->IsRunning(r1));
  // Nothing holds the stream for it any more: the reader gets what its
  // queue held (and the one buffer on its way), then the end.
  size_t left = 0;
  for (int i = 0; i < 100 && !relay->sub->C().Drained(); i++) {
    if (auto b = relay->sub->C().Pop(base::Context(), std::chrono::milliseconds(100))) left += b->size();
  }
  EXPECT_TRUE(relay->sub->C().Drained());
  EXPECT_LE(left, (ingest::kSubscriptionQueue + 1) * chunk.size());
  relay->close();
  EXPECT_EQ(Holders("a").size(), 1u);
  // The writer lost nothing: its part files catch up with everything sent,
  // but for what its buffer holds (under load the writer may still be
  // behind the flood), and the stop keeps it all.
  auto written = [&] {
    int64_t n = 0;
    if (auto parts = rec_->Parts(base::Context(), r1)) {
      for (const auto& p : parts->parts) n += p.size;
    }
    return n;
  };
  EXPECT_TRUE(log_.WaitFor([&] { return written() > 150 * 1000 * 188 - (1 << 20); })) << written();
  ASSERT_TRUE(rec_->StopRecording(r1));
  EXPECT_EQ(Row(r1).bytes, 150 * 1000 * 188);
  EXPECT_TRUE(Row(r1).incidents.empty()) << "a viewer's drop is no incident of the recording";
  EXPECT_EQ(Row(r1).state, "done");
}

TEST_F(LiveTest, PendingIncidentsAndTheGrowingPart) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 600);
  Make(MakeConfig());
  StartRun();
  EXPECT_TRUE(rec_->PendingIncidents(r1).empty());
  ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
  Feed(0, Packets(10), r1);
  // Written to the row at the writer's next flush, which waits for data.
  Ingest(0)->Incident("cdn_cut", "segment server closed the connection", 0.5);
  auto pending = rec_->PendingIncidents(r1);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "cdn_cut");
  EXPECT_EQ(pending[0].seconds, 0.5);
  EXPECT_TRUE(rec_->PendingIncidents("nope").empty());

  auto segs = store_->Segments(base::Context(), r1);
  ASSERT_EQ(segs->size(), 1u);
  const std::string part = (*segs)[0].file_rel;
  {
    // A torn last packet on disk.
    std::ofstream f(part, std::ios::app | std::ios::binary);
    f << std::string(50, 'x');
  }
  // The writer may still be appending what it had queued.
  const int64_t before = FileSize(part);
  auto parts = rec_->Parts(base::Context(), r1);
  const int64_t after = FileSize(part);
  ASSERT_EQ(before % 188, 50);  // the writer appends whole packets only
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->parts.size(), 1u);
  EXPECT_EQ(parts->parts[0].path, part);
  EXPECT_EQ(parts->parts[0].size % 188, 0);
  EXPECT_GE(parts->parts[0].size, before - before % 188);
  EXPECT_LE(parts->parts[0].size, after - after % 188);
  EXPECT_TRUE(parts->growing);
  // A shutdown leaves the row "recording", but nothing grows any more.
  StopRun();
  EXPECT_EQ(Row(r1).state, "recording");
  parts = rec_->Parts(base::Context(), r1);
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->growing);
  EXPECT_FALSE(rec_->Parts(base::Context(), "nope"));
}

}  // namespace
}  // namespace luram::recorder
