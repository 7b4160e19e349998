// The schema as the migrations build it. Existing databases and every
// statement of the store rely on these names, column orders and defaults:
// change them only by adding a migration.
#include "internal/store/store.h"

namespace luram::store {

namespace {

// The base schema, on which the later migrations build. CHECK (id = 1) limits server and
// channel_meta to one row each. No table declares a foreign key, so SQLite neither refuses nor
// cascades a delete: removing an account, rule or recording leaves the channel, recording or
// segment rows that name it, unless a statement removes them too. The UNIQUE on
// device.token_sha256 stops two devices from sharing a token and gives the lookup by token its
// index. Pads left out of an INSERT become -1 in rule, but 120 and 300 in recording, so the two
// defaults are not interchangeable.
const char* const kMigration1 = R"sql(
CREATE TABLE server (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  sid TEXT NOT NULL,
  name TEXT NOT NULL,
  pairing_secret_enc BLOB DEFAULT NULL,
  pairing_window_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE device (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  token_sha256 BLOB NOT NULL UNIQUE,
  icloud_user_hash TEXT NOT NULL DEFAULT '',
  paired_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0,
  via TEXT NOT NULL DEFAULT 'window'
);
CREATE TABLE account (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  creds_enc BLOB NOT NULL,
  max_slots INTEGER NOT NULL DEFAULT 1,
  slots_source TEXT NOT NULL DEFAULT 'default',
  max_slots_override INTEGER NOT NULL DEFAULT 0,
  force_ipv4 INTEGER NOT NULL DEFAULT 0,
  user_agent TEXT NOT NULL DEFAULT '',
  mirrors_enc BLOB DEFAULT NULL,
  probed_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE channel (
  stable_key TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  logo_url TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  stream_ref TEXT NOT NULL,
  epg_id TEXT NOT NULL DEFAULT '',
  name_fold TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  folder_ids TEXT NOT NULL DEFAULT ''
);
CREATE INDEX channel_epg ON channel(epg_id);
CREATE INDEX channel_account ON channel(account_id);
CREATE TABLE channel_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation TEXT NOT NULL,
  pushed_at INTEGER NOT NULL,
  count INTEGER NOT NULL
);
CREATE TABLE epg_source (
  id TEXT PRIMARY KEY,
  url_enc BLOB NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  last_fetch INTEGER NOT NULL DEFAULT 0,
  last_ok INTEGER NOT NULL DEFAULT 0,
  next_allowed INTEGER NOT NULL DEFAULT 0,
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  programmes INTEGER NOT NULL DEFAULT 0,
  url_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE programme (
  epg_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  stop INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  sub_title TEXT NOT NULL DEFAULT '',
  episode_num TEXT NOT NULL DEFAULT '',
  series_key TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  icon_url TEXT NOT NULL DEFAULT '',
  descr TEXT NOT NULL DEFAULT '',
  source_id TEXT NOT NULL DEFAULT '',
  fetch_gen INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (epg_id, start)
);
CREATE INDEX programme_series ON programme(series_key, start);
CREATE INDEX programme_source ON programme(source_id);
CREATE TABLE rule (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  series_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  channel_key TEXT NOT NULL DEFAULT '',
  new_only INTEGER NOT NULL DEFAULT 1,
  keep_last INTEGER NOT NULL DEFAULT 0,
  team_id TEXT NOT NULL DEFAULT '',
  team_name TEXT NOT NULL DEFAULT '',
  sport TEXT NOT NULL DEFAULT '',
  league_id TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  pad_before_s INTEGER NOT NULL DEFAULT -1,
  pad_after_s INTEGER NOT NULL DEFAULT -1,
  created_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE recording (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  rule_id TEXT NOT NULL DEFAULT '',
  channel_key TEXT NOT NULL,
  account_id TEXT NOT NULL,
  epg_id TEXT NOT NULL DEFAULT '',
  prog_start INTEGER NOT NULL DEFAULT 0,
  prog_stop INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  sub_title TEXT NOT NULL DEFAULT '',
  episode_num TEXT NOT NULL DEFAULT '',
  series_key TEXT NOT NULL DEFAULT '',
  icon_url TEXT NOT NULL DEFAULT '',
  sport_event_id TEXT NOT NULL DEFAULT '',
  pad_before_s INTEGER NOT NULL DEFAULT 120,
  pad_after_s INTEGER NOT NULL DEFAULT 300,
  start_at INTEGER NOT NULL,
  end_at INTEGER NOT NULL,
  follow_epg INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  file_rel TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  duration_s REAL NOT NULL DEFAULT 0,
  incidents TEXT NOT NULL DEFAULT '[]',
  soon_notified INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  watched_at INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX recording_time ON recording(state, start_at);
CREATE INDEX recording_rule ON recording(rule_id);
CREATE TABLE segment (
  recording_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  file_rel TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (recording_id, seq)
);
CREATE TABLE command_log (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT ''
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Two statements in one text, joined by the compiler into a single string, so whatever executes a
// migration has to run the text to its end and not stop after the first semicolon. The primary key
// of programme begins with epg_id and its other indexes with series_key and source_id; none of
// them can narrow a search on start alone, which is what programme_start is for. The second index
// finds the recordings of one sport event without scanning the table.
const char* const kMigration2 =
    "CREATE INDEX programme_start ON programme(start);\n"
    "CREATE INDEX recording_sport_event ON recording(sport_event_id);";

// SQLite accepts a NOT NULL column in ALTER TABLE only with a default that is not null, so the
// empty text is required here. Accounts stored before this step read as pushed_by = ''. The column
// lands after updated_at, at the end of the table, in new and old databases alike, because a new
// database also runs this step after the first one.
const char* const kMigration3 = "ALTER TABLE account ADD COLUMN pushed_by TEXT NOT NULL DEFAULT '';";

// A command is one device's: the same id from another device is another
// command, with its own stored answer.
const char* const kMigration4 = R"sql(
CREATE TABLE command_log_by_device (
  id TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id, device_id)
);
INSERT INTO command_log_by_device(id, device_id, kind, received_at, status, result)
  SELECT id, device_id, kind, received_at, status, result FROM command_log;
DROP TABLE command_log;
ALTER TABLE command_log_by_device RENAME TO command_log;
)sql";

// The finished recordings of a recent window (the page's state, polled
// every few seconds) are read by state and end time, without walking a
// library of years.
const char* const kMigration5 = "CREATE INDEX recording_end ON recording(state, end_at);";

// The app lists a whole library in start order: walked along this index,
// the rows come sorted instead of every row of years being copied into a
// sorter first.
const char* const kMigration6 = "CREATE INDEX recording_order ON recording(start_at, created_at);";

}  // namespace

// The migrations in the order they must run. Each later one needs what the first created: the
// second and the last two index its tables, the third alters account, and the fourth copies
// command_log into a table keyed by id and device before dropping the old one. The texts carry no
// number of their own, so the place in this list is all that identifies a migration; a new one
// belongs at the end, since inserting or removing one shifts those behind it.
const std::vector<std::string>& Migrations() {
  // Built on the first call and only once, even when several threads arrive together, as the
  // language guarantees for a local static. The pointers it copies are constants set before any
  // code runs, so a call during the start of the program also finds complete texts.
  static const std::vector<std::string> m = {kMigration1, kMigration2, kMigration3,
                                             kMigration4, kMigration5, kMigration6};
  // Callers share this one list by reference; it stays valid until the program's statics are
  // destroyed, so no copy is needed to walk it.
  return m;
}

}  // namespace luram::store
