/*
 * Counts the stored values that the current key cannot open and words the result as one warning.
 * FindSealedLoss takes the sealed_lost marks that the store set while reading accounts and guide
 * sources, and tries the pairing secret itself. Line then names only the kinds that were hit.
 */
#include "internal/store/sealed_loss.h"

#include <vector>

#include <fmt/format.h>

#include "internal/store/store.h"

namespace luram::store {

std::string SealedLoss::Line() const {
  if (!Any()) return "";
  std::vector<std::string> kinds;
  if (accounts > 0) kinds.push_back(fmt::format("the credentials of {} account(s)", accounts));
  if (guide_sources > 0) kinds.push_back(fmt::format("the addresses of {} guide source(s)", guide_sources));
  if (pairing_secret) kinds.push_back("the pairing secret");
  std::string what;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Three kinds read "a, b and c", two read "a and b".
    if (i > 0) what += i + 1 == kinds.size() ? " and " : ", ";
    what += kinds[i];
  }
  return fmt::format(
      "warning: secret.key does not open {} stored in server.db (sealed with another key): restore secret.key "
      "from the same backup as server.db, or enter them again in the app{}",
      what, pairing_secret ? " and pair the devices again" : "");
}

base::Result<SealedLoss> FindSealedLoss(const base::Context& ctx, Store& st, std::string_view pairing_secret_enc) {
  SealedLoss loss;
  auto accounts = st.Accounts(ctx);
  if (!accounts) return base::Fail(accounts.error());
  for (const auto& a : *accounts) loss.accounts += a.sealed_lost ? 1 : 0;
  auto sources = st.EPGSources(ctx);
  if (!sources) return base::Fail(sources.error());
  for (const auto& s : *sources) loss.guide_sources += s.sealed_lost ? 1 : 0;
  // The empty check comes first because Open fails on an empty blob, which would report a secret
  // never made as lost.
  loss.pairing_secret = !pairing_secret_enc.empty() && !st.sealer().Open(pairing_secret_enc);
  return loss;
}

}  // namespace luram::store
