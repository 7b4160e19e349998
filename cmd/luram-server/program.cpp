#include "cmd/luram-server/program.h"

#include <cstdlib>

#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/tray_hooks.h"
#include "internal/logx/logx.h"
#include "internal/platform/platform.h"

namespace luram::cli {
namespace {

int Exit(Console& io, const base::Error& err) {
  if (!err) return 0;
  // The service's last word must reach the journal as the error it is.
  const char* journal = std::getenv("JOURNAL_STREAM");
  if (journal && logx::StderrIsJournal(journal)) io.err << "<" << logx::kLevelError << ">";
  io.err << "error: " << err.Message() << "\n";
  return 1;
}

}  // namespace

int Main(Console& io, const std::vector<std::string>& args, const ConsoleServe& console_serve) {
  // Started by a service manager that waits for us: the service runs serve
  // with every argument and ends the process.
  auto [as_service, service_err] =
      platform::RunAsServiceIfNeeded([&args](const base::Context& ctx) { return Serve(ctx, args, /*console=*/false); });
  if (as_service) return Exit(io, service_err);
  Dispatch d = Decide(args);
  switch (d.action) {
    case Dispatch::Action::kUsage:
      io.out << kUsage << "\n";
      return 0;
    case Dispatch::Action::kVersion:
      io.out << VersionLine(EngineReady()) << "\n";
      return 0;
    case Dispatch::Action::kUnknown:
      io.err << "unknown command: " << d.command << "\n";
      return 2;
    case Dispatch::Action::kServe:
      return Exit(io, console_serve(d.args));
    case Dispatch::Action::kCommand:
      if (IsConsoleCommand(d.command)) return RunConsoleCommand(io, d.command, d.args);
      if (d.command == "tray") return RunTrayCommand(io, d.args);
      return Exit(io, base::Errorf("the {} command is not available in this version", d.command));
  }
  return 2;
}

}  // namespace luram::cli
