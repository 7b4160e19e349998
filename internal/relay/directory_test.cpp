/*
 * Checks the in-memory directory through its public interface, with fake peers and waiters that
 * are told apart by pointer. Limits are set to two or three where a test has to reach them, and
 * the other limits keep their defaults. Time is passed in as kT0 plus some minutes, so nothing
 * sleeps, and a test may ask about an earlier moment after a later one. Several tests use this to
 * tell an entry that was really removed from one that has merely lapsed.
 */
#include "internal/relay/directory.h"

#include <gtest/gtest.h>

#include <set>

namespace luram::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const std::string kRoomA(64, 'a');
const std::string kRoomB(64, 'b');
// A fixed start for all expiries; only the distances from it matter to the tests.
const base::Time kT0 = base::FromUnix(1'800'000'000);

struct FakePeer : ControlPeer {
  std::vector<std::string> opened;
  int replaced = 0;
  void SendOpen(std::string id, std::string) override { opened.push_back(std::move(id)); }
  void Replaced() override { replaced++; }
};

struct FakeWaiter : StreamWaiter {
  int abandoned = 0;
  void Abandoned() override { abandoned++; }
};

// The serial is chosen by the test and must differ between two links of one room, since DropLink
// goes by it alone.
RoomLink Link(std::shared_ptr<FakePeer> peer, uint64_t serial, std::string key = "key") {
  return RoomLink{std::move(peer), std::move(key), serial};
}

TEST(DirectoryTest, NewerLinkReplacesOlderAndOnlyItsOwnDropForgetsTheRoom) {
  auto dir = NewMemoryDirectory();
  auto first = std::make_shared<FakePeer>();
  auto second = std::make_shared<FakePeer>();
  EXPECT_EQ(dir->SetLink(kRoomA, Link(first, 1)), nullptr);
  EXPECT_EQ(dir->SetLink(kRoomA, Link(second, 2)), first);
  // The replaced link ends later: the room keeps its newer link.
  EXPECT_TRUE(dir->DropLink(kRoomA, 1).empty());
  EXPECT_TRUE(dir->HasLink(kRoomA));
  // The serial now matches, and with no streams, nonces or tag left the room itself is erased as
  // well.
  dir->DropLink(kRoomA, 2);
  EXPECT_FALSE(dir->HasLink(kRoomA));
}

// Only the room limit can refuse here: the client limits keep their defaults of 16 and 64, far
// above the few streams opened from the one address.
TEST(DirectoryTest, StreamsAreOpenedOnlyWithALinkAndUpToTheRoomLimit) {
  auto dir = NewMemoryDirectory(DirectoryLimits{.max_streams_per_room = 2});
  auto waiter = std::make_shared<FakeWaiter>();
  auto none = dir->OpenStream(kRoomA, "198.51.100.1", waiter);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoServer()));

  auto peer = std::make_shared<FakePeer>();
  dir->SetLink(kRoomA, Link(peer, 1));
  dir->SetLink(kRoomB, Link(std::make_shared<FakePeer>(), 2));
  auto s1 = dir->OpenStream(kRoomA, "198.51.100.1", waiter);
  auto s2 = dir->OpenStream(kRoomA, "198.51.100.1", waiter);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->peer, peer);
  // Sixteen random bytes written in hex give 32 characters.
  EXPECT_EQ(s1->id.size(), 32u);
  EXPECT_NE(s1->id, s2->id);
  auto s3 = dir->OpenStream(kRoomA, "198.51.100.1", waiter);
  ASSERT_FALSE(s3);
  EXPECT_TRUE(base::Is(s3.error(), ErrTooManyStreams()));
  // Another room has its own count.
  EXPECT_TRUE(dir->OpenStream(kRoomB, "198.51.100.1", waiter));
  // A joined stream still counts until it ends.
  EXPECT_EQ(dir->TakePending(kRoomA, s1->id), waiter);
  // TakePending removed the waiter but not the count, so the room still has 2 of 2 streams. The
  // EndStream that follows brings it to 1 and lets the next one in.
  EXPECT_FALSE(dir->OpenStream(kRoomA, "198.51.100.1", waiter));
  dir->EndStream(kRoomA, s1->id);
  EXPECT_EQ(dir->StreamCount(kRoomA), 1);
  EXPECT_TRUE(dir->OpenStream(kRoomA, "198.51.100.1", waiter));
}

