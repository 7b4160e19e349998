/*
 * Finds the channels that are likely to show a match by looking for team and competition names in
 * guide entries. TeamSides splits an event into own and opposing names; Match widens such lists
 * through TeamAliases and CompetitionAliases, tests each entry near kickoff, and returns one
 * candidate per channel, best first. The aliases come from an index built once, on first use, out
 * of the embedded document and the club table. Names and guide texts are compared in folded form,
 * so anything added to a lookup must be folded too.
 */
#include "internal/sports/matcher.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/sched/sched.h"
#include "internal/sports/aliases_embedded.h"

namespace luram::sports {

namespace {

using nlohmann::ordered_json;

// Seconds, half an hour. Match uses it both for how far an entry may lie from kickoff and for how
// close its start must be when the competition alone speaks for it.
constexpr int64_t kNearKickoff = 1800;

// The names in a group stand for each other: AddGroup makes every member lead to the whole group.
// They may be written naturally here, since they are folded when the index is built.
const std::vector<std::vector<std::string>> kClubGroups = {
    {"Paris Saint-Germain", "Paris SG", "PSG", "Paris Saint Germain"},
    {"Olympique de Marseille", "Marseille", "OM", "Olympique Marseille"},
    {"Olympique Lyonnais", "Lyon", "OL"},
    {"Manchester United", "Man United", "Man Utd", "Manchester Utd"},
    {"Manchester City", "Man City"},
    {"Tottenham Hotspur", "Tottenham", "Spurs"},
    {"Wolverhampton Wanderers", "Wolves", "Wolverhampton"},
    {"Barcelona", "FC Barcelona", "Barça", "Barca"},
    {"Real Madrid", "Real"},
    {"Atletico Madrid", "Atlético de Madrid", "Atletico", "Atlético Madrid"},
    {"Bayern Munich", "Bayern München", "Bayern", "FC Bayern"},
    {"Borussia Dortmund", "Dortmund", "BVB"},
    {"Inter", "Inter Milan", "Internazionale", "Inter Milano"},
    {"AC Milan", "Milan"},
    {"Juventus", "Juve"},
    {"AS Roma", "Roma"},
    {"SSC Napoli", "Napoli", "Naples"},
    {"AS Monaco", "Monaco"},
    {"LOSC Lille", "Lille", "LOSC"},
    {"Stade Rennais", "Rennes"},
    {"RC Lens", "Lens"},
    {"OGC Nice", "Nice"},
    {"Benfica", "SL Benfica"},
    {"Sporting CP", "Sporting", "Sporting Lisbonne", "Sporting Lisbon"},
    {"FC Porto", "Porto"},
    {"Ajax", "Ajax Amsterdam"},
    {"PSV Eindhoven", "PSV"},
    {"Celtic", "Celtic Glasgow"},
    {"Rangers", "Glasgow Rangers"},
    {"Galatasaray"},
    {"Fenerbahce", "Fenerbahçe"},
};

// Compared with words of folded names, so entries must be in folded form and single words.
// ShortForm drops them wherever they stand in a name.
const std::unordered_set<std::string_view> kClubAffixes = {
    "fc",  "cf",  "afc", "sc", "ac", "as", "ss", "ssc",  "us", "rc",  "cd",     "sd",       "ud",     "sv",
    "vfb", "vfl", "tsg", "fk", "sk", "bk", "if", "club", "de", "the", "calcio", "football", "futbol",
};

// Dropped from a competition name only as its first word, and then only when something follows.
const std::unordered_set<std::string_view> kQualifiers = {
    "french",   "english", "spanish",  "german", "italian", "portuguese", "dutch",    "belgian",
    "scottish", "turkish", "american", "uefa",   "fifa",    "conmebol",   "concacaf",
};

// The key is searched as a part of the folded competition name. The aliases are added without
// folding, so they must be written in folded form.
struct CompetitionEntry {
  std::string_view key;
  std::vector<std::string> aliases;
};

const std::vector<CompetitionEntry> kCompetitions = {
    {"champions league",
     {"ligue des champions", "liga de campeones", "champions league", "liga dos campeoes", "champions"}},
    {"europa league", {"ligue europa", "europa league", "liga europa"}},
    {"conference league", {"ligue europa conference", "conference league"}},
    {"premier league", {"premier league"}},
};

// Splits at spaces and skips empty pieces. For "real madrid", i=0 and j=4 give "real", then i=5
// and j=11 give "madrid", and i=12 ends the loop.
std::vector<std::string> Words(std::string_view folded) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < folded.size()) {
    size_t j = folded.find(' ', i);
    if (j == std::string_view::npos) j = folded.size();
    if (j > i) out.emplace_back(folded.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Joins the words from index from on, so Join(words, 1) drops the first word; a from past the end
// gives an empty text.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Appends the items that are not in out yet.
void AppendUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                  const std::vector<std::string>& items) {
  // Duplicates are judged by seen alone, so the same out and seen must be passed together through
  // a whole series of calls.
  for (const auto& s : items) {
    if (seen.insert(s).second) out.push_back(s);
  }
}

// Aliases leads from a folded name to the folded names of its groups, itself included, and
// keywords are folded as well. The index is not changed after LoadAliases returns.
struct Index {
  std::unordered_map<std::string, std::vector<std::string>> aliases;
  std::vector<std::string> keywords;
  std::vector<matcher::NationalTeam> teams;  // the document as written

  // Expects a folded name. The pointer goes into the map and stays valid because the finished
  // index is constant.
  const std::vector<std::string>* Find(const std::string& folded) const {
    auto it = aliases.find(folded);
    return it == aliases.end() ? nullptr : &it->second;
  }
};

std::vector<std::string> FoldGroup(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : names) {
    std::string f = sched::Fold(n);
    // The set takes a copy of f before f is moved into out. Names that fold to nothing are left
    // out, since they could match no text, and names that fold alike are kept once.
    if (!f.empty() && seen.insert(f).second) out.push_back(std::move(f));
  }
  return out;
}

void AddGroup(Index& idx, const std::vector<std::string>& names) {
  std::vector<std::string> group = FoldGroup(names);
  for (const auto& member : group) {
    auto& entry = idx.aliases[member];
    // Merges instead of replacing, so a name that stands in two groups leads to the members of
    // both, with those added earlier in front.
    entry = matcher::MergeUnique({entry, group});
  }
}

// The document is part of the program, so a fault in it is a fault of the
// build that the alias test catches; at run time a broken document only
// leaves the national teams out.
Index LoadAliases() {
  Index idx;
  // The false turns exceptions off: a broken text gives a discarded value, is_object fails, and
  // the club groups below are still added. The ordered type keeps the teams in the order of the
  // document.
  ordered_json doc = ordered_json::parse(kAliasDocument, nullptr, false);
  if (doc.is_object()) {
    if (auto teams = doc.find("teams"); teams != doc.end() && teams->is_object()) {
      for (const auto& [key, list] : teams->items()) {
        matcher::NationalTeam team{key, {}};
        if (list.is_array()) {
          for (const auto& n : list) {
            if (n.is_string()) team.names.push_back(n.get<std::string>());
          }
        }
        // The names must be indexed before the team is moved into the list. A team whose value is
        // no array is still listed, with no names, and adds nothing to the index.
        AddGroup(idx, team.names);
        idx.teams.push_back(std::move(team));
      }
    }
    if (auto kw = doc.find("competitionKeywords"); kw != doc.end() && kw->is_array()) {
      std::vector<std::string> words;
      for (const auto& k : *kw) {
        if (k.is_string()) words.push_back(k.get<std::string>());
      }
      // Folded because Match looks for them in the folded entry text.
      idx.keywords = FoldGroup(words);
    }
  }
  for (const auto& group : kClubGroups) AddGroup(idx, group);
  return idx;
}

// Concurrent first calls wait for a single build. The index is never deleted, so references into
// it hold until the process ends. It reads tables of this file that are set up at program start,
// so it must not be called while other files' globals are still being initialised.
const Index& TheIndex() {
  static std::once_flag once;
  static const Index* index = nullptr;
  std::call_once(once, [] { index = new Index(LoadAliases()); });
  return *index;
}

// The folded name without the club-affix words.
std::string ShortForm(const std::string& folded) {
  std::vector<std::string> kept;
  // "fc porto" becomes "porto"; a name made of affixes alone becomes empty, which TeamAliases
  // checks for.
  for (auto& w : Words(folded)) {
    if (!kClubAffixes.contains(w)) kept.push_back(std::move(w));
  }
  return Join(kept, 0);
}

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

namespace matcher {

// Finds a word or phrase bounded by spaces or the ends of the text. In "rome om" the search for
// "om" first hits position 1, inside "rome", and is refused; it goes on from position 2 and
// accepts position 5. An empty word is refused, as it would be found everywhere.
bool ContainsWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    bool start_ok = pos == 0 || text[pos - 1] == ' ';
    size_t end = pos + word.size();
    bool end_ok = end == text.size() || text[end] == ' ';
    if (start_ok && end_ok) return true;
  }
  return false;
}

