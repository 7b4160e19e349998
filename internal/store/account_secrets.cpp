/*
 * Hands a password, MAC and user name to the log's secret list; the store-wide form loads the
 * accounts first and runs the same step for each.
 */
#include "internal/store/account_secrets.h"

#include "internal/logx/logx.h"
#include "internal/store/catalogue_store.h"

namespace luram::store {

void RegisterSecrets(const Credentials& creds) {
  logx::RegisterSecret(creds.password);
  logx::RegisterSecret(creds.mac);
  logx::RegisterSecret(creds.username);
}

void RegisterAccountSecrets(const base::Context& ctx, CatalogueStore& st) {
  auto accounts = st.Accounts(ctx);
  if (!accounts) return;
  for (const auto& a : *accounts) RegisterSecrets(a.creds);
}

}  // namespace luram::store
