/*
 * Checks record framing and the sealer against shared vectors and at their edges. The framing
 * tests mostly feed a RecordReader from PieceSource, which sets how many bytes a read gives and
 * whether reading past the data is a failure, so they also see when the reader asks for more. The
 * sealer tests keep a sealing and an opening object in step, because each side derives the nonce
 * from its own counter.
 */
#include "internal/webtunnel/record.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netx/conn.h"
#include "internal/webtunnel/sealer.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/vectors_testing.h"

namespace luram::webtunnel {
namespace {

using testing::Unhex;
using testing::Vectors;

// A source that hands out data in pieces of at most `step` bytes and then
// fails the test if it is asked for more than it holds.
struct PieceSource {
  std::string data;
  size_t step;
  size_t pos = 0;
  bool end_ok = true;  // answer the end of the stream, or refuse to be read on
  // The closure holds this object's address, so the source must outlive the reader. The position
  // lives in the struct, so calling Fn again carries on where the last closure stopped.
  RecordReader::Source Fn() {
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      if (pos == data.size()) {
        if (!end_ok) ADD_FAILURE() << "read past the header";
        return end_ok ? size_t{0} : base::Result<size_t>(base::Fail(base::Errorf("no more")));
      }
      size_t take = std::min({n, step, data.size() - pos});
      std::memcpy(buf, data.data() + pos, take);
      pos += take;
      return take;
    };
  }
};

std::string Framed(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) AppendRecord(out, p);
  return out;
}

TEST(WebTunnelRecordTest, FramingMatchesTheVectors) {
  EXPECT_EQ(HexBytes(kMagic), Vectors()["magic"].get<std::string>());
  EXPECT_EQ(kMaxRecord, Vectors()["maxRecord"].get<size_t>());
  for (const auto& f : Vectors()["framing"]) {
    std::string out;
    AppendRecord(out, Unhex(f["payload"]));
    EXPECT_EQ(HexBytes(out), f["record"].get<std::string>());
  }
}

TEST(WebTunnelRecordTest, RecordsSplitAtEveryByteOrJoinedReadTheSame) {
  std::vector<std::string> payloads = {"", "abc", std::string(70000, 'x'), "\x01{}", ""};
  std::string stream = std::string(kMagic) + Framed(payloads);
  // Step 1 splits every header and payload, 3 never lines up with the 4-byte header, and the full
  // size offers everything at once. The 70000-byte payload exceeds the reader's 64 KiB buffer
  // limit, so it cannot come from a single fill.
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(step);
    PieceSource src{stream, step};
    RecordReader r(src.Fn());
    // An Error tests true when it holds a failure, a Result when it holds a value; hence the
    // opposite assertions here and below.
    ASSERT_FALSE(ReadMagic(r));
    for (const auto& want : payloads) {
      auto got = ReadRecord(r);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
    // The last payload is empty, so this also shows that a zero length is a record and not the end
    // of the stream.
    auto end = ReadRecord(r);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), ErrEOF()));
  }
}

TEST(WebTunnelRecordTest, LengthLimitIsCheckedBeforeThePayload) {
  std::string head_max("\x00\x10\x00\x20", 4);  // 1048608
  PieceSource ok{head_max + std::string(kMaxRecord, 'p'), 1 << 20};
  RecordReader r1(ok.Fn());
  auto got = ReadRecord(r1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxRecord);

  // One above: refused on the header alone, with nothing more to read.
  PieceSource big{std::string("\x00\x10\x00\x21", 4), 4, 0, false};
  // The length is 1048609 and end_ok is false, so a read after the four header bytes would fail
  // the test by itself.
  RecordReader r2(big.Fn());
  auto refused = ReadRecord(r2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "webtunnel: record too large");
}

TEST(WebTunnelRecordTest, StorageFollowsTheBytesNotTheDeclaredLength) {
  // A record that declares the largest length and sends nine bytes of it,
  // and a reader whose buffer may grow to 64 KiB.
  PieceSource stall{std::string("\x00\x10\x00\x20", 4) + "{\"t\":\"hel", 1 << 16, 0, false};
  std::string payload;
  bool asked_past = false;
  RecordReader r([&](char* buf, size_t n) -> base::Result<size_t> {
    if (stall.pos == stall.data.size()) {
      // Where the stalled peer leaves us: what is held now is all it cost.
      asked_past = true;
      return base::Fail(base::Errorf("stalled"));
    }
    return stall.Fn()(buf, n);
  });
  // The first fill brings 13 bytes: the header and nine of the payload. The reader then asks for
  // the other 4087 bytes of the first 4096-byte storage step and meets the stall.
  EXPECT_TRUE(ReadRecordInto(r, payload));
  EXPECT_TRUE(asked_past);
  // Clearing the payload on failure keeps its capacity, so the storage that was made can still be
  // measured.
  EXPECT_LE(payload.capacity(), 8u * 1024) << "storage made for bytes that never came";
  // Thirteen bytes did not fill the first 1024-byte buffer, so it never doubled.
  EXPECT_LE(r.buffer_size(), 1024u);

  // A caller's smaller limit is checked on the header alone.
  PieceSource hello{std::string("\x00\x00\x10\x01", 4), 4, 0, false};
  // The header declares 4097 bytes: one above kMaxHandshakeRecord but far below kMaxRecord, so
  // only the caller's limit can refuse it.
  RecordReader r2(hello.Fn());
  auto refused = ReadRecord(r2, kMaxHandshakeRecord);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRecordTooLarge()));

  // Records that do come in whole grow the reader's buffer to its limit.
  std::string many;
  for (int i = 0; i < 64; ++i) AppendRecord(many, std::string(4000, 'x'));
  // The 64 framed records make 256256 bytes, and the large step lets each fill take the whole
  // buffer until the data runs low. That is enough for it to double from 1024 to 65536.
  PieceSource flow{many, 1 << 20};
  RecordReader r3(flow.Fn());
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(ReadRecordInto(r3, payload)) << i;
  EXPECT_EQ(payload, std::string(4000, 'x'));
  EXPECT_EQ(r3.buffer_size(), 64u * 1024);
}

