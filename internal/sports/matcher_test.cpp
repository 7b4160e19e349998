/*
 * Runs the matcher on literal names, guide entries and channels and compares whole lists, so order
 * and repeats count as much as content. Entry, Chan and Football build small records around one
 * fixed kickoff, kK, and the match tests place entries before or after it in seconds. An entry
 * reaches a channel through the shared guide id, and the tests mainly read back channel keys and
 * confidence. The alias document tests pin the built-in data itself, its counts, spellings and
 * order, so an edit to that data usually needs an edit here too.
 */
#include "internal/sports/matcher.h"

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sched/sched.h"

namespace luram::sports {
namespace {

using Names = std::vector<std::string>;

// The expected order shows how aliases build up: the folded name first, then its shorter forms and
// group names, with one input name finished before the next begins. "FC Bayern" therefore adds
// just "fc bayern" at the end, because "bayern" is already in the list. A short form needs more
// than 3 bytes: "AS Roma" yields "roma", while "FC Tor" does not yield "tor". Names that fold to
// nothing give no alias at all.
TEST(AliasTest, TeamAliases) {
  struct Case {
    Names names;
    Names want;
  } cases[] = {
      {{"Atlético de Madrid"}, {"atletico de madrid", "atletico madrid", "atletico"}},
      {{"AS Roma"}, {"as roma", "roma"}},
      {{"PSG"}, {"psg", "paris saint germain", "paris sg"}},
      {{"FC Tor"}, {"fc tor"}},  // short form of 3 bytes
      {{"FC Barcelona"}, {"fc barcelona", "barcelona", "barca"}},
      {{"Bayern München", "FC Bayern"}, {"bayern munchen", "bayern munich", "bayern", "fc bayern"}},
      {{"Netherlands"},
       {"netherlands", "pays bas", "holland", "hollande", "paises bajos", "holanda", "niederlande", "paesi bassi",
        "olanda", "paises baixos"}},
      {{"Unknown Town FC"}, {"unknown town fc", "unknown town"}},
      {{"", "  ", "!!"}, {}},
  };
  for (const auto& c : cases) {
    // Every case needs at least one name, even an empty one, because the failure label reads
    // front(), which is undefined on an empty vector.
    EXPECT_EQ(TeamAliases(c.names), c.want) << c.names.front();
  }
}

// The folded name comes first, then the name without its first word, then other known forms:
// "English Premier League" gives "premier league" as its second alias. "Ligue 1" stays alone,
// since a bare "1" would be found in far too many guide texts.
TEST(AliasTest, CompetitionAliases) {
  struct Case {
    std::string name;
    Names want;
  } cases[] = {
      {"UEFA Champions League",
       {"uefa champions league", "champions league", "ligue des champions", "liga de campeones", "liga dos campeoes",
        "champions"}},
      {"English Premier League", {"english premier league", "premier league"}},
      {"UEFA Europa Conference League",
       {"uefa europa conference league", "europa conference league", "ligue europa conference", "conference league"}},
      {"Ligue 1", {"ligue 1"}},
      {"FIFA", {"fifa"}},  // one word: nothing to drop
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CompetitionAliases(c.name), c.want) << c.name;
}

// ContainsWord must find a word at the start, at the end or as the whole text, but not inside
// "surreal" or "realistic". In the Surnames check the lone "Usyk" gives nothing, "Jo Li" fails
// because "li" has only 2 bytes, and "usyk" comes from "Oleksandr Usyk".
TEST(AliasTest, WordsAndSurnames) {
  struct Case {
    std::string text, word;
    bool want;
  } cases[] = {
      {"barca real madrid", "real madrid", true},
      {"barca real madrid", "barca", true},
      {"realistic drama", "real", false},
      {"surreal", "real", false},
      {"real", "real", true},
      {"madrid real", "real", true},
      {"anything", "", false},
      {"", "real", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matcher::ContainsWord(c.text, c.word), c.want) << c.text << "/" << c.word;
  EXPECT_EQ(matcher::Surnames({"Tyson Fury", "Usyk", "Jo Li", "Oleksandr Usyk"}), (Names{"fury", "usyk"}));
  EXPECT_EQ(matcher::MergeUnique({{"a", "b"}, {"b", "c", "a"}, {"d"}}), (Names{"a", "b", "c", "d"}));
}

// A known id decides the side, and the event's own spelling is then added after the rule's name.
// With the unknown id "other" the name decides: "real  madrid", with two spaces, still lands on
// the away side, so Barcelona is the opponent, and own keeps the single name given. An empty id
// with an empty name falls to the home side.
TEST(SidesTest, OwnAndOpposingNames) {
  Event ev;
  ev.home_team = "FC Barcelona";
  ev.away_team = "Real Madrid";
  ev.home_id = "133739";
  ev.away_id = "133738";
  struct Case {
    std::string id, name;
    Names own, opposing;
  } cases[] = {
      {"133739", "Barça", {"Barça", "FC Barcelona"}, {"Real Madrid"}},
      {"133738", "Real", {"Real", "Real Madrid"}, {"FC Barcelona"}},
      {"other", "real  madrid", {"real  madrid"}, {"FC Barcelona"}},
      {"other", "Barça", {"Barça"}, {"Real Madrid"}},
      {"", "", {"", "FC Barcelona"}, {"Real Madrid"}},
  };
  for (const auto& c : cases) {
    Sides s = TeamSides(c.id, c.name, ev);
    EXPECT_EQ(s.own, c.own) << c.id << " " << c.name;
    EXPECT_EQ(s.opposing, c.opposing) << c.id << " " << c.name;
  }
}

constexpr int64_t kK = 1'781'204'400;  // kickoff

// Sub-title and category stay unset, so whatever matches in these tests was found in the title or
// the description.
store::Programme Entry(std::string epg, int64_t start, int64_t stop, std::string title, std::string descr = "") {
  store::Programme p;
  p.epg_id = std::move(epg);
  p.start = start;
  p.stop = stop;
  p.title = std::move(title);
  p.descr = std::move(descr);
  return p;
}

// With country left empty, a channel can still show its country through a name prefix, as "FR:
// Sport" does in the ordering test.
store::Channel Chan(std::string key, std::string name, std::string country = "") {
  store::Channel c;
  c.stable_key = std::move(key);
  c.name = std::move(name);
  c.country = std::move(country);
  return c;
}

// The team ids stay unset because Match receives the own and opposing names as separate arguments.
// A case may therefore pass "Inter" as the opponent although the event says Real Madrid. The
// default league matters to the ordering test, where an entry described as "La Liga" has to count
// as a competition hit.
Event Football(std::string league = "Spanish La Liga") {
  Event ev;
  ev.id = "e1";
  ev.sport = "Soccer";
  ev.league = std::move(league);
  ev.home_team = "FC Barcelona";
  ev.away_team = "Real Madrid";
  ev.kickoff.seconds = kK;
  ev.time_known = true;
  return ev;
}

// The candidates' channel keys with their confidence, in order.
std::vector<std::pair<std::string, int>> Keys(const std::vector<Candidate>& cs) {
  // The order of the candidates is kept, so comparing the result checks the ranking as well as the
  // selection.
  std::vector<std::pair<std::string, int>> out;
  for (const auto& c : cs) out.emplace_back(c.channel.stable_key, c.confidence);
  return out;
}

// Each case offers one entry on one channel, so the result is either empty or a single pair. The
// own team alone is never enough: the opponent lifts it to 2, the competition to 1. The
// competition route has the tighter window, as a start 1200 seconds before kickoff passes and 2400
// seconds fails. The late and early cases sit one second beyond 30 minutes: a start at kK + 1801
// and a stop at kK - 1801 are both refused even with both teams named.
TEST(MatchTest, WhichEntriesMatch) {
  using Got = std::vector<std::pair<std::string, int>>;
  struct Case {
    std::string what;
    Event ev;
    Names own, opposing;
    store::Programme entry;
    Got want;
  } cases[] = {
      {"both teams named",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK - 600, kK + 6600, "Barça - Real Madrid"),
       {{"ch", 2}}},
      {"opponent in the description",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK - 600, kK + 6600, "LaLiga: Barcelona", "Face aux Merengues du Real"),
       {{"ch", 2}}},
      {"own team and competition, 20 min early",
       Football("UEFA Champions League"),
       {"FC Barcelona"},
       {"Inter"},
       Entry("g", kK - 1200, kK + 6000, "Ligue des Champions : Barcelone", "FC Barcelona en direct"),
       {{"ch", 1}}},
      {"own team and competition, 40 min early",
       Football("UEFA Champions League"),
       {"FC Barcelona"},
       {"Inter"},
       Entry("g", kK - 2400, kK + 6000, "Ligue des Champions", "FC Barcelona en direct"),
       {}},
      {"own team only",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK - 600, kK + 6600, "Barcelona, the documentary"),
       {}},
      {"opponent only",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK - 600, kK + 6600, "Real Madrid TV"),
       {}},
      {"names inside longer words",
       Football(),
       {"Real Madrid"},
       {"Barca"},
       Entry("g", kK - 600, kK + 6600, "Surrealmadrid Barcarolle"),
       {}},
      {"starts too late",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK + 1801, kK + 9000, "Barça - Real Madrid"),
       {}},
      {"ended too early",
       Football(),
       {"FC Barcelona"},
       {"Real Madrid"},
       Entry("g", kK - 9000, kK - 1801, "Barça - Real Madrid"),
       {}},
      {"world cup keyword",
       Football("FIFA World Cup"),
       {"Croatia"},
       {"Someone"},
       Entry("g", kK - 300, kK + 7000, "Kroatien", "Fußball-Weltmeisterschaft live"),
       {{"ch", 1}}},
  };
  for (const auto& c : cases) {
    // The key "g" has to equal the epg_id given to Entry, since that id is the link from a guide
    // entry to its channels. The empty country passed to Match keeps country out of the decision.
    ChannelsByEPG channels{{"g", {Chan("ch", "Sport 1")}}};
    EXPECT_EQ(Keys(Match(c.ev, c.own, c.opposing, {c.entry}, channels, "")), c.want) << c.what;
  }
}

