// OpenSSL keeps the standard SRP groups behind calls it has deprecated; this
// file alone asks for them, to check our N against an independent table.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/srp.h>

#include <gtest/gtest.h>

#include "internal/webtunnel/bignum.h"
#include "internal/webtunnel/srp.h"

namespace luram::webtunnel {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(WebTunnelSRPGroupTest, PrimeIsOpenSSLs2048BitGroup) {
  SRP_gN* gn = SRP_get_default_gN("2048");
  ASSERT_NE(gn, nullptr);
  bn::Bn n = bn::From(N());
  bn::Bn g = bn::From(G());
  EXPECT_EQ(BN_cmp(gn->N, n.get()), 0);
  EXPECT_EQ(BN_cmp(gn->g, g.get()), 0);
  const char* id = SRP_check_known_gN_param(g.get(), n.get());
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "2048");
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace luram::webtunnel
