/*
 * Pins down which bytes Mask replaces in a log line and which it leaves. Most tests hand Check a
 * table of input and expected output, first for the built-in patterns and then for texts given to
 * RegisterSecret. A registered text stays in force for later tests in the same process, so it must
 * not occur in text another test expects unchanged. The death test instead runs Mask in a child
 * process while that process is exiting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/logx/logx.h"

namespace luram::logx {
namespace {

struct Case {
  const char* name;
  // Holds its own length, so a row can carry a NUL byte and the bytes after it.
  std::string in;
  std::string want;
};

// A mismatch is reported from this one place, so the row's name tells which case failed; the
// remaining rows still run.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.name << ": " << c.in;
}

// The sink and the secrets are kept alive through exit; the patterns must be
// too, or a line logged by a static's destructor meets destroyed patterns.
TEST(MaskDeathTest, MaskingStillWorksDuringStaticDestruction) {
  // This style runs the test afresh in a new process, so the child's statics are built in the
  // order written below, whatever ran before in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made before the patterns, so destroyed after them.
        static struct LogsAtExit {
          ~LogsAtExit() {
            std::string line = Mask("late line password=hunter22&x=1") + "\n";
            // Writes to the descriptor directly, needing no stream during exit. _Exit ends the
            // process without re-entering exit, and status 3 fails the expected 0.
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
          }
        } logs_at_exit;
        (void)&logs_at_exit;
        Mask("first use compiles the patterns");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late line password=\\*\\*\\*&x=1");
}

// A value becomes three asterisks whatever its length, while key, separator and quotes stay. In
// "password= &user=" the & comes where a value would start, so nothing is replaced.
TEST(MaskTest, CredentialValuesAfterKeys) {
  Check({
      {"query value up to &", "GET /get.php?username=bob&password=s3cr3t&type=m3u",
       "GET /get.php?username=***&password=***&type=m3u"},
      {"json member keeps quotes and colon", R"({"token": "abc.def", "id": 7})", R"({"token": "***", "id": 7})"},
      {"single quotes and spaces", "pass = 'hunter2';", "pass = '***';"},
      {"key in any case", "PassWord=X1&MAC:00", "PassWord=***&MAC:***"},
      {"longer keys match whole", "play_token=zz deviceToken:yy pairingSecret=q",
       "play_token=*** deviceToken:*** pairingSecret=***"},
      {"value stops at , ; } whitespace", "auth=a1,key=b2;secret=c3} jws=d4 e",
       "auth=***,key=***;secret=***} jws=*** e"},
      {"a key that only begins with a word", "userid=42 passkey=9 tokens=3", "userid=42 passkey=9 tokens=3"},
      {"a key that only ends with a word", "mykey=1 xpass=2 api_token=3", "mykey=1 xpass=2 api_token=3"},
      {"no value, nothing to hide", "password= &user=", "password= &user="},
      {"separator needed", "the user bob left", "the user bob left"},
  });
}

// After "authorization:" even the three bytes "abc" are masked; a bare bearer needs eight, so the
// seven of "abc1234" stay and the eight of "abcdefgh" go.
TEST(MaskTest, BearerCredentials) {
  Check({
      {"authorization header", "Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer ***"},
      {"header keeps what follows the run", "authorization:bearer abc def", "authorization:bearer *** def"},
      {"bare bearer of 8 or more", "sent bearer ABCDEFGH12 to", "sent bearer *** to"},
      {"bearer of fewer than 8 left alone", "sent bearer abc1234 to", "sent bearer abc1234 to"},
      {"bearer token run stops at other bytes", "BEARER  abcdefgh!tail", "BEARER  ***!tail"},
  });
}

// A stream path needs a slash after its second segment: "/live/a/b" stays as it is. MACs come out
// with colons whichever separator they had.
TEST(MaskTest, StreamPathsMacsAndUserInfo) {
  Check({
      {"stream path in upper case", "GET http://p.tv:8080/LIVE/bob/pw/1234.ts",
       "GET http://p.tv:8080/LIVE/***/***/1234.ts"},
      {"each path word", "/movie/a/b/1.mkv /series/c/d/2 /timeshift/e/f/60/x",
       "/movie/***/***/1.mkv /series/***/***/2 /timeshift/***/***/60/x"},
      {"other paths left alone", "/static/a/b/c /live/a/b", "/static/a/b/c /live/a/b"},
      {"mac with colons, mixed case", "mac 00:1a:2B:3c:4D:5e ok", "mac **:**:**:**:**:** ok"},
      {"mac with url-encoded colons", "portal?m=00%3A1A%3A79%3Ab2%3Ac3%3Ad4&x=1", "portal?m=**:**:**:**:**:**&x=1"},
      {"mac with dashes", "00-1A-79-B2-C3-D4", "**:**:**:**:**:**"},
      {"not at a word boundary", "x00:1a:2b:3c:4d:5e 00:1a:2b:3c:4d", "x00:1a:2b:3c:4d:5e 00:1a:2b:3c:4d"},
      {"user info in a URL", "fetch https://bob:pw@guide.example/x.xml failed",
       "fetch https://***@guide.example/x.xml failed"},
      {"user info with any scheme case", "HTTP://u@h/ and http://h/no", "HTTP://***@h/ and http://h/no"},
      {"path and user info together", "GET http://bob:pw@h/live/bob/pw/1.ts", "GET http://***@h/live/***/***/1.ts"},
  });
}