// An empty list gives false, so in Match a side without aliases is never found.
bool ContainsAny(std::string_view text, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return ContainsWord(text, w); });
}

// Keeps the first occurrence of each text, so the order of the lists decides the order of the
// result.
std::vector<std::string> MergeUnique(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& l : lists) AppendUnique(out, seen, l);
  return out;
}

// Takes the last word of each name that has at least two: "john doe" gives "doe". Single words
// give nothing, nor do last words of one or two bytes, which would hit too many texts. Repeats are
// left to the caller's MergeUnique.
std::vector<std::string> Surnames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto words = Words(sched::Fold(n));
    if (words.size() >= 2 && words.back().size() > 2) out.push_back(words.back());
  }
  return out;
}

// The spaces keep the last word of one field from running into the first of the next, which would
// hide both from ContainsWord. They are the 3 extra bytes reserved.
std::string EntryText(const store::Programme& p) {
  std::string joined;
  joined.reserve(p.title.size() + p.sub_title.size() + p.descr.size() + p.category.size() + 3);
  joined.append(p.title).append(" ").append(p.sub_title).append(" ").append(p.descr).append(" ").append(p.category);
  return sched::Fold(joined);
}

std::string_view AliasDocument() { return kAliasDocument; }
// Hands out a copy, whereas the two functions after it return references to shared data.
std::vector<NationalTeam> NationalTeams() { return TheIndex().teams; }
const std::vector<std::vector<std::string>>& ClubGroups() { return kClubGroups; }
const std::vector<std::string>& CompetitionKeywords() { return TheIndex().keywords; }

}  // namespace matcher

