// The matcher: which guide entry on which channel shows a sports event.
// Guides name teams in many languages and forms and competitions in many
// ways, so team and competition names are widened into sets of folded
// aliases (from a built-in alias index of national teams and clubs) and
// guide texts are searched for them as whole words.
//
// Thread-safety: every function may be called from any task. The alias
// index is built once, by the first caller that needs it while the others
// wait; afterwards all tables are read-only and nothing locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sports/event.h"
#include "internal/store/records.h"

namespace luram::sports {

// The own team's names and the opposing team's names in an event.
struct Sides {
  std::vector<std::string> own;
  std::vector<std::string> opposing;
};

// The rule's team (id and name) placed in the event.
Sides TeamSides(std::string_view team_id, std::string_view team_name, const Event& ev);

// The folded aliases of all the names, in order, without repeats.
std::vector<std::string> TeamAliases(const std::vector<std::string>& names);

// The folded aliases of a competition, without repeats.
std::vector<std::string> CompetitionAliases(std::string_view competition);

// One channel that shows the event.
struct Candidate {
  store::Channel channel;
  store::Programme programme;
  int confidence = 0;  // 2: the opponent is named; 1: only the competition, near kickoff
  bool country_hit = false;
  int quality = 0;
};

using ChannelsByEPG = std::map<std::string, std::vector<store::Channel>, std::less<>>;

// The candidates among entries (each channel at most once, its first entry
// in the given order deciding), best first: higher confidence, then the
// wanted country, then picture quality, then the entry starting closer to
// kickoff, then the channel's stable key.
std::vector<Candidate> Match(const Event& ev, const std::vector<std::string>& own,
                             const std::vector<std::string>& opposing, const std::vector<store::Programme>& entries,
                             const ChannelsByEPG& channels, std::string_view country);

// The helpers behind the above, open for tests and the planner.
namespace matcher {

// Whether folded text holds word (a folded alias, possibly several words)
// as whole words; an empty word never matches.
bool ContainsWord(std::string_view text, std::string_view word);
bool ContainsAny(std::string_view text, const std::vector<std::string>& words);
// The lists joined in order without repeats, the first occurrence kept.
std::vector<std::string> MergeUnique(const std::vector<std::vector<std::string>>& lists);
// The last word (longer than 2 bytes) of each name folding to two words or more.
std::vector<std::string> Surnames(const std::vector<std::string>& names);
// The fold of a guide entry's title, sub-title, description and category.
std::string EntryText(const store::Programme& p);

// The alias document as built in: national teams with their names, and the
// competition keywords.
std::string_view AliasDocument();
struct NationalTeam {
  std::string key;
  std::vector<std::string> names;
};
std::vector<NationalTeam> NationalTeams();
// The built-in club groups, as written.
const std::vector<std::vector<std::string>>& ClubGroups();
// The folded competition keywords.
const std::vector<std::string>& CompetitionKeywords();

}  // namespace matcher

}  // namespace luram::sports
