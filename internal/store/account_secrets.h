// The accounts' secrets in the log's masking: a provider's password, MAC
// and user name show in its URLs and errors, and no log line may carry them.
//
// Thread-safety: the masking's list is locked; the calls may come from any
// task.
#pragma once

#include "internal/base/context.h"
#include "internal/store/records.h"

namespace luram::store {

class CatalogueStore;

// Registers the credentials' password, MAC and user name with the log's
// secret masking.
void RegisterSecrets(const Credentials& creds);

// Registers the secrets of every stored account: boot writes log lines
// about their recordings before any account is pushed again. A store that
// cannot be read registers nothing.
void RegisterAccountSecrets(const base::Context& ctx, CatalogueStore& st);

}  // namespace luram::store