// The event carries no teams and no league, so the result rests on the names passed in and on the
// sport.
TEST(MatchTest, FightersBySurname) {
  Event ev;
  ev.sport = "Boxing";
  ev.kickoff.seconds = kK;
  ChannelsByEPG channels{{"g", {Chan("ch", "Box TV")}}};
  // Neither "tyson fury" nor "oleksandr usyk" occurs in the title, so confidence 2 can come only
  // from the surnames "fury" and "usyk".
  auto got =
      Match(ev, {"Tyson Fury"}, {"Oleksandr Usyk"}, {Entry("g", kK, kK + 14400, "Fury vs. Usyk II")}, channels, "");
  EXPECT_EQ(Keys(got), (std::vector<std::pair<std::string, int>>{{"ch", 2}}));
  ev.sport = "Soccer";  // surnames count for combat sports only
  EXPECT_TRUE(
      Match(ev, {"Tyson Fury"}, {"Oleksandr Usyk"}, {Entry("g", kK, kK + 14400, "Fury vs. Usyk II")}, channels, "")
          .empty());
}

// Each case leaves one rule to decide. The wanted country " fr " works despite its spaces and
// lower case, and it drops the German channel but keeps the one of unknown country behind the
// French one. Without a wanted country the three tie, and the stable key orders them de, fr, none.
// With equal quality, a start 300 seconds from kickoff beats one 1500 seconds away. An SD channel
// without a country still beats a French FHD one when its entry names both teams.
TEST(MatchTest, OrderOfCandidates) {
  Event ev = Football();
  Names own{"FC Barcelona"}, opp{"Real Madrid"};
  struct Case {
    std::string what;
    std::vector<store::Programme> entries;
    ChannelsByEPG channels;
    std::string country;
    Names want;
  } cases[] = {
      {"wanted country first, other country left out",
       {Entry("g", kK, kK + 7200, "Barça - Real Madrid")},
       {{"g", {Chan("none", "Sport"), Chan("de", "Sport", "DE"), Chan("fr", "FR: Sport")}}},
       " fr ",
       {"fr", "none"}},
      {"no wanted country leaves none out",
       {Entry("g", kK, kK + 7200, "Barça - Real Madrid")},
       {{"g", {Chan("none", "Sport"), Chan("de", "Sport", "DE"), Chan("fr", "FR: Sport")}}},
       "",
       {"de", "fr", "none"}},
      {"higher picture quality first",
       {Entry("g", kK, kK + 7200, "Barça - Real Madrid")},
       {{"g", {Chan("sd", "Sport SD"), Chan("fhd", "Sport FHD"), Chan("hd", "Sport HD")}}},
       "",
       {"fhd", "hd", "sd"}},
      {"equal quality: start closer to kickoff first",
       {Entry("a", kK - 1500, kK + 6000, "Barça - Real Madrid"),
        Entry("b", kK - 300, kK + 7000, "Barça - Real Madrid")},
       {{"a", {Chan("far", "Sport")}}, {"b", {Chan("near", "Sport")}}},
       "",
       {"near", "far"}},
      {"confidence before everything",
       {Entry("a", kK - 600, kK + 6000, "Barça", "La Liga"), Entry("b", kK - 1500, kK + 6000, "Barça - Real Madrid")},
       {{"a", {Chan("comp", "Sport FHD", "FR")}}, {"b", {Chan("both", "Sport SD")}}},
       "FR",
       {"both", "comp"}},
      {"a channel's first entry decides",
       {Entry("a", kK - 1500, kK + 6000, "Barça - Real Madrid"), Entry("a", kK, kK + 7000, "Barça - Real Madrid")},
       {{"a", {Chan("one", "Sport")}}},
       "",
       {"one"}},
  };
  for (const auto& c : cases) {
    Names got;
    for (const auto& cand : Match(ev, own, opp, c.entries, c.channels, c.country))
      got.push_back(cand.channel.stable_key);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Repeats the last case to see which entry the candidate carries: the one listed first, at kK -
  // 1500, although the second starts exactly at kickoff.
  auto first =
      Match(ev, own, opp,
            {Entry("a", kK - 1500, kK + 6000, "Barça - Real Madrid"), Entry("a", kK, kK + 7000, "Barça - Real Madrid")},
            {{"a", {Chan("one", "FR: Sport HD")}}}, "fr");
  // This has to stop the test on failure, because the lines below read first[0].
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].programme.start, kK - 1500);
  EXPECT_TRUE(first[0].country_hit);
  // The expected rank is computed from the same channel name, so the check holds even if the rank
  // numbers change.
  EXPECT_EQ(first[0].quality, sched::QualityRank("FR: Sport HD"));
}