// Returns the own names first, then the opposing ones. Ids decide before names. On an id match the
// own side also gets the event's spelling, since the given name may differ from it.
Sides TeamSides(std::string_view team_id, std::string_view team_name, const Event& ev) {
  const std::string name(team_name);
  if (!team_id.empty() && team_id == ev.home_id) return {{name, ev.home_team}, {ev.away_team}};
  if (!team_id.empty() && team_id == ev.away_id) return {{name, ev.away_team}, {ev.home_team}};
  std::string folded = sched::Fold(team_name);
  if (!folded.empty() && folded == sched::Fold(ev.away_team)) return {{name}, {ev.home_team}};
  // Without a usable id or name the home team stands in for the own side, so that there is
  // something to search for. A name that is not the away team's is treated as the home side.
  if (folded.empty()) return {{name, ev.home_team}, {ev.away_team}};
  return {{name}, {ev.away_team}};
}

std::vector<std::string> TeamAliases(const std::vector<std::string>& names) {
  const Index& idx = TheIndex();
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : names) {
    std::string folded = sched::Fold(n);
    if (folded.empty()) continue;
    // The name itself always goes in, so a team the index does not know can still be found.
    AppendUnique(out, seen, {folded});
    if (auto* e = idx.Find(folded)) AppendUnique(out, seen, *e);
    std::string short_form = ShortForm(folded);
    // The minimum of four bytes holds for the derived form alone: "fc porto" adds "porto", while a
    // remainder of three letters is neither added nor looked up. Short aliases can still come from
    // the index, where they were entered on purpose.
    if (!short_form.empty() && short_form != folded && short_form.size() >= 4) {
      AppendUnique(out, seen, {short_form});
      if (auto* e = idx.Find(short_form)) AppendUnique(out, seen, *e);
    }
  }
  return out;
}

