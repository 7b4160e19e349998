/*
 * Parses the embedded locale files directly and compares them with the tables written here and
 * with what T returns. The English file is held to kKeys and, for part of its keys, to exact
 * texts; the other languages are then held to the English file. A new key therefore needs an entry
 * in kKeys at its place in the English file, and a text in every language. A changed English text
 * may also need its row in the last test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/i18n/embedded.h"
#include "internal/i18n/i18n.h"

// Checks that keep the compiled-in catalogue whole: every language holds the
// English keys, with the same placeholders, marks and product names, and the
// texts other components rely on read as they must.
namespace luram::i18n {
namespace {

using Json = nlohmann::ordered_json;

// The keys in the order the English file lists them.
const std::vector<std::string> kKeys = {
    "web.version",
    "web.disk",
    "web.disk_free",
    "web.inprogress",
    "web.upcoming",
    "web.devices",
    "web.none",
    "web.pair",
    "web.pairopen",
    "web.pairhint",
    "web.battery",
    "web.lastseen",
    "web.fingerprint",
    "web.flash_pairing",
    "web.autostart",
    "web.autostart_on",
    "web.autostart_off",
    "web.conflict",
    "pair.how.windows",
    "pair.how.homeassistant",
    "pair.how.mac_app",
    "pair.how.mac_standalone",
    "pair.how.docker",
    "pair.how.linux",
    "status.ready",
    "status.recording",
    "status.stopped",
    "autostart.how.windows",
    "autostart.how.linux",
    "autostart.how.docker",
    "autostart.how.homeassistant",
    "autostart.how.mac_standalone",
    "autostart.how.mac_app",
    "cli.pair_open",
    "cli.devices_revoked",
    "cli.autostart_on",
    "cli.autostart_off",
    "cli.autostart_is_on",
    "cli.autostart_is_off",
    "cli.started",
    "cli.stopped",
    "cli.need_admin",
    "cli.hello_installed",
    "cli.hello_pair",
    "cli.hello_ports",
    "cli.hello_autostart_on",
    "cli.hello_autostart_off",
    "cli.hello_uninstall",
    "tray.pair",
    "tray.folder",
    "tray.autostart",
    "tray.autostart_computer",
    "tray.start",
    "tray.stop",
    "tray.quit",
    "tray.starting",
    "web.ready",
    "web.back",
    "pair.how.synology",
    "autostart.how.synology",
    "update.how.docker",
    "update.how.homeassistant",
    "update.how.synology",
    "update.how.linux_manual",
    "update.how.mac_app",
    "update.how.manual",
    "web.update",
    "web.update_available",
    "web.update_uptodate",
    "web.update_installing",
    "web.update_failed",
    "web.update_now",
    "web.update_check",
    "web.update_started",
    "web.update_busy",
    "web.update_none",
    "tray.update_check",
    "tray.update_to",
    "tray.update_installing",
    "cli.update_uptodate",
    "cli.update_available",
    "cli.update_started",
    "cli.update_done",
    "cli.update_busy",
    "cli.update_auto_off",
    "web.remote",
    "web.remote_online",
    "web.remote_connecting",
    "web.remote_offline",
    "web.remote_disabled",
    "web.remote_hint",
    "web.signin_title",
    "web.signin_code",
    "web.signin_button",
    "web.signin_hint",
    "web.signin_bad",
    "web.signin_limited",
    "web.signout",
    "web.rec_elapsed",
    "web.rec_remaining",
    "web.rec_size",
    "web.rec_bitrate",
    "web.rec_stream",
    "web.rec_reconnects",
    "web.rec_segments",
    "web.rec_by",
    "web.rec_stop",
    "web.rec_stop_confirm",
    "web.rec_extend",
    "web.rec_cancel",
    "web.rec_cancel_confirm",
    "web.rec_delete",
    "web.rec_delete_confirm",
    "web.finished",
    "web.rec_partial",
    "web.rec_failed",
    "web.stream_streaming",
    "web.stream_connecting",
    "web.stream_backoff",
    "web.stream_stopped",
    "web.flash_stopped",
    "web.flash_cancelled",
    "web.flash_extended",
    "web.flash_deleted",
    "web.flash_error",
    "tray.rec_stop",
    "tray.manage",
};

// A missing file gives a null value and malformed JSON a discarded one, since the last argument
// turns exceptions off. Neither is an object, so the callers' is_object() check catches both.
Json Load(std::string_view lang) {
  auto data = EmbeddedFile("locales/" + std::string(lang) + ".json");
  if (!data) return Json();
  return Json::parse(*data, nullptr, false);
}

// Counts without overlap, as the search resumes behind each match: "%%%%" holds "%%" twice. `what`
// must not be empty, or the search would find the same place forever.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + what.size())) ++n;
  return n;
}

TEST(CatalogueFilesTest, EnglishHoldsEveryKeyInOrder) {
  Json en = Load("en");
  ASSERT_TRUE(en.is_object());
  std::vector<std::string> keys;
  // Json is ordered_json, which keeps the order of the file; the default json type would sort the
  // keys and the comparison with kKeys would fail.
  for (const auto& [key, value] : en.items()) {
    keys.push_back(key);
    // EXPECT lets the loop go on, so one run names every key whose value is not a text.
    EXPECT_TRUE(value.is_string()) << key;
  }
  // Comparing whole vectors catches a missing key, an extra one and a wrong position at once.
  EXPECT_EQ(keys, kKeys);
}

// One file per language, and nothing else.
TEST(CatalogueFilesTest, OneFilePerLanguage) {
  std::set<std::string> want, got;
  for (std::string_view lang : kLanguages) want.insert("locales/" + std::string(lang) + ".json");
  for (const auto& file : internal::LocaleFiles()) got.insert(std::string(file.name));
  // Equality works both ways: a language without a file fails, and so does a file whose language
  // is not in kLanguages.
  EXPECT_EQ(got, want);
  // As a set drops repeats, a code listed twice among the 30 would leave 29 here. The number has
  // to be changed along with the language list.
  EXPECT_EQ(want.size(), 30u);
}

TEST(CatalogueFilesTest, EveryLanguageMatchesEnglish) {
  Json en = Load("en");
  ASSERT_TRUE(en.is_object());
  for (std::string_view lang : kLanguages) {
    // Compared with itself, English would have every text the same and break the limit at the end
    // of the loop.
    if (lang == "en") continue;
    SCOPED_TRACE(std::string(lang));
    Json doc = Load(lang);
    // ASSERT leaves the whole test, so the languages after a broken file are not checked in that
    // run.
    ASSERT_TRUE(doc.is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : doc.items()) {
      // Must stop here rather than go on: get<std::string>() below throws on a value that is not a
      // text.
      ASSERT_TRUE(value.is_string()) << key;
      // This loop finds keys that English lacks; the next one, over the English keys, finds those
      // missing from the translation.
      EXPECT_TRUE(en.contains(key)) << "extra key " << key;
      keys.insert(key);
    }
    size_t same = 0;
    for (const auto& [key, value] : en.items()) {
      if (!doc.contains(key)) {
        ADD_FAILURE() << "missing key " << key;
        // Without the skip, doc[key] would add a null under the missing key and get<std::string>()
        // would throw on it.
        continue;
      }
      std::string want = value.get<std::string>();
      std::string got = doc[key].get<std::string>();
      EXPECT_FALSE(got.empty()) << key;
      EXPECT_EQ(T(lang, key), got) << key;  // what the program carries
      // Compares the verbs and their order, since Fill hands out arguments by position. "%s —
      // recordings in progress: %d" gives "sd"; a translation that names the number first gives
      // "ds" and fails, because the text would receive its arguments the wrong way round.
      EXPECT_EQ(Placeholders(got), Placeholders(want)) << key << ": " << got;
      // "%%" is counted here because Placeholders leaves it out. The other marks are compared as
      // whole UTF-8 sequences, so three plain dots do not stand in for "…", nor a hyphen for "—".
      for (std::string_view mark : {"—", "…", "›", "Luram Server", "Luram Connect", "%%"}) {
        EXPECT_EQ(Count(got, mark), Count(want, mark)) << key << " [" << mark << "]: " << got;
      }
      if (got == want) ++same;
    }
    // A few short words ("Version", "Stream") may read the same; a file that
    // is mostly English was not translated.
    EXPECT_LT(same, en.size() / 5) << "texts left in English";
  }
}

// The texts that the status line, the tray, the console and the updater
// print, word for word.
TEST(CatalogueFilesTest, EnglishTextsOfTheServer) {
  // Covers part of kKeys only. No web key is listed, so the English of the web texts can change
  // without touching this table, while a change to a text below must be made in both places.
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"status.ready", "%s — ready"},
      {"status.recording", "%s — recordings in progress: %d"},
      {"status.stopped", "Luram Server is stopped"},
      {"tray.pair", "Pair a device…"},
      {"tray.folder", "Open the recordings folder"},
      {"tray.autostart", "Start automatically with Windows"},
      {"tray.autostart_computer", "Start automatically with the computer"},
      {"tray.start", "Start the server"},
      {"tray.stop", "Stop the server"},
      {"tray.quit", "Hide this icon"},
      {"tray.starting", "Starting…"},
      {"tray.update_check", "Check for updates"},
      {"tray.update_to", "Update to %s"},
      {"tray.update_installing", "Installing %s…"},
      {"tray.rec_stop", "Stop this recording"},
      {"tray.manage", "Manage recordings…"},
      {"cli.pair_open", "Pairing open until %s: open Luram Connect on your iPhone, iPad, Apple TV or Mac."},
      {"cli.devices_revoked", "All devices were revoked."},
      {"cli.autostart_on", "Luram Server now starts automatically when the computer starts up."},
      {"cli.autostart_off",
       "Luram Server no longer starts automatically when the computer starts up. Start it by hand with: %s"},
      {"cli.autostart_is_on", "Luram Server starts automatically when the computer starts up."},
      {"cli.autostart_is_off", "Luram Server does not start automatically when the computer starts up."},
      {"cli.started", "Luram Server is started."},
      {"cli.stopped", "Luram Server is stopped."},
      {"cli.need_admin", "Administrator rights are needed: %s"},
      {"cli.hello_installed", "Luram Server is installed and running."},
      {"cli.hello_pair",
       "Pair it: open Luram Connect on your iPhone, iPad, Apple TV or Mac on the same network, then Settings › "
       "Recording › Recording server. Nothing to type."},
      {"cli.hello_ports",
       "Ports: TCP 47820, UDP 47823 and 47824 (open them if a firewall is active on this computer; nothing to open on "
       "your router)."},
      {"cli.hello_autostart_on", "It starts automatically when the computer starts up. To change this: %s"},
      {"cli.hello_autostart_off", "It does not start automatically when the computer starts up. To change this: %s"},
      {"cli.hello_uninstall", "Uninstall: %s (your recordings are kept)"},
      {"cli.update_uptodate", "Luram Server %s is up to date."},
      {"cli.update_available", "Luram Server %s is available (installed: %s)."},
      {"cli.update_started", "Updating to %s: the server restarts in a moment."},
      {"cli.update_busy", "A recording is running or starts within 10 minutes: the update will wait."},
      {"pair.how.windows", "On the PC: right-click the Luram Server icon › Pair a device."},
      {"pair.how.homeassistant", "In Home Assistant: Luram Server › Pair a device."},
      {"pair.how.mac_app", "On the Mac: Luram Connect › Settings › Recording."},
      {"pair.how.mac_standalone", "On the Mac: Luram Server icon in the menu bar › Pair a device."},
      {"pair.how.docker", "In a terminal: %s"},
      {"pair.how.linux", "In a terminal: %s"},
      {"pair.how.synology",
       "On the NAS: Package Center › Luram Server › Stop, then Run. Pairing opens for 30 minutes."},
      {"autostart.how.windows",
       "On the PC: right-click the Luram Server icon next to the clock › Start automatically with Windows."},
      {"autostart.how.linux", "On the computer, in a terminal: %s"},
      {"autostart.how.docker", "Set by the container’s restart policy (for example %s)."},
      {"autostart.how.homeassistant",
       "In Home Assistant: Settings › Apps (formerly Add-ons) › Luram Server › Start on boot."},
      {"autostart.how.mac_standalone", "On the Mac: Luram Server icon in the menu bar › Start the server at login."},
      {"autostart.how.mac_app",
       "On the Mac, it starts at login while this option is on in Luram Connect: Settings › Recording › Use this Mac "
       "as the server."},
      {"autostart.how.synology", "On the NAS it starts with DSM. To stop it: Package Center › Luram Server › Stop."},
      {"update.how.docker",
       "Update the container: Unraid › Docker › Update the container, or docker compose pull && docker compose up -d "
       "(Watchtower can do it automatically)."},
      {"update.how.homeassistant",
       "In Home Assistant: Settings › Apps (formerly Add-ons) › Luram Server › Update (turn on automatic updates "
       "there)."},
      {"update.how.synology", "On the NAS: Package Center › Luram Server › Update."},
      {"update.how.linux_manual", "On the computer, in a terminal: %s"},
      {"update.how.mac_app", "Updated together with Luram Connect (App Store)."},
      {"update.how.manual", "Download the new version from %s."},
  };
  // T gets no arguments, so each placeholder stays in the text and is compared along with the
  // words. EXPECT reports every differing text in one run.
  for (const auto& c : cases) EXPECT_EQ(T("en", c.key), c.text) << c.key;
}

}  // namespace
}  // namespace luram::i18n
