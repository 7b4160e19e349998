#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "internal/logx/logx.h"

namespace luram::logx {
namespace {

struct Sink {
  std::mutex mu;
  Output out;
};

Sink& TheSink() {
  static Sink* s = new Sink();  // outlives every logging thread at exit
  return *s;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether standard error is the journal, decided once: the journal stamps
// each line itself and reads its level from the line's prefix.
bool StderrToJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return StderrIsJournal(stream ? stream : "");
  }();
  return journal;
}

void Emit(std::string_view masked) {
  std::string line =
      StderrToJournal() ? FormatJournalLine(masked) : FormatLine(std::chrono::system_clock::now(), masked);
  Sink& sink = TheSink();
  std::scoped_lock lock(sink.mu);
  if (sink.out) {
    try {
      sink.out(line);
    } catch (...) {
      // A broken destination loses the line, not the caller.
    }
  } else {
    WriteStderr(line);
  }
}

// The message as one line: one line end closing it dropped, every other
// control character escaped.
void AppendEscaped(std::string& line, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Outside text in a message (a request path, a provider's reply) must not
  // be able to end the line and write one of its own.
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\x{:02x}", u);
    }
  }
}

}  // namespace

std::string FormatLine(base::Time t, std::string_view message) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

int LevelOf(std::string_view message) {
  // The level is read from the words after the tag.
  if (message.starts_with("[")) {
    if (size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  auto starts = [&](std::string_view word) {
    if (message.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(message[i])) != word[i]) return false;
    }
    return true;
  };
  if (starts("error") || starts("fatal")) return kLevelError;
  if (starts("warning")) return kLevelWarning;
  for (std::string_view failure :
       {" failed", "unavailable", " died", " refused", "cannot ", " not sent", "does not read", "unreadable"}) {
    if (message.find(failure) != std::string_view::npos) return kLevelWarning;
  }
  return kLevelInfo;
}

std::string FormatJournalLine(std::string_view message) {
  std::string line = fmt::format("<{}>", LevelOf(message));
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

bool StderrIsJournal(std::string_view journal_stream) {
  // "DEVICE:INODE" of the stream the service manager connected; a
  // program that was handed the variable but writes elsewhere is not
  // writing to the journal.
  size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto d = std::from_chars(journal_stream.data(), journal_stream.data() + colon, dev);
  auto i = std::from_chars(journal_stream.data() + colon + 1, journal_stream.data() + journal_stream.size(), ino);
  if (d.ec != std::errc() || d.ptr != journal_stream.data() + colon || i.ec != std::errc() ||
      i.ptr != journal_stream.data() + journal_stream.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void SetOutput(Output out) {
  Sink& sink = TheSink();
  std::scoped_lock lock(sink.mu);
  sink.out = std::move(out);
}

void WriteMasked(std::string_view message) { Emit(Mask(message)); }

void Logger::Line(std::string_view message) const {
  std::string whole = prefix_;
  whole.append(message);
  Emit(Mask(whole));
}

namespace detail {

void VLog(std::string_view prefix, fmt::string_view format, fmt::format_args args) {
  std::string whole(prefix);
  try {
    whole += fmt::vformat(format, args);
  } catch (...) {
    // A format the arguments do not fit still leaves a trace of the call.
    whole.append(format.data(), format.size());
  }
  Emit(Mask(whole));
}

}  // namespace detail
}  // namespace luram::logx