std::vector<std::string> CompetitionAliases(std::string_view competition) {
  std::string folded = sched::Fold(competition);
  if (folded.empty()) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  AppendUnique(out, seen, {folded});
  auto words = Words(folded);
  // "english premier league" also yields "premier league". Two words are required so that
  // something remains after the qualifier.
  if (words.size() >= 2 && kQualifiers.contains(words[0])) AppendUnique(out, seen, {Join(words, 1)});
  for (const auto& c : kCompetitions) {
    if (folded.find(c.key) != std::string::npos) AppendUnique(out, seen, c.aliases);
  }
  return out;
}

std::vector<Candidate> Match(const Event& ev, const std::vector<std::string>& own,
                             const std::vector<std::string>& opposing, const std::vector<store::Programme>& entries,
                             const ChannelsByEPG& channels, std::string_view country) {
  const int64_t k = ev.kickoff.seconds;
  std::vector<std::string> own_aliases = TeamAliases(own);
  std::vector<std::string> opp_aliases = TeamAliases(opposing);
  if (IsCombat(ev.sport)) {
    // In combat sports the sides are people, whom guides often give by surname. The surnames are
    // taken from the names passed in, not from their aliases.
    own_aliases = matcher::MergeUnique({own_aliases, matcher::Surnames(own)});
    opp_aliases = matcher::MergeUnique({opp_aliases, matcher::Surnames(opposing)});
  }
  std::vector<std::string> comp_aliases = CompetitionAliases(ev.league);
  if (sched::Fold(ev.league).find("world cup") != std::string::npos) {
    // A world cup goes by many names in the guide, so all keywords of the alias document count for
    // it.
    comp_aliases = matcher::MergeUnique({comp_aliases, TheIndex().keywords});
  }
  std::string wanted(base::TrimSpace(country));
  // Brings the wanted country to upper case, because below it is compared byte by byte with the
  // result of ChannelCountry.
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::vector<Candidate> out;
  std::unordered_set<std::string> taken;
  for (const auto& p : entries) {
    // Keeps entries that touch the half hour before or after kickoff, ends included. With k =
    // 1,000,000, one that stops at 998,200 or starts at 1,001,800 stays.
    if (p.start > k + kNearKickoff || p.stop < k - kNearKickoff) continue;
    std::string text = matcher::EntryText(p);
    if (!matcher::ContainsAny(text, own_aliases)) continue;
    // The own side is named in any case; 2 means the opponent is named too, 1 that only the
    // competition is. The weaker case also needs a start near kickoff: an entry that began two
    // hours earlier and is still running passes with the opponent's name but not with the
    // competition's.
    int confidence = 0;
    if (matcher::ContainsAny(text, opp_aliases)) {
      confidence = 2;
    } else if (matcher::ContainsAny(text, comp_aliases) && Abs(p.start - k) <= kNearKickoff) {
      confidence = 1;
    } else {
      continue;
    }
    auto it = channels.find(p.epg_id);
    if (it == channels.end()) continue;
    for (const auto& ch : it->second) {
      std::string ch_country = sched::ChannelCountry(ch.name, ch.country);
      // A channel is refused only when both countries are known and differ. One without a known
      // country stays, but gets no country_hit and sorts behind equally confident channels that
      // match.
      if (!wanted.empty() && !ch_country.empty() && wanted != ch_country) continue;
      if (taken.contains(ch.stable_key)) continue;
      // The set spans all entries, so a channel that several entries lead to becomes a single
      // candidate.
      taken.insert(ch.stable_key);
      out.push_back(Candidate{ch, p, confidence, !wanted.empty() && wanted == ch_country, sched::QualityRank(ch.name)});
    }
  }
  // Distance counts the same before and after kickoff: a start 600 s early beats one 900 s late if
  // all before it is equal. Stable keys are unique among the candidates, so the last comparison
  // leaves no ties and the order does not depend on the input.
  std::stable_sort(out.begin(), out.end(), [k](const Candidate& a, const Candidate& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.country_hit != b.country_hit) return a.country_hit;
    if (a.quality != b.quality) return a.quality > b.quality;
    int64_t da = Abs(a.programme.start - k), db = Abs(b.programme.start - k);
    if (da != db) return da < db;
    return a.channel.stable_key < b.channel.stable_key;
  });
  return out;
}

}  // namespace luram::sports