TEST(MatchTest, WorldCupGainsEveryKeyword) {
  Names aliases = CompetitionAliases("FIFA World Cup");
  // The alias list itself stays at two names; the 16 keywords join only inside Match.
  EXPECT_EQ(aliases, (Names{"fifa world cup", "world cup"}));
  ASSERT_EQ(matcher::CompetitionKeywords().size(), 16u);
  // Match widens a World Cup league by the keywords: each one alone makes a
  // near-kickoff entry of the own team a candidate.
  Event ev = Football("FIFA World Cup");
  for (const auto& kw : matcher::CompetitionKeywords()) {
    // "Hrvatska" is one of Croatia's names, so the own team is found through the alias index.
    // "Nobody" is absent from the text, which leaves the appended keyword as the evidence for the
    // competition.
    auto got = Match(ev, {"Croatia"}, {"Nobody"}, {Entry("g", kK, kK + 7200, "Hrvatska " + kw)},
                     {{"g", {Chan("ch", "Sport")}}}, "");
    EXPECT_EQ(got.size(), 1u) << kw;
  }
}

// The 48 keys stand in the order of the alias document, and the comparison below is ordered, so
// moving a team in the document means moving it here.
const Names kNationalKeys = {
    "Mexico",        "South Africa",  "Korea Republic", "Czechia",    "Canada",    "Bosnia and Herzegovina",
    "United States", "Côte d'Ivoire", "Türkiye",        "Curaçao",    "Congo DR",  "Cabo Verde",
    "France",        "Germany",       "Spain",          "England",    "Scotland",  "Netherlands",
    "Belgium",       "Portugal",      "Switzerland",    "Austria",    "Croatia",   "Norway",
    "Sweden",        "Argentina",     "Brazil",         "Uruguay",    "Colombia",  "Ecuador",
    "Paraguay",      "Panama",        "Haiti",          "Japan",      "Iran",      "Iraq",
    "Jordan",        "Qatar",         "Saudi Arabia",   "Uzbekistan", "Australia", "New Zealand",
    "Morocco",       "Senegal",       "Egypt",          "Algeria",    "Tunisia",   "Ghana"};

