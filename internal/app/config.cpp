#include "internal/app/config.h"

#include <filesystem>

#include "internal/app/version.h"

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/ingest/provider_http.h"
#include "internal/logx/logx.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinAdminKey = 32;

}  // namespace

void ApplyDefaults(Config& cfg) {
  if (cfg.data_dir.empty()) cfg.data_dir = platform::DefaultDataDir();
  if (cfg.recordings_dir.empty()) cfg.recordings_dir = platform::DefaultRecordingsDir();
  cfg.data_dir = AbsolutePath(cfg.data_dir);
  cfg.recordings_dir = AbsolutePath(cfg.recordings_dir);
  if (cfg.name.empty()) cfg.name = platform::HostName();
  if (cfg.version.empty()) cfg.version = std::string(ReleaseVersion());
  if (cfg.ingress_allow.empty()) cfg.ingress_allow = {"172.30.32.2/32", "127.0.0.1/32", "::1/128"};
}

base::Error MakeDirs(const std::string& dir) { return base::Wrap(base::MakeFolders(dir, 0750), "create {}", dir); }

base::Result<std::string> LoadOrCreateAdminKey(const std::string& data_dir) {
  std::string path = data_dir + "/" + std::string(kAdminKeyFile);
  if (auto text = base::ReadWholeFile(path)) {
    std::string key(base::TrimSpace(*text));
    if (key.size() >= kMinAdminKey) return key;
  }
  std::string key = security::NewToken();
  if (auto err = store::WriteFileAtomic(path, key + "\n", 0640)) return base::Fail(err);
  return key;
}

void RegisterAccountSecrets(const base::Context& ctx, store::Store& st) {
  auto accounts = st.Accounts(ctx);
  if (!accounts) return;
  for (const auto& a : *accounts) {
    logx::RegisterSecret(a.creds.password);
    logx::RegisterSecret(a.creds.mac);
    logx::RegisterSecret(a.creds.username);
  }
}

std::string RelayDisplayHost(std::string_view url) {
  auto authority = ingest::ParseAuthority(url);
  return authority ? authority->HostPort() : std::string(url);
}

bool EnvSwitch(const platform::Getenv& getenv, std::string_view name) {
  std::string v = getenv(name);
  return v == "1" || base::EqualFold(v, "true");
}

std::string AbsolutePath(std::string_view path) {
  if (path.empty()) return "";
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace luram::app
