#include "evlib/hssl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/net/openssl_server.h"
#include "support/net/tls_test_support.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace {

using net_testing::cert;
using net_testing::drive_handshake;
using net_testing::read_text;

struct CtxFree {
  void operator()(hssl_ctx_s* c) const { hssl_ctx_free(c); }
};
using Ctx = std::unique_ptr<hssl_ctx_s, CtxFree>;
struct SslFree {
  void operator()(hssl_s* s) const { hssl_free(s); }
};
using Ssl = std::unique_ptr<hssl_s, SslFree>;

// The arguments of an `openssl s_server` that serves one connection and answers each line
// with the line reversed.
std::vector<std::string> reversing_server(std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"-naccept", "1", "-rev"});
  return extra;
}

hssl_ctx_opt_t client_options(const std::string& ca_file, int16_t verify) {
  hssl_ctx_opt_t o;
  o.endpoint = HSSL_CLIENT;
  o.verify_peer = verify;
  o.ca_file = ca_file.c_str();
  return o;
}

std::string der_of(const std::string& pem_path) {
  std::string text = read_text(pem_path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

TEST(Hssl, BackendAndStart) {
  EXPECT_STREQ(hssl_backend(), "openssl");
  EXPECT_EQ(hssl_crypto_init(), 0);
}

// Each broken option set names its own failure, and nothing is made.
TEST(Hssl, ContextFailuresNameTheirCause) {
  const std::string leaf_pem = read_text(cert("leaf.crt"));
  const std::string ca_pem = read_text(cert("ca.crt"));
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string one_good_one_broken = ca_pem + broken;
  const std::string leaf_then_broken = leaf_pem + broken;
  const std::string key_file = cert("leaf.key");
  const std::string foreign_key = cert("foreign.key");
  const std::string missing = cert("no-such-folder");
  struct Case {
    const char* name;
    hssl_ctx_opt_t opt;
    const char* message;  // null: the context is made
  };
  auto with = [](auto fn) {
    hssl_ctx_opt_t o;
    fn(o);
    return o;
  };
  const Case cases[] = {
      {"cert without key", with([&](auto& o) { o.crt_pem = leaf_pem.c_str(); }),
       "certificate and private key must be given together"},
      {"key without cert", with([&](auto& o) { o.key_file = key_file.c_str(); }),
       "certificate and private key must be given together"},
      {"own chain with a broken cert", with([&](auto& o) {
         o.crt_pem = leaf_then_broken.c_str();
         o.key_file = key_file.c_str();
       }),
       "certificate (crt_pem/crt_file) parse failed"},
      {"foreign key", with([&](auto& o) {
         o.crt_pem = leaf_pem.c_str();
         o.key_file = foreign_key.c_str();
       }),
       "certificate does not match the private key"},
      {"key that is no key", with([&](auto& o) {
         o.crt_pem = leaf_pem.c_str();
         o.key_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       }),
       "private key (key_pem/key_file) parse failed"},
      {"ca_pem all broken", with([&](auto& o) { o.ca_pem = broken.c_str(); }), "ca_pem parse failed"},
      {"ca_file without certs", with([&](auto& o) { o.ca_file = key_file.c_str(); }), "ca_file parse failed"},
      {"ca_path missing", with([&](auto& o) { o.ca_path = missing.c_str(); }), "ca_path parse failed"},
      {"server without cert", with([&](auto& o) { o.endpoint = HSSL_SERVER; }),
       "a server context needs crt_pem/key_pem or crt_file/key_file"},
      {"ca_pem with one good cert", with([&](auto& o) { o.ca_pem = one_good_one_broken.c_str(); }), nullptr},
      {"server with cert", with([&](auto& o) {
         o.endpoint = HSSL_SERVER;
         o.crt_pem = leaf_pem.c_str();
         o.key_file = key_file.c_str();
       }),
       nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    hssl_ctx_t ctx = hssl_ctx_new(&c.opt);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_EQ(ctx, nullptr) << c.name;
      EXPECT_NE(err.find(std::string("mbedtls: ") + c.message), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_NE(ctx, nullptr) << c.name << ": " << err;
    }
    hssl_ctx_free(ctx);
  }
}

// The verification bits for each kind of bad server certificate; optional verification lets
// the handshake finish so the bits can be read, required verification fails it.
TEST(Hssl, VerifyBitsAgainstOpensslServer) {
  struct Case {
    const char* crt;
    const char* key;
    const char* hostname;
    uint32_t bits;
  };
  const Case cases[] = {
      {"leaf.crt", "leaf.key", "localhost", 0},
      {"self.crt", "self.key", "localhost", HSSL_VERIFY_UNTRUSTED | HSSL_VERIFY_SELF_SIGNED},
      {"expired.crt", "leaf.key", "localhost", HSSL_VERIFY_EXPIRED},
      {"future.crt", "leaf.key", "localhost", HSSL_VERIFY_EXPIRED},
      {"wrongname.crt", "leaf.key", "localhost", HSSL_VERIFY_NAME_MISMATCH},
      {"leaf.crt", "leaf.key", "other.test", HSSL_VERIFY_NAME_MISMATCH},
  };
  const std::string ca = cert("ca.crt");
  for (int16_t verify : {int16_t{HSSL_VERIFY_OPTIONAL}, int16_t{7}}) {
    hssl_ctx_opt_t opt = client_options(ca, verify);
    Ctx ctx(hssl_ctx_new(&opt));
    ASSERT_NE(ctx, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.crt) + " as " + c.hostname + " verify " + std::to_string(verify));
      net_testing::OpensslServer server(reversing_server({"-cert", cert(c.crt), "-key", cert(c.key)}));
      int fd = net_testing::connect_loopback(server.port);
      ASSERT_GE(fd, 0);
      Ssl ssl(hssl_new(ctx.get(), fd));
      ASSERT_EQ(hssl_set_sni_hostname(ssl.get(), c.hostname), 0);
      const int r = drive_handshake(ssl.get(), fd, true);
      // 7 counts as required: only a clean certificate gets through.
      EXPECT_EQ(r, verify == HSSL_VERIFY_OPTIONAL || c.bits == 0 ? HSSL_OK : HSSL_ERROR);
      EXPECT_EQ(hssl_get_verify_result(ssl.get()), c.bits);
      const unsigned char* der = nullptr;
      size_t len = 0;
      ASSERT_EQ(hssl_get_peer_cert_der(ssl.get(), &der, &len), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(der), len), der_of(cert(c.crt)));
      ssl.reset();
      close(fd);
    }
  }
}