// Totals cover the whole data set, while a few teams are spelled out in full as samples. An added
// or removed name in a team not spelled out still shows up in the total of 261.
TEST(AliasDocumentTest, TeamsKeywordsAndClubs) {
  auto teams = matcher::NationalTeams();
  Names keys;
  std::map<std::string, Names> by_key;
  for (const auto& t : teams) {
    keys.push_back(t.key);
    by_key[t.key] = t.names;
    EXPECT_NE(std::find(t.names.begin(), t.names.end(), t.key), t.names.end()) << t.key << " lacks its key";
  }
  EXPECT_EQ(keys, kNationalKeys);
  size_t names = 0;
  for (const auto& t : teams) names += t.names.size();
  EXPECT_EQ(names, 261u);
  // The size counts UTF-8 bytes, so an accented letter weighs more than one, and any edit that
  // changes the length needs a new number here.
  EXPECT_EQ(matcher::AliasDocument().size(), 5530u) << "the built-in document, byte for byte";
  // Indexing the map creates an empty list for a missing key, so a lost team shows as a mismatch
  // and does not crash the test.
  EXPECT_EQ(by_key["Korea Republic"], (Names{"Korea Republic", "South Korea", "Corée du Sud", "Coree du Sud",
                                             "Corea del Sur", "Südkorea", "Corea del Sud", "Coreia do Sul"}));
  EXPECT_EQ(by_key["Congo DR"], (Names{"Congo DR", "DR Congo", "Democratic Republic of the Congo", "RD Congo",
                                       "République démocratique du Congo", "Republique democratique du Congo",
                                       "RD del Congo", "DR Kongo", "Congo"}));
  EXPECT_EQ(by_key["United States"], (Names{"United States", "USA", "États-Unis", "Etats-Unis", "Estados Unidos",
                                            "Vereinigte Staaten", "Stati Uniti", "U.S.A."}));
  EXPECT_EQ(by_key["Netherlands"], (Names{"Netherlands", "Pays-Bas", "Pays Bas", "Holland", "Hollande", "Países Bajos",
                                          "Holanda", "Niederlande", "Paesi Bassi", "Olanda", "Países Baixos"}));
  EXPECT_EQ(by_key["Croatia"], (Names{"Croatia", "Croatie", "Croacia", "Kroatien", "Croazia", "Croácia", "Hrvatska"}));

  Names want_keywords;
  for (const char* k : {"coupe du monde", "world cup", "mundial 2026", "copa mundial", "copa del mundo",
                        "copa do mundo", "weltmeisterschaft", "wm 2026", "coppa del mondo", "mondiali",
                        "fifa world cup", "fifa 2026", "mondial 2026", "كأس العالم", "wereldbeker", "dünya kupası"}) {
    // The matcher's keywords are held folded, so the readable spellings above must go through the
    // same Fold before the lists can be compared.
    want_keywords.push_back(sched::Fold(k));
  }
  EXPECT_EQ(matcher::CompetitionKeywords(), want_keywords);

  const auto& clubs = matcher::ClubGroups();
  // A wrong count ends the test here, before front() and back() could touch an empty list.
  ASSERT_EQ(clubs.size(), 31u);
  size_t club_names = 0;
  for (const auto& g : clubs) club_names += g.size();
  EXPECT_EQ(club_names, 83u);
  EXPECT_EQ(clubs.front().front(), "Paris Saint-Germain");
  EXPECT_EQ(clubs.back(), (Names{"Fenerbahce", "Fenerbahçe"}));
}

