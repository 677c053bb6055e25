#include <gtest/gtest.h>

#include <string>

#include "evlib/hssl.h"
#include "nodecompat/trust/process_ca_bundle.h"

namespace {

// The start is once per process, so its failure has a program of its own.
TEST(CryptoStartFailure, EveryCallReportsTheFailedStart) {
  hssl_fail_crypto_init_for_testing();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NodeCompat::ensure_crypto_initialized(), -144);
  EXPECT_EQ(hssl_crypto_init(), -1);
  EXPECT_EQ(hssl_ctx_new(nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mbedtls: hssl_crypto_init: psa_crypto_init failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("mbedtls: psa_crypto_init failed; mbedtls 4.x has no other RNG\n"), std::string::npos) << err;
}

}  // namespace
