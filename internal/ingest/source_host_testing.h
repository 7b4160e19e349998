// A source's engine played by a test: the account, channel and governor the
// test gives, the real provider client, scaled timings and a log that keeps
// every line and incident. For tests that open a source on its own.
//
// Thread-safety: as SourceHost; the log may be read from any task.
#pragma once

#include <memory>
#include <string>

#include "internal/ingest/engine.h"
#include "internal/testutil/event_log.h"

namespace luram::ingest {

class TestSourceHost final : public SourceHost {
 public:
  TestSourceHost(Governor gov, Account account, Channel channel)
      : gov_(gov.impl()), account_(std::move(account)), channel_(std::move(channel)), key_(AccountKey(account_)) {}

  const Account& account() const override { return account_; }
  const Channel& channel() const override { return channel_; }
  const std::shared_ptr<GovImpl>& governor() const override { return gov_; }
  const std::shared_ptr<httpx::Client>& client() const override { return client_; }
  const std::string& account_key() const override { return key_; }
  const base::Clock& clock() const override { return base::SystemClock(); }
  const Timings& timings() const override { return timings_; }
  const ProviderHTTPConfig& http_config() const override { return http_; }
  const base::Context& context() const override { return ctx_; }
  void Logf(const std::string& line) override { log.Add("log", line); }
  void Incident(std::string_view kind, const std::string& detail, double seconds) override {
    log.Add(std::string(kind), detail, seconds);
  }

  testutil::EventLog log;

 private:
  Timings timings_ = Timings().Scaled(0.01);
  std::shared_ptr<GovImpl> gov_;
  Account account_;
  Channel channel_;
  std::string key_;
  std::shared_ptr<httpx::Client> client_ = NewHTTPClient(false);
  base::Context ctx_;
  ProviderHTTPConfig http_;
};

}  // namespace luram::ingest
