/*
 * Checks how DER bytes become PEM text and how the system certificates are joined with the file
 * named by NODE_EXTRA_CA_CERTS. The fixture has the openssl program make one real certificate and
 * points SSL_CERT_FILE at it, so the expected text does not depend on the machine's own store. The
 * tests steer the code through environment variables, which the fixture clears after each test.
 * build_process_ca_bundle follows the environment at each call, whereas process_ca_bundle keeps
 * its first result, so its test sets the variable before calling it.
 */
#include "nodecompat/trust/process_ca_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using NodeCompat::build_process_ca_bundle;
using NodeCompat::der_to_pem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed, and a final line feed yields no extra empty line, so the size is
  // the number of text lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A system bundle of one certificate made for the test, set through SSL_CERT_FILE.
std::string make_certificate(const testing_support::TempDir& dir) {
  // -nodes leaves the key without a passphrase, so the command has nothing to prompt for.
  const auto result = testing_support::run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=system test CA", "-days", "30", "-keyout", (dir / "system.key").string(), "-out",
       (dir / "system.pem").string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return testing_support::read_file(dir / "system.pem");
}

TEST(DerToPem, LinesOf64AndMarkers) {
  struct Case {
    size_t der_len;
    size_t full_lines;
    size_t last_line;  // 0: no short line
  };
  // 1000 bytes make 334 groups of four characters, 1336 in all: 20 lines of 64 and one of 56. 48
  // bytes fill one line exactly, so no short or empty line may follow it. One byte still gives
  // four characters, through padding.
  for (Case c : {Case{1000, 20, 56}, Case{48, 1, 0}, Case{1, 0, 4}}) {
    SCOPED_TRACE(c.der_len);
    std::vector<uint8_t> der(c.der_len);
    for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
    const std::vector<std::string> lines = lines_of(der_to_pem(der.data(), der.size()));
    // The 2 stands for the marker lines; 1000 bytes give 20 + 1 + 2 = 23 lines.
    ASSERT_EQ(lines.size(), c.full_lines + (c.last_line ? 1 : 0) + 2);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (size_t i = 1; i <= c.full_lines; ++i) EXPECT_EQ(lines[i].size(), 64u);
    if (c.last_line) {
      EXPECT_EQ(lines[lines.size() - 2].size(), c.last_line);
    }
  }
  // Empty input gives no text at all, not a pair of markers around nothing.
  EXPECT_EQ(der_to_pem(nullptr, 0), "");
  const uint8_t three[] = {'a', 'b', 'c'};
  EXPECT_EQ(der_to_pem(three, 3), "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");
  const uint8_t one[] = {0xff};
  // 0xff splits into the six-bit values 63 and 48, which are '/' and 'w', and two padding signs
  // complete the group.
  EXPECT_NE(der_to_pem(one, 1).find("\n/w==\n"), std::string::npos);
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_pem_ = make_certificate(dir_);
    setenv("SSL_CERT_FILE", (dir_ / "system.pem").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("NODE_EXTRA_CA_CERTS");
  }
  testing_support::TempDir dir_;
  std::string system_pem_;
};

TEST_F(BundleTest, EmptyUnlessTheExtraFileHoldsAPemCertificate) {
  const std::string der_only = std::string("\x30\x82\x01\x7e", 4) + std::string(60, 'x');
  // The system store holds a certificate throughout this test, yet the result is empty: without a
  // usable extra file there is no bundle at all, not one of the system certificates alone.
  for (const std::string& content : {std::string("no marker in here at all, just text\n"), der_only,
                                     std::string("-----BEGIN CERT")}) {
    setenv("NODE_EXTRA_CA_CERTS", dir_.write("extra", content).c_str(), 1);
    EXPECT_EQ(build_process_ca_bundle(), "") << content;
  }
  unsetenv("NODE_EXTRA_CA_CERTS");
  EXPECT_EQ(build_process_ca_bundle(), "");
  setenv("NODE_EXTRA_CA_CERTS", (dir_ / "missing.pem").c_str(), 1);
  EXPECT_EQ(build_process_ca_bundle(), "");
  setenv("NODE_EXTRA_CA_CERTS", "", 1);
  EXPECT_EQ(build_process_ca_bundle(), "");
}

TEST_F(BundleTest, SystemCertificatesThenTheExtraFile) {
  const std::string system = NodeCompat::system_store_pem();
  // The certificate comes back whole, re-encoded block by block.
  EXPECT_EQ(system, system_pem_);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(system.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(system.back(), '\n');
  // Without a final line feed one is added; with one, none more; broken blocks are kept as
  // they are (the TLS layer skips what does not parse).
  const std::string extra = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----";
  setenv("NODE_EXTRA_CA_CERTS", dir_.write("extra.pem", extra).c_str(), 1);
  EXPECT_EQ(build_process_ca_bundle(), system + extra + "\n");
  setenv("NODE_EXTRA_CA_CERTS", dir_.write("extra2.pem", extra + "\n").c_str(), 1);
  EXPECT_EQ(build_process_ca_bundle(), system + extra + "\n");
  // An empty system bundle gives the file alone.
  setenv("SSL_CERT_FILE", (dir_ / "none.pem").c_str(), 1);
  EXPECT_EQ(build_process_ca_bundle(), extra + "\n");
}

TEST_F(BundleTest, BuiltOnceForTheProcess) {
  const std::string extra = system_pem_;
  setenv("NODE_EXTRA_CA_CERTS", dir_.write("extra.pem", extra).c_str(), 1);
  const std::string& first = NodeCompat::process_ca_bundle();
  EXPECT_NE(first.find(extra), std::string::npos);
  unsetenv("NODE_EXTRA_CA_CERTS");
  // Comparing addresses shows that the same string object comes back, not an equal copy.
  EXPECT_EQ(&NodeCompat::process_ca_bundle(), &first);
  // A rebuild in place would have emptied the string, since the variable is now unset.
  EXPECT_NE(first.find(extra), std::string::npos);
}

TEST(CryptoStart, StartsOnce) {
  EXPECT_EQ(NodeCompat::ensure_crypto_initialized(), 0);
  EXPECT_EQ(NodeCompat::ensure_crypto_initialized(), 0);
}

}  // namespace
