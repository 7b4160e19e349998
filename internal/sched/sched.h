// The pure calculations that several components share: the one text
// normaliser Fold with the keys derived from it, recording windows, the
// channel-name functions that decide whether two channels of different
// accounts carry the same programme, and the slot calculations over a set of
// timed entries (where an account is oversubscribed, which entries get a
// slot, which starts come too soon after another channel is released).
//
// Thread-safety: every function is a pure function of its arguments and may
// be called from any thread at any time without locking. The few constant
// tables behind them are built on first use (thread-safe static
// initialisation) and only read afterwards. No function throws on any input,
// including invalid UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace luram::sched {

// ---- Text folding ----------------------------------------------------------

// The search and matching form of a text: lower-case words of letters and
// digits separated by single spaces. Latin letters with diacritics become
// their ASCII letters (ß -> ss, æ -> ae, œ -> oe), combining marks vanish
// without splitting the word, every other character (space, punctuation,
// symbol, superscript digit) separates words.
//
// Each byte that is not part of valid UTF-8 counts as one separator, like a
// punctuation character. The result is therefore always valid UTF-8 and
// never holds "%", "_" or "\", so it is safe to embed in a LIKE pattern
// after the usual escaping (which then has nothing to do).
std::string Fold(std::string_view s);

// The series key of programmes, rules and recordings: the folded title.
std::string SeriesKey(std::string_view title);

// The key that tells whether two airings are the same episode: "ep:" and the
// episode number (trimmed, lower-cased, spaces removed) when there is one,
// else "st:" + folded title + "|" + folded subtitle when the subtitle folds
// to something, else "" (unknown). Invalid UTF-8 in the episode number
// becomes U+FFFD, so the key is always valid UTF-8.
std::string EpisodeIdentity(std::string_view title, std::string_view sub_title, std::string_view episode_num);

// ---- Recording windows -----------------------------------------------------

struct Span {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Span&) const = default;
};

// The padded window of a programme, in Unix seconds: [start - pad_before,
// stop + pad_after). Paddings are not clamped (a negative padding shrinks
// the window); callers that must not shrink it clamp first. Sums beyond the
// 64-bit range saturate instead of wrapping.
Span Window(int64_t prog_start, int64_t prog_stop, int64_t pad_before, int64_t pad_after);

// ---- Channel names ---------------------------------------------------------

struct TaggedName {
  std::string rest;  // the name behind the tag, or the whole name
  std::string tag;   // the tag's letters upper-cased, or "" for none
  bool operator==(const TaggedName&) const = default;
};

// Splits a leading country tag off a channel name: "UK: BBC One" ->
// ("BBC One", "UK"), "[fr] TF1" -> ("TF1", "FR"), "DE - ZDF" -> ("ZDF",
// "DE"). Any two or three ASCII letters count as a tag; no list of countries
// is consulted. Without a tag, or with nothing but whitespace behind it, the
// name comes back unchanged with an empty tag.
TaggedName SplitCountryTag(std::string_view name);

// The name that identifies a channel across accounts: the folded name behind
// the country tag without the quality and variant words ("hd", "1080p",
// "backup", ...). "UK: BBC One HD" -> "bbc one". "" when only such words
// remain.
std::string ChannelBaseName(std::string_view name);

// The channel's country: country trimmed and upper-cased when not blank,
// else the name's country tag (possibly "").
std::string ChannelCountry(std::string_view name, std::string_view country);

// The picture quality a name announces, for ordering fallback candidates
// highest first: 4 full HD, 3 HD, 2 unmarked, 1 UHD, 0 SD.
int QualityRank(std::string_view name);

// Whether two channels carry the same programme: equal non-empty base names,
// EPG ids that are equal ignoring case when both are set, and equal
// countries when both are known.
bool SameChannel(std::string_view name_a, std::string_view epg_a, std::string_view country_a, std::string_view name_b,
                 std::string_view epg_b, std::string_view country_b);

// ---- Slot calculations -----------------------------------------------------

// One schedule entry. Entries with the same channel_key share one slot; an
// entry with start >= end occupies nothing.
struct Item {
  std::string id;           // a recording id, or "preview" for an unsaved one
  std::string channel_key;  // the channel it uses
  int64_t start = 0;        // occupied interval [start, end), Unix seconds
  int64_t end = 0;
  int64_t priority = 0;    // higher wins
  int64_t created_at = 0;  // older wins among equal priorities
  bool running = false;    // being recorded now: always keeps its slot
};

// One interval [from, to) during which more channels are in use than there
// are slots, with every entry in use at some instant of it.
struct Group {
  int64_t from = 0;
  int64_t to = 0;
  std::vector<std::string> ids;  // ascending by bytes, without repeats
  bool operator==(const Group&) const = default;
};

using IDSet = std::set<std::string, std::less<>>;

// The oversubscribed intervals of items on an account with this many slots
// (below 1 counts as 1), in ascending time order; empty when none. An entry
// ending at t and another starting at t do not overlap.
std::vector<Group> Conflicts(std::span<const Item> items, int slots);

// The ids of the entries that get a slot. Running entries are admitted
// unconditionally; the others in order of higher priority, then older
// created_at, then earlier start, then smaller id, each only when no instant
// of its own interval at which it opens its channel would then be
// oversubscribed: where an admitted entry already holds the same channel the
// entry shares that stream and costs nothing, even on an overloaded account.
IDSet Allocate(std::span<const Item> items, int slots);

// The ids (ascending by bytes, without repeats) of the entries that start
// less than 10 s after an entry of another channel ends and would lack a
// slot if that channel's slot were only released 10 s after its end (the
// recorder waits that long before it opens a new stream).
std::vector<std::string> ReleaseGapWarnings(std::span<const Item> items, int slots);

}  // namespace luram::sched