// The room limit of 10 is out of reach, so each refusal comes from the limit of 2 per room or of 3
// over all rooms.
TEST(DirectoryTest, OneClientAddressGetsItsShareOfARoomAndOfAllRooms) {
  auto dir = NewMemoryDirectory(
      DirectoryLimits{.max_streams_per_room = 10, .max_streams_per_client_per_room = 2, .max_streams_per_client = 3});
  auto waiter = std::make_shared<FakeWaiter>();
  dir->SetLink(kRoomA, Link(std::make_shared<FakePeer>(), 1));
  dir->SetLink(kRoomB, Link(std::make_shared<FakePeer>(), 2));
  const std::string flood = "198.51.100.1", page = "203.0.113.5";
  auto a1 = dir->OpenStream(kRoomA, flood, waiter);
  auto a2 = dir->OpenStream(kRoomA, flood, waiter);
  ASSERT_TRUE(a1 && a2);
  // The address has 2 of 2 in room A, though only 2 of 3 in total.
  auto a3 = dir->OpenStream(kRoomA, flood, waiter);
  ASSERT_FALSE(a3);
  EXPECT_TRUE(base::Is(a3.error(), ErrTooManyClientStreams()));
  // Another address still gets into the room.
  EXPECT_TRUE(dir->OpenStream(kRoomA, page, waiter));
  // In all rooms together the address has three.
  ASSERT_TRUE(dir->OpenStream(kRoomB, flood, waiter));
  // Here the total refuses: room B holds just one stream of this address, but with the two in A it
  // has three.
  auto b2 = dir->OpenStream(kRoomB, flood, waiter);
  ASSERT_FALSE(b2);
  EXPECT_TRUE(base::Is(b2.error(), ErrTooManyClientStreams()));
  // A stream that ends gives its share back, once however often it ends.
  dir->EndStream(kRoomA, a1->id);
  // The second call finds no stream_ip entry. Room A goes from 3 streams to 2, not to 1, and the
  // address's total from 3 to 2.
  dir->EndStream(kRoomA, a1->id);
  EXPECT_EQ(dir->StreamCount(kRoomA), 2);
  EXPECT_TRUE(dir->OpenStream(kRoomB, flood, waiter));
  // Room A has a place for this address (1 of 2), but the stream just opened in B brought the
  // total back to 3. Had the repeated end been counted twice, the total would be 2 and this would
  // succeed.
  EXPECT_FALSE(dir->OpenStream(kRoomA, flood, waiter));
}

TEST(DirectoryTest, PendingStreamJoinsOnceWithTheKeyOfTheLinkThatOpenedIt) {
  auto dir = NewMemoryDirectory();
  dir->SetLink(kRoomA, Link(std::make_shared<FakePeer>(), 1, "first-key"));
  auto waiter = std::make_shared<FakeWaiter>();
  auto s = dir->OpenStream(kRoomA, "198.51.100.1", waiter);
  ASSERT_TRUE(s);
  // The link is replaced while the stream is pending. The stream must keep the certificate of the
  // link that was asked to dial, not take the one that holds the room now.
  dir->SetLink(kRoomA, Link(std::make_shared<FakePeer>(), 2, "second-key"));
  auto pending = dir->FindPending(kRoomA, s->id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->cert, "first-key");
  EXPECT_FALSE(dir->FindPending(kRoomB, s->id));  // an id of another room
  EXPECT_EQ(dir->TakePending(kRoomA, s->id), waiter);
  EXPECT_EQ(dir->TakePending(kRoomA, s->id), nullptr);  // reused id
  EXPECT_FALSE(dir->FindPending(kRoomA, s->id));
}

