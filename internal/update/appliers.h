// The ways an installation is replaced by a verified release: manual
// instructions (the installation cannot update itself), a request file for an
// outside updater (a systemd path unit, the standalone macOS helper), and the
// silent Windows setup started as a process of its own.
//
// Thread-safety: appliers hold only their settings and may be called from any
// task; so may the launcher they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/launch.h"
#include "internal/platform/platform.h"
#include "internal/update/updater.h"

namespace luram::update {

// Installations that cannot update themselves: Apply fails with
// ErrCannotUpdate and How gives the instructions.
class ManualApplier final : public Applier {
 public:
  ManualApplier(std::string kind, std::string key, std::vector<std::string> args = {})
      : kind_(std::move(kind)), key_(std::move(key)), args_(std::move(args)) {}
  base::Error Apply(const base::Context& ctx, Updater& updater, const Release& release) override;
  bool CanApply() const override { return false; }
  std::pair<std::string, std::vector<std::string>> How() const override { return {key_, args_}; }
  std::string Kind() const override { return kind_; }

 private:
  std::string kind_, key_;
  std::vector<std::string> args_;
};

// Hands the version to an outside updater through the update-request file.
class RequestApplier final : public Applier {
 public:
  explicit RequestApplier(std::string kind) : kind_(std::move(kind)) {}
  base::Error Apply(const base::Context& ctx, Updater& updater, const Release& release) override;
  bool CanApply() const override { return true; }
  std::pair<std::string, std::vector<std::string>> How() const override { return {}; }
  std::string Kind() const override { return kind_; }

 private:
  std::string kind_;
};

// Downloads the Windows setup and starts it silently, detached from the
// service, which the setup then replaces and restarts.
class WindowsApplier final : public Applier {
 public:
  WindowsApplier(Env env, std::shared_ptr<platform::Launcher> launcher = platform::SystemLauncher())
      : env_(std::move(env)), launcher_(std::move(launcher)) {}
  base::Error Apply(const base::Context& ctx, Updater& updater, const Release& release) override;
  bool CanApply() const override { return true; }
  std::pair<std::string, std::vector<std::string>> How() const override { return {}; }
  std::string Kind() const override { return "windows-service"; }

 private:
  Env env_;
  std::shared_ptr<platform::Launcher> launcher_;
};

// Whether the environment switches the update loop off: LURAM_UPDATE_DISABLE
// is "1" or "true" in any letter case.
bool LoopDisabled(const platform::Getenv& getenv);

// Detect with the environment given (tests); the other Detect reads the
// process's.
std::unique_ptr<Applier> DetectWith(const Env& env, const std::string& root, const platform::Getenv& getenv);

}  // namespace luram::update
