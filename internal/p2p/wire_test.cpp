// The packet rules: which datagrams are probes, STUN or QUIC; the Binding
// request; the decoding of Binding responses, against vectors that an
// independent script writes and against hand-made bad input; the probe
// tags against the same script.
#include "internal/p2p/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "internal/base/text.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/p2p/probe.h"
#include "internal/p2p/stun.h"
#include "internal/testutil/command.h"

namespace luram::p2p {
namespace {

using testing::AP;
using testing::StunMessage;

// A repeatable id: seed 1 gives 1, 18, 35 and so on up to 188. The twelve bytes differ from one
// another whatever the seed, so a decoder that shifts or swaps id bytes gives a different id.
StunTxID TestTx(uint8_t seed) {
  StunTxID tx;
  for (size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<uint8_t>(seed + i * 17);
  return tx;
}

// Two digits make a byte and an odd last digit is dropped, so "21a" gives the single byte 0x21.
// std::stoi throws on a pair that does not begin with a number.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the independent script writes: {"stun": [...], "probes": [...]}.
const nlohmann::json& Vectors() {
  // The script runs once, when a test first asks, and the result is shared. If it fails, the empty
  // object makes the callers' contains checks stop their tests instead of parsing error output as
  // JSON.
  static const nlohmann::json doc = [] {
    auto run = testutil::RunCommand("/usr/bin/python3 " LURAM_P2P_TESTDATA "/stun_vectors.py");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status == 0 ? nlohmann::json::parse(run.output) : nlohmann::json::object();
  }();
  return doc;
}

TEST(ClassifyDatagram, ProbesFirstThenTheStunShapeElseQuic) {
  StunTxID tx = TestTx(1);
  std::string response = StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("192.0.2.1:5")).Bytes();
  std::string cookie_at_40 = response;
  // Only the first byte changes; the cookie and the length still hold, so the two top bits alone
  // decide this case.
  cookie_at_40[0] = 0x40;
  // The two bytes claimed are really there, which leaves the multiple-of-4 rule as the only ground
  // for refusal.
  std::string odd_length = StunMessage(testing::kBindingSuccessType, tx).ClaimLength(2).Bytes() + "xx";
  // A claim of 16 needs 36 bytes, but the header and the eight digits make 28.
  std::string too_long = StunMessage(testing::kBindingSuccessType, tx).ClaimLength(16).Bytes() + "12345678";
  std::string short_header = response.substr(0, 19);
  struct Case {
    const char* name;
    std::string datagram;
    DatagramKind want;
  };
  // The 65507-byte row is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and
  // 8 of UDP header. The QUIC row gives its literal's length because the version holds NUL bytes,
  // which would otherwise end the string early.
  const Case cases[] = {
      {"a probe of 40 bytes", std::string(kProbeMagic) + std::string(32, 'x'), DatagramKind::kProbe},
      {"30 bytes beginning with the magic", std::string(kProbeMagic) + std::string(22, 'x'), DatagramKind::kProbe},
      {"the magic alone", std::string(kProbeMagic), DatagramKind::kProbe},
      {"a probe of 65507 bytes", std::string(kProbeMagic) + std::string(65499, 'x'), DatagramKind::kProbe},
      {"seven bytes of the magic", std::string(kProbeMagic.substr(0, 7)), DatagramKind::kQUIC},
      {"a binding response", response, DatagramKind::kSTUN},
      {"a binding request", EncodeBindingRequest(tx), DatagramKind::kSTUN},
      {"a response with trailing bytes", response + "tail", DatagramKind::kSTUN},
      {"first byte 0x40 with the cookie", cookie_at_40, DatagramKind::kQUIC},
      {"a length that is no multiple of 4", odd_length, DatagramKind::kQUIC},
      {"a length past the datagram", too_long, DatagramKind::kQUIC},
      {"19 bytes of header", short_header, DatagramKind::kQUIC},
      {"no bytes", "", DatagramKind::kQUIC},
      {"a QUIC long header", std::string("\xc0\x00\x00\x00\x01", 5) + std::string(1200, '\0'), DatagramKind::kQUIC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyDatagram(c.datagram), c.want) << c.name;
    // IsProbe must agree with the classification in both directions, so a STUN or QUIC row also
    // fails if it passes for a probe.
    EXPECT_EQ(IsProbe(c.datagram), c.want == DatagramKind::kProbe) << c.name;
  }
  // These three checks pick rows by position (40, 30 and 65507 bytes), so a row added near the top
  // of the table shifts what they test.
  EXPECT_TRUE(ParseProbe(cases[0].datagram));
  EXPECT_FALSE(ParseProbe(cases[1].datagram)) << "only 40 bytes make a probe";
  EXPECT_FALSE(ParseProbe(cases[3].datagram));
}

TEST(QuicHeaderFits, OnlyWholeHeadersWithRoomForTheSample) {
  // The explicit length keeps the leading NUL bytes; without it the string would be empty.
  const std::string v1("\x00\x00\x00\x01", 4);
  // Form byte, version, ids of the given lengths, then n more bytes.
  auto lng = [](uint8_t form, const std::string& version, size_t dcid, size_t scid, size_t more) {
    // The result has 7 + dcid + scid + more bytes. Each id length is cast to one char, so it must
    // stay at or below 255.
    return std::string(1, static_cast<char>(form)) + version + static_cast<char>(dcid) + std::string(dcid, 'd') +
           static_cast<char>(scid) + std::string(scid, 's') + std::string(more, 'x');
  };
  struct Case {
    const char* name;
    std::string datagram;
    bool fits;
  };
  // The cuts count from the form byte. lng with ids of 8 and 0 is 15 bytes, so 14 drop the source
  // id's length and 10 leave four bytes of the destination id. With two ids of 8 it is 23, and 20
  // leave five bytes of the source id. The rows with ids of 21 bytes carry 1200 more, so the id
  // limit alone can refuse them. The short headers straddle their limit at 38 and 39 bytes.
  const Case cases[] = {
      {"no bytes", "", false},
      {"a lone long form byte", "\xc0", false},
      {"a long header cut in the version", std::string("\xc0\x00\x00", 3), false},
      {"a long header without its source id length", lng(0xc0, v1, 8, 0, 0).substr(0, 14), false},
      {"a long header cut in the destination id", lng(0xc0, v1, 8, 0, 0).substr(0, 10), false},
      {"a long header cut in the source id", lng(0xc0, v1, 8, 8, 0).substr(0, 20), false},
      {"a whole long header without room for the sample", lng(0xc0, v1, 8, 8, 19), false},
      {"a long header with room for the sample", lng(0xc0, v1, 8, 8, 20), true},
      {"a destination id of 21 bytes in version 1", lng(0xc0, v1, 21, 0, 1200), false},
      {"a source id of 21 bytes in version 1", lng(0xc0, v1, 8, 21, 1200), false},
      {"ids of 255 bytes in a version to negotiate", lng(0xc0, "\x0a\x0a\x0a\x0a", 255, 255, 700), true},
      {"a version negotiation packet", lng(0x80, std::string(4, '\0'), 8, 8, 1200), false},
      {"a lone short form byte", "\x40", false},
      {"a short header with our id and no room for the sample", std::string(1 + kQuicCidLen + 19, '\x40'), false},
      {"a short header with room for the sample", std::string(1 + kQuicCidLen + 20, '\x40'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(QuicHeaderFits(c.datagram), c.fits) << c.name;
}

TEST(EncodeBindingRequest, IsTheTwentyByteHeader) {
  StunTxID tx = TestTx(9);
  // The type, length and cookie are spelled out as bytes instead of built from the constants, so a
  // changed constant or byte order fails here.
  std::string want = std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) +
                     std::string(reinterpret_cast<const char*>(tx.data()), tx.size());
  EXPECT_EQ(EncodeBindingRequest(tx), want);
  // What we send is never taken for a response when it comes back.
  EXPECT_EQ(DecodeBindingResponse(want).error, StunError::kNotBindingResponse);
}

TEST(NewTxID, DiffersEachTime) {
  StunTxID a = NewTxID(), b = NewTxID();
  EXPECT_NE(a, b);
  // The decoder leaves the id all zero when a datagram lacks the STUN shape, so a query must not
  // use that value as its own.
  EXPECT_NE(a, StunTxID{});
}

TEST(DecodeBindingResponse, VectorsOfAnIndependentScript) {
  const auto& doc = Vectors();
  ASSERT_TRUE(doc.contains("stun"));
  // A lower bound, because the loop below would pass without checking anything if the script wrote
  // an empty list.
  ASSERT_GE(doc["stun"].size(), 10u);
  for (const auto& v : doc["stun"]) {
    std::string name = v["name"];
    BindingResponse r = DecodeBindingResponse(FromHex(v["hex"]));
    // Compared before the branch on the outcome, so error vectors go through it as well.
    EXPECT_EQ(base::Hex(std::string_view(reinterpret_cast<const char*>(r.tx.data()), r.tx.size())),
              v["tx"].get<std::string>())
        << name << ": the transaction id comes back with errors too";
    const auto& want = v["want"];
    if (want.contains("error")) {
      EXPECT_EQ(StunErrorText(r.error), want["error"].get<std::string>()) << name;
      // The base::Error form must carry the same text as StunErrorText, or a caller's message
      // would differ from the decoder's.
      EXPECT_EQ(StunDecodeError(r.error).Message(), want["error"].get<std::string>()) << name;
    } else {
      EXPECT_EQ(r.error, StunError::kNone) << name << ": " << StunErrorText(r.error);
      EXPECT_EQ(r.mapped.ip.String(), want["addr"].get<std::string>()) << name;
      EXPECT_EQ(r.mapped.port, want["port"].get<int>()) << name;
    }
  }
}

TEST(ProbeMAC, VectorsOfAnIndependentScript) {
  const auto& doc = Vectors();
  ASSERT_TRUE(doc.contains("probes"));
  ASSERT_EQ(doc["probes"].size(), 2u);
  for (const auto& v : doc["probes"]) {
    std::string key = FromHex(v["key"]);
    std::string nonce_bytes = FromHex(v["nonce"]);
    Nonce nonce;
    // Copies 16 bytes whatever the vector holds, so the script must write nonces of at least that
    // length.
    std::memcpy(nonce.data(), nonce_bytes.data(), nonce.size());
    // Any role text other than "probe" counts as a reply.
    ProbeRole role = v["role"] == "probe" ? ProbeRole::kOpening : ProbeRole::kReply;
    std::string packet = FromHex(v["packet"]);
    // The encoder is held to the script's bytes and the verifier is given the script's packet. A
    // plain round trip would miss a mistake that both sides share.
    EXPECT_EQ(EncodeProbe(key, role, nonce), packet) << v["role"];
    VerifiedProbe got = VerifyProbe(key, packet);
    EXPECT_EQ(got.role, role) << v["role"];
    EXPECT_EQ(got.nonce, nonce);
  }
}

TEST(DecodeBindingResponse, HandMadeErrorsAndEdges) {
  StunTxID tx = TestTx(3);
  AddrPort mapped = AP("203.0.113.5:4000");
  auto msg = [&](uint16_t type = testing::kBindingSuccessType) { return StunMessage(type, tx); };
  // An attribute whose length runs past the body: its header is the last
  // four bytes of the body.
  std::string past_body = msg().XorMapped(mapped).Bytes();
  // The added header has type 0x8022 and claims 8 bytes of value, of which none follow.
  past_body += std::string("\x80\x22\x00\x08", 4);
  // The body grows from 12 to 16 bytes to take in that header, so the datagram keeps the STUN
  // shape and the attribute walk is what fails. The valid address before it does not rescue the
  // result. Only the low length byte is changed, which holds while the sum stays under 256.
  past_body[3] = static_cast<char>(past_body[3] + 4);
  std::string family3 = msg().Attr(testing::kXorMappedAttr, StunMessage::AddressValue(mapped, true, tx, 3)).Bytes();
  std::string family0_value = StunMessage::AddressValue(mapped, false, tx);
  // Byte 1 of an address value is the family.
  family0_value[1] = 0;
  std::string family0 = msg().Attr(testing::kMappedAttr, family0_value).Bytes();
  // An attribute of 5 bytes whose filler the datagram lacks, once with the
  // header counting the filler and once without.
  std::string filler_cut = msg().XorMapped(mapped).Attr(testing::kSoftwareAttr, "abcde").Bytes();
  // The attribute takes 4 + 5 + 3 bytes after an address of 12, so the header counts 24 and needs
  // 44 bytes, but 41 remain.
  filler_cut.resize(filler_cut.size() - 3);
  std::string filler_uncounted = filler_cut;
  // The count drops from 24 to 21, which matches the bytes present but is no multiple of 4.
  filler_uncounted[3] = static_cast<char>(filler_uncounted[3] - 3);
  struct Case {
    const char* name;
    std::string datagram;
    StunError want;
    // False for the rows refused by the shape test, which returns before the id is copied.
    bool tx_back = true;
  };
  // The header cut short keeps 24 bytes where 32 are claimed. The indication has the STUN shape
  // and a good address, but its type is neither success nor error. The values of 7 and 19 bytes
  // are each one short of what their family needs; they are passed over like an unknown attribute,
  // so the result is a missing address and not a malformed message.
  const Case cases[] = {
      {"filler past the datagram", filler_cut, StunError::kNotBindingResponse, false},
      {"a length without the filler", filler_uncounted, StunError::kNotBindingResponse, false},
      {"not the STUN shape", "hello, this is not STUN at all", StunError::kNotBindingResponse, false},
      {"a header cut short", msg().XorMapped(mapped).Bytes().substr(0, 24), StunError::kNotBindingResponse, false},
      {"an error response", msg(testing::kBindingErrorType).Bytes(), StunError::kErrorResponse},
      {"an indication", msg(0x0011).XorMapped(mapped).Bytes(), StunError::kNotBindingResponse},
      {"a request", msg(testing::kBindingRequestType).Bytes(), StunError::kNotBindingResponse},
      {"a length past the body", past_body, StunError::kMalformed},
      {"the fingerprint of other bytes", msg().XorMapped(mapped).Fingerprint(0x100).Bytes(),
       StunError::kBadFingerprint},
      {"family 3", family3, StunError::kNoMappedAddress},
      {"family 0", family0, StunError::kNoMappedAddress},
      {"an IPv4 value of 7 bytes",
       msg().Attr(testing::kXorMappedAttr, StunMessage::AddressValue(mapped, true, tx).substr(0, 7)).Bytes(),
       StunError::kNoMappedAddress},
      {"an IPv6 value of 19 bytes",
       msg()
           .Attr(testing::kXorMappedAttr, StunMessage::AddressValue(AP("[2001:db8::1]:9"), true, tx).substr(0, 19))
           .Bytes(),
       StunError::kNoMappedAddress},
      {"an empty body", msg().Bytes(), StunError::kNoMappedAddress},
  };
  for (const Case& c : cases) {
    BindingResponse r = DecodeBindingResponse(c.datagram);
    EXPECT_EQ(r.error, c.want) << c.name << ": " << StunErrorText(r.error);
    EXPECT_EQ(r.tx, c.tx_back ? tx : StunTxID{}) << c.name;
  }

  // What follows the body is not read: the fingerprint covers only the
  // bytes before it.
  BindingResponse trailing = DecodeBindingResponse(msg().XorMapped(mapped).Fingerprint().Bytes() + "tail");
  // If the walk ran on to the datagram's end, "tail" would read as an attribute with a length of
  // 0x696c and make the message malformed.
  EXPECT_EQ(trailing.error, StunError::kNone);
  EXPECT_EQ(trailing.mapped, mapped);
}

TEST(DecodeBindingResponse, EveryCutOfAResponseIsDroppedWithoutReadingPastIt) {
  StunTxID tx = TestTx(5);
  std::string full = StunMessage(testing::kBindingSuccessType, tx)
                         .Attr(testing::kSoftwareAttr, "server")
                         .XorMapped(AP("[2001:db8::9]:1234"))
                         .Fingerprint()
                         .Bytes();
  // The whole message is 64 bytes: 20 of header, 12 for the software name with its filler, 24 for
  // the address and 8 for the fingerprint. The header claims a body of 44, so each shorter copy
  // fails the shape test, those under 20 bytes by size alone.
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so AddressSanitizer sees any read past it.
    std::unique_ptr<char[]> cut(new char[n]);
    std::memcpy(cut.get(), full.data(), n);
    EXPECT_EQ(DecodeBindingResponse(std::string_view(cut.get(), n)).error, StunError::kNotBindingResponse) << n;
  }
  EXPECT_EQ(DecodeBindingResponse(full).mapped, AP("[2001:db8::9]:1234"));

  // A fixed seed makes the generator give the same numbers in each run, so a failing input can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 119, on both sides of the 20-byte header.
    std::string junk(rng() % 120, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // Random bytes match the 32-bit cookie about once in four billion tries, so without this step
    // the attribute walk would hardly ever be reached.
    if (rng() % 2 && junk.size() >= 20) {
      // The STUN shape around random attributes.
      junk[0] = 1;
      // The two bytes make type 0x0101, a Binding success; other types return before the
      // attributes are read.
      junk[1] = 1;
      // Rounded down to a multiple of 4, as the shape demands: 47 bytes leave 27 after the header,
      // which gives a length of 24 and three trailing bytes.
      size_t len = (junk.size() - 20) & ~size_t{3};
      junk[2] = static_cast<char>(len >> 8);
      junk[3] = static_cast<char>(len);
      std::memcpy(junk.data() + 4, "\x21\x12\xa4\x42", 4);
    }
    BindingResponse r = DecodeBindingResponse(junk);
    if (!IsSTUN(junk)) {
      EXPECT_EQ(r.error, StunError::kNotBindingResponse);
    }
    // With random attributes the outcome is not known beforehand, so only the rule is checked: no
    // error means a usable address.
    if (r.error == StunError::kNone) {
      EXPECT_TRUE(r.mapped.valid());
    }
  }
}

TEST(ParseAddressAttr, PlainAndXoredForms) {
  StunTxID tx = TestTx(11);
  struct Case {
    const char* name;
    std::string value;
    bool xored;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IPv4 plain", StunMessage::AddressValue(AP("192.0.2.33:8080"), false, tx), false, "192.0.2.33:8080"},
      {"IPv4 xored", StunMessage::AddressValue(AP("192.0.2.33:8080"), true, tx), true, "192.0.2.33:8080"},
      {"IPv6 plain", StunMessage::AddressValue(AP("[2001:db8::33]:9"), false, tx), false, "[2001:db8::33]:9"},
      {"IPv6 xored", StunMessage::AddressValue(AP("[2001:db8::33]:9"), true, tx), true, "[2001:db8::33]:9"},
      {"a plain value read as xored", StunMessage::AddressValue(AP("192.0.2.33:8080"), false, tx), true,
       "225.18.166.99:16002"},
      {"IPv4 with extra bytes", StunMessage::AddressValue(AP("192.0.2.1:1"), false, tx) + "xyz", false, "192.0.2.1:1"},
      {"three bytes", std::string("\x00\x01\x00", 3), false, std::nullopt},
      {"family 1, six bytes", std::string("\x00\x01\x00\x05\xc0\x00", 6), false, std::nullopt},
      {"family 2, eight bytes", std::string("\x00\x02\x00\x05\xc0\x00\x02\x01", 8), false, std::nullopt},
      {"family 4", std::string("\x00\x04\x00\x05\xc0\x00\x02\x01", 8), false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseAddressAttr(c.value, c.xored, tx);
    // Has to stop the test on a mismatch: an address where none was wanted would make the
    // comparison below dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->String(), *c.want) << c.name;
    }
  }
}

TEST(VerifyProbe, RolesTagsAndShapes) {
  const std::string key = "a pairing secret";
  Nonce nonce;
  // The nonce runs 1, 4, 7 up to 46, so its bytes all differ and a misplaced copy shows.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 3 + 1);
  std::string opening = EncodeProbe(key, ProbeRole::kOpening, nonce);
  std::string reply = EncodeProbe(key, ProbeRole::kReply, nonce);
  ASSERT_EQ(opening.size(), kProbeSize);
  EXPECT_EQ(opening.substr(0, 8), "LURAMP2P");
  EXPECT_EQ(opening.substr(8, 16), std::string(reinterpret_cast<const char*>(nonce.data()), 16));
  // Magic, nonce and tag fill the 40 bytes, with no field for the role. Key and nonce are the same
  // here, so the role has to show in the tag, and that is how VerifyProbe tells an opening from a
  // reply.
  EXPECT_NE(opening, reply);

  EXPECT_EQ(VerifyProbe(key, opening).role, ProbeRole::kOpening);
  EXPECT_EQ(VerifyProbe(key, opening).nonce, nonce);
  EXPECT_EQ(VerifyProbe(key, reply).role, ProbeRole::kReply);
  // A tag made with another secret gives kNone, the same result as a datagram of the wrong shape,
  // so callers cannot tell the two apart by the role.
  EXPECT_EQ(VerifyProbe("another secret", opening).role, ProbeRole::kNone);
  // Every byte of the tag counts, the last one too.
  for (size_t i = 24; i < 40; ++i) {
    // A fresh copy in each round, so just one bit differs from the valid probe.
    std::string forged = opening;
    forged[i] ^= 0x01;
    EXPECT_EQ(VerifyProbe(key, forged).role, ProbeRole::kNone) << i;
  }
  // So does the nonce, which the tag covers.
  std::string other_nonce = opening;
  // Byte 8 is the first of the nonce; magic and tag stay as they were.
  other_nonce[8] ^= 0x01;
  EXPECT_EQ(VerifyProbe(key, other_nonce).role, ProbeRole::kNone);
  std::string bad_magic = opening;
  // The magic is compared byte for byte, so a lowercase letter is enough to refuse the probe.
  bad_magic[0] = 'l';
  EXPECT_EQ(VerifyProbe(key, bad_magic).role, ProbeRole::kNone);
  // One byte less and, below, one byte more: a probe has to be exactly 40 bytes, even when its
  // first 40 would verify.
  EXPECT_EQ(VerifyProbe(key, opening.substr(0, 39)).role, ProbeRole::kNone);
  EXPECT_EQ(VerifyProbe(key, opening + "x").role, ProbeRole::kNone);
  // An empty secret is a key like any other, not a missing one.
  std::string empty_key = EncodeProbe("", ProbeRole::kOpening, nonce);
  EXPECT_EQ(VerifyProbe("", empty_key).role, ProbeRole::kOpening);
  EXPECT_EQ(VerifyProbe(key, empty_key).role, ProbeRole::kNone);
}

}  // namespace
}  // namespace luram::p2p