// Both streams are pending in one room under different serials, so dropping serial 1 has to select
// by serial, even though the room's current link is serial 2.
TEST(DirectoryTest, DroppedLinkAbandonsOnlyTheStreamsItOpened) {
  auto dir = NewMemoryDirectory();
  dir->SetLink(kRoomA, Link(std::make_shared<FakePeer>(), 1));
  auto old_waiter = std::make_shared<FakeWaiter>();
  auto old_stream = dir->OpenStream(kRoomA, "198.51.100.1", old_waiter);
  dir->SetLink(kRoomA, Link(std::make_shared<FakePeer>(), 2));
  auto new_waiter = std::make_shared<FakeWaiter>();
  auto new_stream = dir->OpenStream(kRoomA, "198.51.100.1", new_waiter);
  ASSERT_TRUE(old_stream && new_stream);

  // The directory only hands the waiter back; calling Abandoned on it is left to the caller.
  auto dropped = dir->DropLink(kRoomA, 1);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], old_waiter);
  EXPECT_FALSE(dir->FindPending(kRoomA, old_stream->id));
  EXPECT_TRUE(dir->FindPending(kRoomA, new_stream->id));
  // Abandoned streams still count until their clients end them.
  EXPECT_EQ(dir->StreamCount(kRoomA), 2);
}

constexpr auto kFresh = NonceVerdict::kFresh;
constexpr auto kSeen = NonceVerdict::kSeen;
constexpr auto kTooMany = NonceVerdict::kTooMany;

// The default allowance of own nonces is not exceeded, so no address share plays a part here.
TEST(DirectoryTest, NonceIsRefusedUntilItLapsesPerRoom) {
  auto dir = NewMemoryDirectory();
  const std::string nonce(32, '1');
  EXPECT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", nonce, kT0 + minutes(5), kT0), kFresh);
  EXPECT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", nonce, kT0 + minutes(6), kT0 + minutes(1)), kSeen);
  EXPECT_EQ(dir->RememberNonce(kRoomB, "192.0.2.1", nonce, kT0 + minutes(5), kT0), kFresh);  // other room
  // Fresh at exactly minute 5, the first expiry. This also shows that the repeat at minute 1,
  // which asked for minute 6, did not prolong the entry.
  EXPECT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", nonce, kT0 + minutes(10), kT0 + minutes(5)), kFresh);
}

// The limit of 3 lies below the four own nonces a room gets by default, so the address count stays
// out of this test.
TEST(DirectoryTest, NonceMemoryOfARoomIsBounded) {
  auto dir = NewMemoryDirectory(DirectoryLimits{.max_nonces_per_room = 3});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", std::to_string(i), kT0 + minutes(5), kT0), kFresh);
  }
  // The refused nonce is not stored, which is why the same "x" can be fresh later on.
  EXPECT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", "x", kT0 + minutes(5), kT0), kTooMany);
  EXPECT_EQ(dir->RememberNonce(kRoomB, "192.0.2.1", "x", kT0 + minutes(5), kT0), kFresh);
  // Once the old ones lapse there is room again.
  EXPECT_EQ(dir->RememberNonce(kRoomA, "192.0.2.1", "x", kT0 + minutes(11), kT0 + minutes(6)), kFresh);
}