// A verifying client without a host name fails before sending a byte.
TEST(Hssl, VerifyingClientWithoutHostnameSendsNothing) {
  int port = 0;
  int listen_fd = net_testing::listen_loopback(&port);
  int fd = net_testing::connect_loopback(port);
  int peer = net_testing::accept_one(listen_fd);
  Ctx ctx(hssl_ctx_new(nullptr));
  ASSERT_NE(ctx, nullptr);
  Ssl ssl(hssl_new(ctx.get(), fd));
  EXPECT_EQ(hssl_get_verify_result(ssl.get()), 0u);  // not finished yet
  EXPECT_EQ(hssl_connect(ssl.get()), HSSL_ERROR);
  EXPECT_EQ(hssl_connect(ssl.get()), HSSL_ERROR);  // final
  EXPECT_EQ(hssl_get_verify_result(ssl.get()), uint32_t{HSSL_VERIFY_OTHER});
  EXPECT_EQ(hssl_get_last_error(ssl.get()), HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME);
  pollfd p{peer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  ssl.reset();
  for (int f : {fd, peer, listen_fd}) close(f);
}

// TLS 1.3 tickets are consumed inside reads that find no data, and counted; TLS 1.2 works too.
TEST(Hssl, ClientCountsTicketsAndSpeaksBothVersions) {
  const std::string ca = cert("ca.crt");
  hssl_ctx_opt_t opt = client_options(ca, HSSL_VERIFY_REQUIRED);
  Ctx ctx(hssl_ctx_new(&opt));
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    net_testing::OpensslServer server(
        reversing_server({"-cert", cert("leaf.crt"), "-key", cert("leaf.key"), version, "-num_tickets", "2"}));
    int fd = net_testing::connect_loopback(server.port);
    Ssl ssl(hssl_new(ctx.get(), fd));
    hssl_set_sni_hostname(ssl.get(), "localhost");
    ASSERT_EQ(drive_handshake(ssl.get(), fd, true), HSSL_OK);
    EXPECT_EQ(hssl_get_verify_result(ssl.get()), 0u);
    const bool tls13 = std::string(version) == "-tls1_3";
    char buf[256];
    EXPECT_TRUE(testing_support::eventually([&] {
      if (hssl_get_ticket_count(ssl.get()) >= (tls13 ? 2u : 0u)) return true;
      errno = 0;
      EXPECT_EQ(hssl_read(ssl.get(), buf, sizeof buf), -1);
      EXPECT_EQ(errno, EAGAIN);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      return false;
    }));
    EXPECT_EQ(hssl_get_ticket_count(ssl.get()), tls13 ? 2u : 0u);
    ASSERT_EQ(hssl_write(ssl.get(), "ping\n", 5), 5);
    std::string answer;
    EXPECT_TRUE(testing_support::eventually([&] {
      int n = hssl_read(ssl.get(), buf, sizeof buf);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      pollfd p{fd, POLLIN, 0};
      if (n < 0) poll(&p, 1, 50);
      return answer.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(answer, "gnip\n");
    ssl.reset();
    close(fd);
  }
}

// Serves one s_client run on a fresh connection and returns its output.
struct ServedRun {
  std::string client_output;
  int handshake = HSSL_ERROR;
  std::string sni;
  hssl_ctx_t active = nullptr;
  bool reused = false;
};

ServedRun serve_s_client(hssl_ctx_t server_ctx, std::vector<std::string> client_args) {
  int port = 0;
  int listen_fd = net_testing::listen_loopback(&port);
  std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-ign_eof", "-connect",
                                "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  auto client = std::async(std::launch::async, [argv] { return testing_support::run_process(argv, {}, "hello\n"); });
  ServedRun run;
  int fd = net_testing::accept_one(listen_fd);
  Ssl ssl(hssl_new(server_ctx, fd));
  run.handshake = drive_handshake(ssl.get(), fd, false);
  if (const char* name = hssl_get_sni_hostname(ssl.get())) run.sni = name;
  run.active = hssl_get_active_ctx(ssl.get());
  run.reused = hssl_session_reused(ssl.get());
  // One line in, one line out, then the server closes: the client stays (-ign_eof) until
  // then, so it reads the session tickets that follow the handshake.
  char buf[256];
  if (run.handshake == HSSL_OK) {
    testing_support::eventually([&] {
      int n = hssl_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        hssl_write(ssl.get(), "bye\n", 4);
        return true;
      }
      if (n == 0 || errno != EAGAIN) return true;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      return false;
    });
  }
  ssl.reset();
  close(fd);
  close(listen_fd);
  run.client_output = client.get().out;
  return run;
}

TEST(Hssl, ServerSwitchesCertificateByNameAndResumes) {
  const std::string leaf = cert("leaf.crt"), leaf_key = cert("leaf.key");
  const std::string other = cert("other.crt"), other_key = cert("other.key");
  hssl_ctx_opt_t other_opt;
  other_opt.endpoint = HSSL_SERVER;
  other_opt.verify_peer = HSSL_VERIFY_NONE;
  other_opt.crt_file = other.c_str();
  other_opt.key_file = other_key.c_str();
  Ctx other_ctx(hssl_ctx_new(&other_opt));
  ASSERT_NE(other_ctx, nullptr);
  hssl_ctx_opt_t opt = other_opt;
  opt.crt_file = leaf.c_str();
  opt.key_file = leaf_key.c_str();
  opt.servername_userdata = other_ctx.get();
  opt.servername_cb = [](const char* name, void* alt) {
    return std::string(name) == "other.test" ? static_cast<hssl_ctx_t>(alt) : nullptr;
  };
  Ctx ctx(hssl_ctx_new(&opt));
  ASSERT_NE(ctx, nullptr);
  const std::string ca = cert("ca.crt");

  ServedRun switched = serve_s_client(ctx.get(), {"-servername", "other.test", "-CAfile", ca, "-verify_return_error"});
  EXPECT_EQ(switched.handshake, HSSL_OK);
  EXPECT_EQ(switched.sni, "other.test");
  EXPECT_EQ(switched.active, other_ctx.get());
  EXPECT_NE(switched.client_output.find("CN = other.test"), std::string::npos) << switched.client_output;

  ServedRun plain = serve_s_client(ctx.get(), {"-servername", "localhost", "-CAfile", ca, "-verify_return_error"});
  EXPECT_EQ(plain.handshake, HSSL_OK);
  EXPECT_EQ(plain.active, ctx.get());
  EXPECT_NE(plain.client_output.find("Verification: OK"), std::string::npos) << plain.client_output;

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string session = cert(std::string("session") + version);
    ServedRun first = serve_s_client(ctx.get(), {"-servername", "localhost", "-CAfile", ca, version, "-sess_out", session});
    ServedRun again = serve_s_client(ctx.get(), {"-servername", "localhost", "-CAfile", ca, version, "-sess_in", session});
    EXPECT_FALSE(first.reused);
    EXPECT_TRUE(again.reused);
    EXPECT_NE(again.client_output.find("Reused"), std::string::npos) << again.client_output;
  }
}

// A client hello whose server name is empty, too long or holds a zero byte is refused before
// the name reaches the server's callback.
std::string client_hello_with_name(const std::string& name) {
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  std::string sni_list = std::string(1, '\0') + u16(name.size()) + name;
  std::string ext = u16(0) + u16(sni_list.size() + 2) + u16(sni_list.size()) + sni_list;
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') + u16(2) +
                     std::string("\xc0\x2b", 2) + std::string("\x01\x00", 2) + u16(ext.size()) + ext;
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

TEST(Hssl, ServerRefusesMalformedServerNames) {
  const std::string leaf = cert("leaf.crt"), key = cert("leaf.key");
  struct Seen {
    int calls = 0;
  } seen;
  hssl_ctx_opt_t opt;
  opt.endpoint = HSSL_SERVER;
  opt.verify_peer = HSSL_VERIFY_NONE;
  opt.crt_file = leaf.c_str();
  opt.key_file = key.c_str();
  opt.servername_userdata = &seen;
  opt.servername_cb = [](const char*, void* s) -> hssl_ctx_t {
    ++static_cast<Seen*>(s)->calls;
    return nullptr;
  };
  Ctx ctx(hssl_ctx_new(&opt));
  ASSERT_NE(ctx, nullptr);
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {{std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {std::string("a\0b", 3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    int port = 0;
    int listen_fd = net_testing::listen_loopback(&port);
    int client = net_testing::connect_loopback(port);
    int fd = net_testing::accept_one(listen_fd);
    const std::string hello = client_hello_with_name(c.name);
    ASSERT_EQ(send(client, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    const int calls_before = seen.calls;
    Ssl ssl(hssl_new(ctx.get(), fd));
    drive_handshake(ssl.get(), fd, false, 500);
    EXPECT_EQ(seen.calls - calls_before, c.accepted ? 1 : 0);
    EXPECT_EQ(hssl_get_sni_hostname(ssl.get()) != nullptr, c.accepted);
    ssl.reset();
    for (int f : {fd, client, listen_fd}) close(f);
  }
}

}  // namespace