// Some literals are split because a hex escape takes in every hex digit that follows: "\xfe"
// joined to "cd" would be read as one escape.
TEST(MaskTest, InvalidUTF8DoesNotStopAPattern) {
  Check({
      {"stray byte inside a value",
       "password=ab\xff\xfe"
       "cd&x=1",
       "password=***&x=1"},
      {"stray byte inside a bearer", "Authorization: Bearer to\x80ken more", "Authorization: Bearer *** more"},
      {"stray bytes in path segments", "/live/b\xc3ob/p\xe9w/1.ts", "/live/***/***/1.ts"},
      {"stray bytes in user info", "http://b\xf0\x28ob:x@h/", "http://***@h/"},
      {"stray bytes around a mac",
       "\xff"
       "00:1a:2b:3c:4d:5e\xfe",
       "\xff**:**:**:**:**:**\xfe"},
      {"NUL bytes", std::string("token=a\0b c", 11), "token=*** c"},
  });
}

// Secrets are process-wide, so each test below registers its own texts.
TEST(MaskTest, RegisteredSecrets) {
  RegisterSecret("abc");  // too short: ignored
  RegisterSecret("wxyz");
  RegisterSecret("wxyz");
  RegisterSecret("Hunter2Pw");
  // Occurrences start at bytes 0 and 4 of "ovlpovlpovlp". Replacing only the first would leave
  // "ovlp" behind; the remainder gets a second mark instead.
  RegisterSecret("ovlpovlp");
  Check({
      {"three bytes ignored", "abc abc", "abc abc"},
      {"four bytes, also inside words", "wxyz inwxyzside", "*** in***side"},
      {"case-sensitive", "WXYZ hunter2pw", "WXYZ hunter2pw"},
      {"anywhere a pattern left it", "login Hunter2Pw failed: x", "login *** failed: x"},
      {"after the patterns", "http://u:Hunter2Pw@h/ Hunter2Pw", "http://***@h/ ***"},
      {"overlapping occurrences all hidden", "ovlpovlpovlp", "******"},
      {"next to invalid UTF-8",
       "\xff"
       "Hunter2Pw\xfe",
       "\xff***\xfe"},
  });
}

TEST(MaskTest, SecretLongestFirstAndNoFragmentLeft) {
  // Registered before the longer text that contains it: applied in that order, "prelongpost" would
  // become "pre***post".
  RegisterSecret("long");
  RegisterSecret("prelongpost");
  // The key pattern stops at the space and takes only "two"; the rest of the secret, " words",
  // must still go, hence two marks in a row.
  RegisterSecret("two words");
  Check({
      {"a secret holding another goes whole", "id prelongpost", "id ***"},
      {"the shorter alone", "so long", "so ***"},
      {"a pattern that took part of a secret", "pass=two words left", "pass=****** left"},
  });
}

// The MAC pattern already covers the whole secret, so its form stays and no "***" replaces it.
TEST(MaskTest, MacRegisteredAsSecretKeepsTheMacForm) {
  RegisterSecret("00:1A:79:B2:C3:D4");
  EXPECT_EQ(Mask("portal mac=x 00:1A:79:B2:C3:D4"), "portal mac=*** **:**:**:**:**:**");
}

}  // namespace
}  // namespace luram::logx