// Many homes share one address; one of them sending in bulk uses up the
// address's share, not the other homes' own allowance.
TEST(DirectoryTest, AnAddressBulkOfNoncesLeavesItsOtherRoomsTheirOwn) {
  auto dir = NewMemoryDirectory(DirectoryLimits{.free_nonces_per_room = 2, .max_nonces_per_address = 3});
  const std::string nat = "198.51.100.7";
  int n = 0;
  // Every call gives a new nonce, so kSeen cannot occur and a refusal can only mean a limit.
  auto next = [&] { return std::to_string(n++); };
  // Two of A's own, then three of the address's, then nothing more for A.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dir->RememberNonce(kRoomA, nat, next(), kT0 + minutes(5), kT0), kFresh) << i;
  EXPECT_EQ(dir->RememberNonce(kRoomA, nat, next(), kT0 + minutes(5), kT0), kTooMany);
  // B behind the same address still has its own two; its third needs the
  // address's share, which A holds.
  EXPECT_EQ(dir->RememberNonce(kRoomB, nat, next(), kT0 + minutes(5), kT0), kFresh);
  EXPECT_EQ(dir->RememberNonce(kRoomB, nat, next(), kT0 + minutes(5), kT0), kFresh);
  // Room B has used its own two and the address stands at 3 of 3, all held by room A.
  EXPECT_EQ(dir->RememberNonce(kRoomB, nat, next(), kT0 + minutes(5), kT0), kTooMany);
  // Another address has a share of its own.
  EXPECT_EQ(dir->RememberNonce(kRoomB, "198.51.100.8", next(), kT0 + minutes(5), kT0), kFresh);
  // As the nonces lapse and are swept, the address's share comes back:
  // B has its own two again and the address's three.
  dir->Sweep(kT0 + minutes(5));
  // The sweep at minute 5 removed every nonce, as all expired at that minute, and lowered both
  // kinds of count. Five fit again, 2 own and 3 of the address, and the sixth is refused.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dir->RememberNonce(kRoomB, nat, next(), kT0 + minutes(10), kT0 + minutes(5)), kFresh) << i;
  }
  EXPECT_EQ(dir->RememberNonce(kRoomB, nat, next(), kT0 + minutes(10), kT0 + minutes(5)), kTooMany);
}

// Expiries to follow: A is listed under tag1 until minute 15 and B until 16; the move to tag2 at
// minute 2 gives A a new end at 17.
TEST(DirectoryTest, ListingHoldsOneTagPerRoomAndLapses) {
  auto dir = NewMemoryDirectory();
  const std::string tag1 = "abcdefghijklmnop", tag2 = "qrstuvwxyz234567";
  dir->SetListing(kRoomA, tag1, kT0, minutes(15));
  dir->SetListing(kRoomB, tag1, kT0 + minutes(1), minutes(15));
  EXPECT_EQ(dir->Listed(tag1, kT0 + minutes(1)), (std::vector<std::string>{kRoomA, kRoomB}));
  dir->SetListing(kRoomA, tag2, kT0 + minutes(2), minutes(15));  // moves
  EXPECT_EQ(dir->Listed(tag1, kT0 + minutes(2)), (std::vector<std::string>{kRoomB}));
  EXPECT_EQ(dir->Listed(tag2, kT0 + minutes(2)), (std::vector<std::string>{kRoomA}));
  // 15 minutes after its announce a listing is gone, even before a sweep.
  EXPECT_TRUE(dir->Listed(tag2, kT0 + minutes(17)).empty());
  // One second before B's end at minute 16, so it is still listed.
  EXPECT_EQ(dir->Listed(tag1, kT0 + minutes(15) + seconds(59)), (std::vector<std::string>{kRoomB}));
  dir->SetListing(kRoomB, "", kT0 + minutes(3), minutes(15));  // withdrawn
  EXPECT_TRUE(dir->Listed(tag1, kT0 + minutes(3)).empty());
  dir->Sweep(kT0 + minutes(30));
  // Asked as of minute 2, a listing ending at minute 17 would still show if it were only lapsed,
  // so the empty result proves it was removed.
  EXPECT_TRUE(dir->Listed(tag2, kT0 + minutes(2)).empty());  // the sweep let it go
}