TEST(WebTunnelRecordTest, EndsOfStreamAreTold) {
  // The stream ends before a header, two bytes into a header, and two bytes into a declared
  // five-byte payload. Only the first lies on a record boundary.
  struct Case {
    std::string data;
    const base::Error* want;
  } cases[] = {
      {"", &ErrEOF()},
      {std::string("\x00\x00", 2), &ErrUnexpectedEOF()},
      {std::string("\x00\x00\x00\x05"
                   "ab",
                   6),
       &ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    PieceSource src{c.data, 1};
    RecordReader r(src.Fn());
    auto got = ReadRecord(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
  }
}

TEST(WebTunnelRecordTest, BadMagicShowsTheBytesRead) {
  // Only the fifth byte is wrong. With a step of 2 the third read also brings the "r", which must
  // not show in the message.
  PieceSource src{"LRMW\x02rest", 2};
  RecordReader r(src.Fn());
  base::Error err = ReadMagic(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "webtunnel: bad magic 4c524d5702");

  // Three bytes did arrive, so the end is unexpected rather than a plain EOF.
  PieceSource shortsrc{"LRM", 8};
  RecordReader r2(shortsrc.Fn());
  EXPECT_TRUE(base::Is(ReadMagic(r2), ErrUnexpectedEOF()));
}

TEST(WebTunnelRecordTest, OversizedWriteSendsNothing) {
  auto [a, b] = netx::Pipe(4 << 20);
  base::Error err = WriteRecord(*a, std::string(kMaxRecord + 1, 'x'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrRecordTooLarge()));
  // Reading "ok" back as the first record proves that the refused one left not even a header in
  // the pipe.
  ASSERT_FALSE(WriteRecord(*a, "ok"));
  RecordReader r(*b);
  auto got = ReadRecord(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ok");
}

TEST(WebTunnelSealerTest, SealsAndOpensTheVectorRecords) {
  // Each direction keeps its own pair across the loop, so its vectors must come in counter order
  // starting at 0.
  std::map<std::string, std::unique_ptr<RecordSealer>> sealers, openers;
  for (const auto& s : Vectors()["sealed"]) {
    std::string dir = s["dir"];
    if (!sealers[dir]) {
      sealers[dir] = std::move(*RecordSealer::New(Unhex(s["key"])));
      openers[dir] = std::move(*RecordSealer::New(Unhex(s["key"])));
    }
    uint64_t ctr = s["ctr"];
    ASSERT_EQ(sealers[dir]->counter(), ctr);
    EXPECT_EQ(HexBytes(RecordSealer::Nonce(ctr)), s["nonce"].get<std::string>());
    EXPECT_EQ(HexBytes(sealers[dir]->Seal(Unhex(s["plain"]))), s["sealed"].get<std::string>());
    auto plain = openers[dir]->Open(Unhex(s["sealed"]));
    ASSERT_TRUE(plain);
    EXPECT_EQ(HexBytes(*plain), s["plain"].get<std::string>());
  }
}

TEST(WebTunnelSealerTest, PartsSealAsTheirConcatenation) {
  std::string key(32, 'q');
  auto whole = std::move(*RecordSealer::New(key));
  // The same key and counter give the same nonce, so the two outputs can be compared byte for
  // byte.
  auto parts = std::move(*RecordSealer::New(key));
  std::string want = whole->Seal(std::string("\x02\x00\x00\x00\x05", 5) + "body");
  std::string out = "head";
  parts->SealAppend(out, {std::string_view("\x02", 1), std::string_view("\x00\x00\x00\x05", 4), "", "body"});
  EXPECT_EQ(out, "head" + want);
  // Four parts, one of them empty, are still one record and use one counter value.
  EXPECT_EQ(parts->counter(), 1u);
  // A reused output buffer holds exactly the last message.
  auto opener = std::move(*RecordSealer::New(key));
  std::string plain(100, 'x');
  ASSERT_FALSE(opener->OpenInto(want, plain));
  EXPECT_EQ(plain, std::string("\x02\x00\x00\x00\x05", 5) + "body");
  // The record was sealed under counter 0 and the opener now stands at 1, so the same bytes fail a
  // second time.
  EXPECT_TRUE(opener->OpenInto(want, plain));  // counter moved on
  EXPECT_TRUE(plain.empty());
}

TEST(WebTunnelSealerTest, FailedOpenKeepsTheCounter) {
  std::string key(32, 'k');
  auto seal = std::move(*RecordSealer::New(key));
  auto open = std::move(*RecordSealer::New(key));
  std::string first = seal->Seal("first");
  std::string tampered = first;
  // The last byte belongs to the tag, so the ciphertext itself is intact.
  tampered.back() ^= 1;
  for (const std::string& bad : {tampered, std::string("short"), std::string()}) {
    auto r = open->Open(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrOpenFailed()));
    EXPECT_EQ(open->counter(), 0u);
  }
  // The genuine record still opens under counter 0 after three failures.
  EXPECT_EQ(*open->Open(first), "first");
  EXPECT_EQ(open->counter(), 1u);
  // A record sealed under another counter does not open out of turn.
  std::string third = (seal->Seal("second"), seal->Seal("third"));
  // The opener stands at 1, but this record was sealed under 2.
  EXPECT_FALSE(open->Open(third));
  EXPECT_FALSE(RecordSealer::New(std::string(31, 'k')));
}

}  // namespace
}  // namespace luram::webtunnel
