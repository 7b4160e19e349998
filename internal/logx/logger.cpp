#include <unistd.h>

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

void Emit(std::string_view masked) {
  std::string line = FormatLine(std::chrono::system_clock::now(), masked);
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

}  // namespace

std::string FormatLine(base::Time t, std::string_view message) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, micros);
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
  line += '\n';
  return line;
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