// An alias shared by two teams would make a guide entry count for the wrong one. Names are
// compared folded, because that is the form in which guide texts are searched. Clubs are checked
// against the national teams but not against each other.
TEST(AliasDocumentTest, NoNameStandsForTwoTeams) {
  std::map<std::string, std::string> owner;  // folded name -> national team
  for (const auto& t : matcher::NationalTeams()) {
    for (const auto& n : t.names) {
      std::string f = sched::Fold(n);
      ASSERT_FALSE(f.empty()) << n;
      // emplace leaves an existing owner in place and reports fresh as false. Two spellings of one
      // team may meet here, as "Pays-Bas" and "Pays Bas" do under "pays bas"; a second team may
      // not.
      auto [it, fresh] = owner.emplace(f, t.key);
      EXPECT_TRUE(fresh || it->second == t.key) << f << " stands for " << it->second << " and " << t.key;
    }
  }
  for (const auto& g : matcher::ClubGroups()) {
    for (const auto& n : g) {
      std::string f = sched::Fold(n);
      EXPECT_FALSE(owner.contains(f)) << f << " is a club and " << owner[f];
    }
  }
}

TEST(AliasDocumentTest, BuiltOnceUnderConcurrentFirstUse) {
  std::vector<Names> got(4);
  {
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock.
    // The index i is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&got, i] { got[i] = TeamAliases({"Congo DR"}); });
    for (auto& t : threads) t.join();
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The French name of Congo DR is listed with and without accents, and both spellings fold to the
  // same text.
  EXPECT_EQ(got[0].size(), 8u);  // the nine names fold to eight
}

}  // namespace
}  // namespace luram::sports