TEST(DirectoryTest, ATagAndAnAddressHoldTheirShareOfRoomsUntilTheyLapse) {
  auto dir = NewMemoryDirectory(DirectoryLimits{.max_rooms_per_tag = 2, .max_rooms_per_address = 2});
  const std::string tag = "abcdefghijklmnop";
  const std::string kRoomC(64, 'c');
  EXPECT_TRUE(dir->SetListing(kRoomA, tag, kT0, minutes(15)));
  EXPECT_TRUE(dir->SetListing(kRoomB, tag, kT0, minutes(15)));
  EXPECT_FALSE(dir->SetListing(kRoomC, tag, kT0, minutes(15)));
  // The tag is full, but A already has a place in it. Its end moves from minute 15 to 16, which
  // decides who gives way below.
  EXPECT_TRUE(dir->SetListing(kRoomA, tag, kT0 + minutes(1), minutes(15)));  // renewed
  EXPECT_EQ(dir->Listed(tag, kT0 + minutes(1)), (std::vector<std::string>{kRoomA, kRoomB}));
  // At minute 15 B's listing has just ended while A's runs to 16, so only B is cleared to make a
  // place for C.
  EXPECT_TRUE(dir->SetListing(kRoomC, tag, kT0 + minutes(15), minutes(15)));  // B lapsed
  EXPECT_EQ(dir->Listed(tag, kT0 + minutes(15)), (std::vector<std::string>{kRoomA, kRoomC}));

  EXPECT_TRUE(dir->ClaimRoom("192.0.2.1", kRoomA, kT0 + minutes(15), kT0));
  EXPECT_TRUE(dir->ClaimRoom("192.0.2.1", kRoomB, kT0 + minutes(5), kT0));
  EXPECT_FALSE(dir->ClaimRoom("192.0.2.1", kRoomC, kT0 + minutes(15), kT0));
  // A is already claimed, so the full address does not matter and its claim now runs to minute 20.
  EXPECT_TRUE(dir->ClaimRoom("192.0.2.1", kRoomA, kT0 + minutes(20), kT0 + minutes(1)));
  EXPECT_TRUE(dir->ClaimRoom("192.0.2.2", kRoomC, kT0 + minutes(15), kT0));
  // B's claim ended at minute 5, the very moment of this call, and its place goes to C.
  EXPECT_TRUE(dir->ClaimRoom("192.0.2.1", kRoomC, kT0 + minutes(15), kT0 + minutes(5)));  // B lapsed
  dir->Sweep(kT0 + minutes(21));
  // By minute 21 the claims of A (until 20) and C (until 15) are over, so the address has its
  // whole share again.
  EXPECT_TRUE(dir->ClaimRoom("192.0.2.1", kRoomB, kT0 + minutes(30), kT0 + minutes(21)));
}

TEST(DirectoryTest, ARefusedTagIsNotedUntilItLapsesWithinABoundedMemory) {
  auto dir = NewMemoryDirectory(DirectoryLimits{.max_refused_tags = 2});
  const std::string tag1 = "abcdefghijklmnop", tag2 = "qrstuvwxyz234567", tag3 = "aaaaaaaaaaaaaaaa";
  EXPECT_FALSE(dir->Refused(tag1, kT0));
  dir->NoteRefused(tag1, kT0 + minutes(2), kT0);
  dir->NoteRefused(tag2, kT0 + minutes(1), kT0);
  // Both places hold live notes at kT0, so this one is dropped silently, as the check on tag3
  // below shows.
  dir->NoteRefused(tag3, kT0 + minutes(2), kT0);  // no room for it
  EXPECT_TRUE(dir->Refused(tag1, kT0 + minutes(1)));
  EXPECT_FALSE(dir->Refused(tag3, kT0));
  EXPECT_FALSE(dir->Refused(tag2, kT0 + minutes(1)));
  dir->NoteRefused(tag3, kT0 + minutes(3), kT0 + minutes(1));  // tag2 lapsed
  EXPECT_TRUE(dir->Refused(tag3, kT0 + minutes(2)));
  // Both places are taken again, by tag1 and tag3, but renewing needs no new one. The note's end
  // moves from minute 2 to 4.
  dir->NoteRefused(tag1, kT0 + minutes(4), kT0 + minutes(1));  // renewed
  EXPECT_TRUE(dir->Refused(tag1, kT0 + minutes(3)));
  dir->Sweep(kT0 + minutes(4));
  // The note ended at minute 4, so asking about minute 3 would give true had the sweep not removed
  // it.
  EXPECT_FALSE(dir->Refused(tag1, kT0 + minutes(3)));
}

}  // namespace
}  // namespace luram::relay
