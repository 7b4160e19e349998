/*
 * Checks the help texts word for word against the real catalogue: first the choice by platform,
 * environment and key in English, then other languages and the fallback to English. The expected
 * strings are the catalogue's own wording, so an edit there has to be repeated here.
 */
#include "internal/help/help.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testutil/scoped_env.h"

namespace luram::help {
namespace {

using testutil::ScopedEnv;

// The Mac flag must be exactly "1"; "true" and " 1" keep the app's text. Windows and Docker cases
// set the package variable to show that it does not override a named platform. Platform names are
// matched with their letter case, so "Windows" gets the Linux text.
TEST(HowToPairTest, PerPlatform) {
  struct Case {
    const char* platform;
    std::optional<std::string> mac_standalone, synology;
    const char* want;
  } cases[] = {
      {"windows", std::nullopt, "pkg", "On the PC: right-click the Luram Server icon › Pair a device."},
      {"homeassistant", std::nullopt, std::nullopt, "In Home Assistant: Luram Server › Pair a device."},
      {"macOS", std::nullopt, std::nullopt, "On the Mac: Luram Connect › Settings › Recording."},
      {"macOS", "1", std::nullopt, "On the Mac: Luram Server icon in the menu bar › Pair a device."},
      {"macOS", "true", std::nullopt, "On the Mac: Luram Connect › Settings › Recording."},
      {"macOS", " 1", std::nullopt, "On the Mac: Luram Connect › Settings › Recording."},
      {"docker", std::nullopt, "pkg", "In a terminal: docker exec luram-server luram-server pair"},
      {"linux", std::nullopt, std::nullopt, "In a terminal: sudo luram-server pair"},
      {"linux", std::nullopt, "", "In a terminal: sudo luram-server pair"},
      {"linux", std::nullopt, "LuramServer",
       "On the NAS: Package Center › Luram Server › Stop, then Run. Pairing opens for 30 minutes."},
      {"freebsd", std::nullopt, std::nullopt, "In a terminal: sudo luram-server pair"},
      {"", std::nullopt, std::nullopt, "In a terminal: sudo luram-server pair"},
      {"Windows", std::nullopt, std::nullopt, "In a terminal: sudo luram-server pair"},
  };
  for (const auto& c : cases) {
    // Both variables are given for every case, so that values from the machine running the tests
    // do not decide the outcome.
    ScopedEnv mac("LURAM_MAC_STANDALONE", c.mac_standalone), syn("SYNOPKG_PKGNAME", c.synology);
    EXPECT_EQ(HowToPair("en", c.platform), c.want) << c.platform;
  }
}

// An empty key gives an empty text, while an unknown key comes back as itself.
TEST(AutostartHowTest, PerKey) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"", ""},
      {"autostart.how.linux", "On the computer, in a terminal: sudo luram-server autostart on|off"},
      {"autostart.how.docker", "Set by the container’s restart policy (for example --restart unless-stopped)."},
      {"autostart.how.windows",
       "On the PC: right-click the Luram Server icon next to the clock › Start automatically with "
       "Windows."},
      {"autostart.how.synology", "On the NAS it starts with DSM. To stop it: Package Center › Luram Server › Stop."},
      // A key the catalogue lacks shows as itself rather than as nothing.
      {"autostart.how.beos", "autostart.how.beos"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartHow("en", c.key), c.want) << c.key;
}

// The translated sentence changes, but the command inserted into it stays the same in every
// language.
TEST(HelpTextTest, InTheReadersLanguage) {
  ScopedEnv syn("SYNOPKG_PKGNAME", std::nullopt);
  EXPECT_EQ(HowToPair("de", "docker"), "In einem Terminal: docker exec luram-server luram-server pair");
  EXPECT_EQ(HowToPair("ja", "linux"), "ターミナルで：sudo luram-server pair");
  EXPECT_EQ(AutostartHow("fr", "autostart.how.linux"),
            "Sur l’ordinateur, dans un terminal : sudo luram-server autostart on|off");
  EXPECT_EQ(AutostartHow("de", ""), "");
}

// An unknown language falls back to English, both with a command passed in and for a different
// help function.
TEST(HelpTextTest, UnknownLanguageReadsEnglish) {
  ScopedEnv syn("SYNOPKG_PKGNAME", std::nullopt);
  EXPECT_EQ(HowToPair("xx", "linux"), "In a terminal: sudo luram-server pair");
  EXPECT_EQ(AutostartHow("xx", "autostart.how.docker"),
            "Set by the container’s restart policy (for example --restart unless-stopped).");
}

}  // namespace
}  // namespace luram::help
