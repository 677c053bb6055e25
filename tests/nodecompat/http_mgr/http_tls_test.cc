// TLS of client requests against openssl s_server with certificates made for the test:
// verification outcomes in Node's codes and texts, the peer report checked against the
// openssl tool's own reading of the certificate, optional verification, client
// certificates, the per-owner context cache, and server contexts with SNI.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "support/net/openssl_server.h"
#include "nodecompat/http_mgr/http_mgr_client_rig.h"
#include "nodecompat/http_mgr/http_tls.h"

namespace {

using namespace http_mgr_testing;
using testing_support::run_process;

// A file that cannot be opened gives an empty string, not an error, so a wrong name shows up later
// as missing certificate material.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Certificates made once per test program: the shared set of the event library's TLS tests,
// and a few with unusual serials, names and an IPv6 address.
const std::string& certs() {
  // Declared before path because the lambda below uses it; being static, it stays alive for later
  // calls that return the folder.
  static testing_support::TempDir dir;
  // The lambda runs on the first call and its result is kept. If it throws, the static stays
  // uninitialised and the next call tries again.
  static const std::string path = [] {
    const std::string folder = (dir / "certs").string();
    auto made = run_process({"/bin/sh", testing_support::source_path("tests/support/net/make_test_certs.sh"), folder});
    if (made.exit_code != 0) throw std::runtime_error("making certificates failed: " + made.err);
    // Both certificates reuse self.key from the shared set. The serials are chosen for their
    // printed forms: 0 must still print two digits, and 0x0080 has its top bit set, so DER stores
    // an extra leading zero byte that must not show. The repeated OU and the shortened IPv6
    // addresses serve the text checks in CertificateTextsFollowNodesForms.
    const std::string script = "cd '" + folder +
                               "' && openssl req -x509 -new -key self.key -set_serial 0 -days 30 "
                               "-subj '/CN=zero/UID=user7/street=Main/OU=a/OU=b' "
                               "-addext 'subjectAltName=IP:::1,IP:fe80::a:0:1,email:x@y.test,URI:https://u.test/' "
                               "-out zero.crt 2>/dev/null && "
                               "openssl req -x509 -new -key self.key -set_serial 0x0080 -days 30 -subj '/CN=eighty' "
                               "-out eighty.crt 2>/dev/null";
    auto extra = run_process({"/bin/sh", "-c", script});
    if (extra.exit_code != 0) throw std::runtime_error("making certificates failed: " + extra.err);
    return folder;
  }();
  return path;
}
std::string cert_path(const std::string& name) { return certs() + "/" + name; }
std::string pem(const std::string& name) { return read_text(cert_path(name)); }
// The DER bytes are taken from the tool's standard output, so they can be compared with a report's
// raw field or passed to fill_peer_certificate.
std::string der(const std::string& name) {
  return run_process({"/usr/bin/openssl", "x509", "-in", cert_path(name), "-outform", "DER"}).out;
}
// One line of `openssl x509 -noout <flag>` without its "label=" part.
std::string openssl_field(const std::string& name, const std::string& flag) {
  std::string out = run_process({"/usr/bin/openssl", "x509", "-in", cert_path(name), "-noout", flag}).out;
  // Cuts after the first '=', so "serial=0A" becomes "0A". Without any '=', find gives npos, npos
  // + 1 wraps to 0 and the whole output stays.
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// openssl s_server answering every GET with its status page; `extra` adds options.
struct TlsServer {
  // The command line is built inside the initialiser list, before the server member exists, which
  // is why args is static and uses nothing of the object.
  TlsServer(const std::string& certName, const std::string& keyName, std::vector<std::string> extra = {})
      : server(args(certName, keyName, std::move(extra))) {}
  static std::vector<std::string> args(const std::string& certName, const std::string& keyName,
                                       std::vector<std::string> extra) {
    // The fixed options go in front, so a caller's extra options follow them on the command line.
    extra.insert(extra.begin(), {"-www", "-cert", cert_path(certName), "-key", cert_path(keyName)});
    return extra;
  }
  // The address is a literal IP, so the name a test wants verified has to travel separately, in
  // the request's servername.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server.port) + "/"; }
  net_testing::OpensslServer server;
};

// Fixture for requests against a TlsServer. A test builds options with request(), changes what it
// needs and calls run(), which leaves the request's id in last so the test can look up the other
// events of the same request.
class HttpTls : public ::testing::Test {
 protected:
  void TearDown() override { HttpMgr::ReleaseOwner(nullptr); }
  // Supplies the test authority by default, so a server certificate it issued can verify; a test
  // that wants an unknown issuer clears ca afterwards.
  HttpRequestOptions request(const TlsServer& server, const std::string& servername, bool reject = true) {
    HttpRequestOptions options = options_for(server.url(), 0);
    options.servername = servername;
    options.rejectUnauthorized = reject;
    options.ca = pem("ca.crt");
    return options;
  }
  // Returns the request's final event, or null when sending gave id 0 or no final event came. The
  // result is looked up in events.events, and the tests finish reading it before they start
  // another request.
  const HttpEvent* run(const HttpRequestOptions& options) {
    const int32_t id = send(options, owner);
    // Stored before the early return, so last names the newest request even when run() gives null.
    last = id;
    if (id == 0 || !events.wait_final(id)) return nullptr;
    return OwnerEvents::final_of(events.events, id);
  }
  // Must stay ahead of events, whose initialiser reads it; members are initialised in declaration
  // order.
  JSContext* owner = fake_owner(1);
  OwnerEvents events{owner};
  int32_t last = 0;
};

// Every case breaks verification for one reason and expects the same code and text twice: on the
// request's final error and on an event of its socket. The two wrongname.crt cases differ just in
// servername, which switches the text between its Host and IP wordings.
TEST_F(HttpTls, FailedVerificationsCarryNodesCodesAndMessages) {
  struct Case {
    const char* cert;
    const char* key;
    std::string servername;
    bool ownCa;
    const char* code;
    std::string message;
  } cases[] = {
      {"self.crt", "self.key", "localhost", true, "DEPTH_ZERO_SELF_SIGNED_CERT", "self-signed certificate"},
      {"leaf.crt", "leaf.key", "localhost", false, "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
       "unable to verify the first certificate"},
      {"expired.crt", "leaf.key", "localhost", true, "CERT_HAS_EXPIRED", "certificate has expired"},
      {"wrongname.crt", "leaf.key", "localhost", true, "ERR_TLS_CERT_ALTNAME_INVALID",
       "Hostname/IP does not match certificate's altnames: Host: localhost. is not in the cert's altnames: "
       "DNS:wrong.test"},
      {"wrongname.crt", "leaf.key", "127.0.0.1", true, "ERR_TLS_CERT_ALTNAME_INVALID",
       "Hostname/IP does not match certificate's altnames: IP: 127.0.0.1 is not in the cert's list: DNS:wrong.test"},
  };
  for (const Case& c : cases) {
    // The certificate is fixed when the server starts, so each case needs a server of its own.
    TlsServer server(c.cert, c.key);
    HttpRequestOptions options = request(server, c.servername);
    if (!c.ownCa) options.ca.clear();  // the system roots do not know the test authority
    const HttpEvent* error = run(options);
    ASSERT_NE(error, nullptr) << c.cert;
    ASSERT_EQ(error->type, HttpEventType::ClientError) << c.cert;
    EXPECT_EQ(error->errorCode, c.code) << c.cert;
    EXPECT_EQ(error->errorMessage, c.message) << c.cert;
    const HttpEvent* socketError = nullptr;
    // Events of earlier cases are still in the list, hence the match on last. Either socket event
    // type will do, but it must carry a code; when several match, the latest one is checked.
    for (const HttpEvent& e : events.events) {
      if (e.requestId == last && (e.type == HttpEventType::ClientSocketError || e.type == HttpEventType::ClientSocketClose) &&
          !e.errorCode.empty()) {
        socketError = &e;
      }
    }
    ASSERT_NE(socketError, nullptr) << c.cert;
    EXPECT_EQ(socketError->errorCode, c.code) << c.cert;
    EXPECT_EQ(socketError->errorMessage, c.message) << c.cert;
  }
}

// The expected values come from the openssl tool reading the same file where they change with
// every run of the certificate script, such as the serial, dates and fingerprints; the fixed names
// are written out.
TEST_F(HttpTls, VerifiedPeerReportMatchesTheOpensslTool) {
  TlsServer server("leaf.crt", "leaf.key");
  const HttpEvent* end = run(request(server, "localhost"));
  ASSERT_NE(end, nullptr);
  ASSERT_EQ(end->type, HttpEventType::ClientResponseEnd) << end->errorMessage;
  // The peer report is read from the connect event, not from the final event that run() returns.
  const HttpEvent* connect = events.first(last, HttpEventType::ClientConnect);
  ASSERT_NE(connect, nullptr);
  ASSERT_TRUE(connect->tls);
  const NodeCompat::HttpTlsInfo& tls = *connect->tls;
  EXPECT_TRUE(tls.encrypted);
  EXPECT_TRUE(tls.authorized);
  EXPECT_EQ(tls.authorizationError, "");
  EXPECT_EQ(tls.servername, "localhost");
  const NodeCompat::HttpPeerCertificate& peer = tls.peerCertificate;
  EXPECT_TRUE(peer.present);
  // The report's raw field holds the certificate's DER bytes, not its PEM text.
  EXPECT_EQ(peer.raw, der("leaf.crt"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(peer.subject, (Pairs{{"CN", "localhost"}}));
  EXPECT_EQ(peer.issuer, (Pairs{{"CN", "plim test CA"}}));
  EXPECT_EQ(peer.subjectaltname, "DNS:localhost, IP Address:127.0.0.1");
  EXPECT_EQ(peer.serialNumber, openssl_field("leaf.crt", "-serial"));
  EXPECT_EQ(peer.valid_from, openssl_field("leaf.crt", "-startdate"));
  EXPECT_EQ(peer.valid_to, openssl_field("leaf.crt", "-enddate"));
  EXPECT_EQ(peer.fingerprint, openssl_field("leaf.crt", "-fingerprint"));
  // openssl_field takes one flag and this needs two, so the label is cut by position: "sha256
  // Fingerprint=" is 19 characters, and 32 bytes as colon-separated hex pairs take 32 * 3 - 1 =
  // 95. The cut also drops the newline.
  EXPECT_EQ(peer.fingerprint256,
            run_process({"/usr/bin/openssl", "x509", "-in", cert_path("leaf.crt"), "-noout", "-fingerprint", "-sha256"})
                .out.substr(19, 95));
}

// With rejectUnauthorized off, the request completes and the verdict is found in the connect
// event.
TEST_F(HttpTls, OptionalVerificationReportsWithoutFailing) {
  TlsServer server("self.crt", "self.key");
  struct Case {
    std::string servername;
    const char* error;
  } cases[] = {{"localhost", "DEPTH_ZERO_SELF_SIGNED_CERT"}, {"", ""}};
  for (const Case& c : cases) {
    const HttpEvent* end = run(request(server, c.servername, false));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->type, HttpEventType::ClientResponseEnd) << end->errorMessage;
    const HttpEvent* connect = events.first(last, HttpEventType::ClientConnect);
    ASSERT_TRUE(connect && connect->tls);
    // Neither case is authorized, yet the one without a servername has an empty
    // authorizationError. An empty error therefore must not be read as a verified peer.
    EXPECT_FALSE(connect->tls->authorized);
    EXPECT_EQ(connect->tls->authorizationError, c.error);
    EXPECT_TRUE(connect->tls->peerCertificate.present);
  }
}

TEST_F(HttpTls, ClientCertificateIsPresentedAndIncompleteMaterialFailsAtStart) {
  // The capital -Verify makes s_server insist on a client certificate; the lower-case option would
  // merely ask for one.
  TlsServer server("leaf.crt", "leaf.key", {"-Verify", "1", "-CAfile", cert_path("ca.crt")});
  HttpRequestOptions withCert = request(server, "localhost");
  withCert.cert = pem("other.crt");
  withCert.key = pem("other.key");
  const HttpEvent* ok = run(withCert);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->type, HttpEventType::ClientResponseEnd) << ok->errorMessage;

  // The same request without cert and key must now fail, which shows that the first one succeeded
  // because its certificate was sent.
  const HttpEvent* refused = run(request(server, "localhost"));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->type, HttpEventType::ClientError);

  // A certificate without its key is accepted by CreateRequest, which still returns a valid id.
  // The problem surfaces once the request starts.
  HttpRequestOptions noKey = request(server, "localhost");
  noKey.cert = pem("other.crt");
  const int32_t id = HttpMgr::CreateRequest(noKey, owner);
  ASSERT_GT(id, 0);
  // The write is what brings the failure out here: its own ChunkWritten event is expected first,
  // then the error, with no network wait between.
  HttpMgr::WriteRequest(id, "x");
  events.take();
  const std::vector<HttpEventType> expected = {HttpEventType::ClientChunkWritten, HttpEventType::ClientError};
  EXPECT_EQ(events.types_of(id), expected);
  const HttpEvent* error = events.first(id, HttpEventType::ClientError);
  EXPECT_EQ(error->errorMessage, "TLS context initialization failed");
  EXPECT_EQ(error->errorCode, "ERR_TLS_CONTEXT_INIT");
  EXPECT_EQ(error->syscall, "tls");
  EXPECT_EQ(error->detail, "invalid certificate, private key, or CA PEM");
  // After the error the request is gone from the manager, so its id finds nothing.
  EXPECT_FALSE(HttpMgr::GetRequestInfo(id, owner).has_value());
}

// Works on the registry directly: entries are built by hand and passed to
// acquire_client_tls_context, without any connection being made.
TEST(HttpTlsContexts, OneContextPerOwnerModeAndMaterial) {
  auto& reg = NodeCompat::http_registry();
  // Held for the whole test, because the context cache is read and cleared here as part of the
  // shared registry.
  std::lock_guard lock(reg.mutex);
  auto entry = [](JSContext* owner, bool reject, std::string servername, std::string ca) {
    NodeCompat::RequestEntry e;
    e.owner = owner;
    e.https = true;
    e.rejectUnauthorized = reject;
    e.servername = std::move(servername);
    e.ca = std::move(ca);
    return e;
  };
  const std::string ca = pem("ca.crt");
  // Against a, b changes the servername, other_owner the owner, and optional the verification mode
  // (and the servername, which b shows to be irrelevant). The servername must not split the cache;
  // the other two must.
  auto a = entry(fake_owner(1), true, "", ca);
  auto b = entry(fake_owner(1), true, "x", ca);
  auto other_owner = entry(fake_owner(2), true, "", ca);
  auto optional = entry(fake_owner(1), false, "x", ca);
  for (auto* e : {&a, &b, &other_owner, &optional}) ASSERT_TRUE(NodeCompat::acquire_client_tls_context(*e));
  EXPECT_EQ(a.tlsContext, b.tlsContext);
  EXPECT_NE(a.tlsContext, other_owner.tlsContext);
  EXPECT_NE(a.tlsContext, optional.tlsContext);
  // Three entries of owner 1 lead to two contexts: one shared by a and b, one for optional. The
  // count covers the owner's whole cache, so contexts left there by another test would break it.
  EXPECT_EQ(reg.client_tls_context_cache[fake_owner(1)].size(), 2u);

  // A key without a certificate is refused, and the failed attempt must leave no entry in the
  // cache.
  auto half = entry(fake_owner(1), true, "", ca);
  half.key = pem("leaf.key");
  EXPECT_FALSE(NodeCompat::acquire_client_tls_context(half));
  EXPECT_EQ(reg.client_tls_context_cache[fake_owner(1)].size(), 2u);
  // Removes the contexts made here, so that later tests in the same process do not find them.
  reg.client_tls_context_cache.clear();

  // Each text is preceded by its length, so different splits cannot collide: "ab", "", "c" gives
  // "2|2:ab|0:|1:c|", while "a", "b", "c" would give "2|1:a|1:b|1:c|".
  EXPECT_EQ(NodeCompat::make_tls_context_key(1, "", "", ""), "1|0:|0:|0:|");
  EXPECT_EQ(NodeCompat::make_tls_context_key(2, "ab", "", "c"), "2|2:ab|0:|1:c|");
}

TEST(HttpTlsContexts, ServerSetupAndServerNameSelection) {
  NodeCompat::HttpServerOptions options;
  options.https = true;
  options.cert = pem("leaf.crt");
  options.key = pem("leaf.key");
  // Mixed case on purpose: the name is stored in lower case, and lookups ignore case too.
  options.sniContexts = {{"Other.Test", pem("other.crt"), pem("other.key"), ""}};
  NodeCompat::HttpServerRuntime runtime;
  ASSERT_TRUE(NodeCompat::setup_server_tls(&runtime, options));
  EXPECT_TRUE(runtime.tls);
  EXPECT_FALSE(runtime.requestPeerCertificate);
  ASSERT_TRUE(runtime.tlsContext);
  // Must be an ASSERT: the next line uses operator[], which would insert an empty entry for a
  // missing name and then dereference it.
  ASSERT_EQ(runtime.sniContexts.count("other.test"), 1u);
  EXPECT_EQ(NodeCompat::select_sni_context("OTHER.test", &runtime), runtime.sniContexts["other.test"]->get());
  // An unknown name and a missing name both select nothing, so a null result means that no SNI
  // entry applies.
  EXPECT_EQ(NodeCompat::select_sni_context("unknown.test", &runtime), nullptr);
  EXPECT_EQ(NodeCompat::select_sni_context(nullptr, &runtime), nullptr);

  // Each change is applied to a copy of the valid options above, so a refusal can be traced to
  // that one change. Two names differing just in case become the same stored name, which is
  // refused as a duplicate.
  struct Case {
    const char* what;
    std::function<void(NodeCompat::HttpServerOptions&)> change;
    bool ok;
  } cases[] = {
      {"plain http", [](auto& o) { o.https = false; o.cert.clear(); }, true},
      {"no key", [](auto& o) { o.key.clear(); }, false},
      {"bad PEM", [](auto& o) { o.cert = "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"; }, false},
      {"names differing in case",
       [](auto& o) { o.sniContexts.push_back({"OTHER.TEST", o.sniContexts[0].cert, o.sniContexts[0].key, ""}); },
       false},
      {"empty name", [](auto& o) { o.sniContexts[0].servername.clear(); }, false},
      {"peer certificate asked", [](auto& o) { o.requestCert = true; o.ca = pem("ca.crt"); }, true},
  };
  for (const Case& c : cases) {
    NodeCompat::HttpServerOptions changed = options;
    c.change(changed);
    // A new runtime for each case keeps contexts of an earlier setup from affecting the result.
    NodeCompat::HttpServerRuntime fresh;
    EXPECT_EQ(NodeCompat::setup_server_tls(&fresh, changed), c.ok) << c.what;
  }
  NodeCompat::HttpServerRuntime asked;
  NodeCompat::HttpServerOptions peer = options;
  peer.requestCert = true;
  ASSERT_TRUE(NodeCompat::setup_server_tls(&asked, peer));
  EXPECT_TRUE(asked.requestPeerCertificate);
  // A null runtime is reported as a failed setup, without a crash.
  EXPECT_FALSE(NodeCompat::setup_server_tls(nullptr, options));
}

TEST(HttpTlsReport, CertificateTextsFollowNodesForms) {
  NodeCompat::HttpPeerCertificate zero;
  NodeCompat::fill_peer_certificate(zero, der("zero.crt"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // CN and OU keep their short names, UID appears as "uid", and street appears as its object
  // identifier. Repeated attributes stay separate and in order, which is why the subject is a list
  // of pairs and not a map.
  EXPECT_EQ(zero.subject, (Pairs{{"CN", "zero"}, {"uid", "user7"}, {"2.5.4.9", "Main"}, {"OU", "a"}, {"OU", "b"}}));
  EXPECT_EQ(zero.serialNumber, "00");
  // IPv6 addresses are written with all eight groups and no "::", so fe80::a:0:1 gets four zero
  // groups after fe80.
  EXPECT_EQ(zero.subjectaltname,
            "IP Address:0:0:0:0:0:0:0:1, IP Address:fe80:0:0:0:0:a:0:1, email:x@y.test, URI:https://u.test/");
  NodeCompat::HttpPeerCertificate eighty;
  NodeCompat::fill_peer_certificate(eighty, der("eighty.crt"));
  EXPECT_EQ(eighty.serialNumber, "80");

  NodeCompat::HttpPeerCertificate garbage;
  // Bytes that do not parse still count as a present certificate. The fingerprint is taken over
  // the bytes themselves, while the parsed fields stay empty.
  NodeCompat::fill_peer_certificate(garbage, "not a certificate");
  EXPECT_TRUE(garbage.present);
  // A SHA-1 digest has 20 bytes; as hex pairs with colons between them that is 20 * 3 - 1 = 59
  // characters.
  EXPECT_EQ(garbage.fingerprint.size(), 59u);
  EXPECT_TRUE(garbage.subject.empty());
  EXPECT_EQ(garbage.serialNumber, "");

  // The day is padded with a space and the time with zeros, as openssl prints dates. A month
  // outside the year gives an empty text.
  EXPECT_EQ(NodeCompat::format_certificate_time(2026, 3, 5, 1, 2, 3), "Mar  5 01:02:03 2026 GMT");
  EXPECT_EQ(NodeCompat::format_certificate_time(2026, 13, 5, 1, 2, 3), "");
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(NodeCompat::hex_bytes(bytes, 3, true), "00:AB:0F");
  EXPECT_EQ(NodeCompat::hex_bytes(bytes, 3, false), "00AB0F");

  // With no certificate and no error bits the report is still unauthorized.
  // RequestCertReportsThePeer expects the same code for a client that sends no certificate.
  const auto report = NodeCompat::make_http_tls_info_from("", 0, true, "h");
  EXPECT_FALSE(report->authorized);
  EXPECT_EQ(report->authorizationError, "UNABLE_TO_GET_ISSUER_CERT");
  EXPECT_EQ(NodeCompat::verify_error_message("UNABLE_TO_GET_ISSUER_CERT", report.get(), ""),
            "unable to get issuer certificate");
}

// Several bits may be set while one code is reported, so the order of the checks matters. It does
// not follow the bits' size: 4 | 8 gives the code for expiry, but 32 | 8 gives INVALID_PURPOSE,
// and 0x8000 changes its code when 8 is set with it.
TEST(HttpTlsReport, VerificationBitsMapToTheFirstMatchingCode) {
  struct Case {
    uint32_t bits;
    const char* code;
  } cases[] = {
      {0, ""},
      {1 | 2, "DEPTH_ZERO_SELF_SIGNED_CERT"},
      {1 | 4, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {4 | 8, "CERT_HAS_EXPIRED"},
      {16, "CERT_REVOKED"},
      {32 | 8, "INVALID_PURPOSE"},
      {0x8000, "CERT_UNTRUSTED"},
      {8 | 0x8000, "ERR_TLS_CERT_ALTNAME_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeCompat::verify_result_code(c.bits), c.code) << c.bits;

  NodeCompat::HttpTlsInfo info;
  info.peerCertificate.subjectaltname = "DNS:a.test";
  const std::string prefix = "Hostname/IP does not match certificate's altnames: ";
  // "::1" is recognised as an address and gets the IP wording; an empty host falls to the Host
  // wording with nothing before the full stop.
  EXPECT_EQ(NodeCompat::verify_error_message("ERR_TLS_CERT_ALTNAME_INVALID", &info, "::1"),
            prefix + "IP: ::1 is not in the cert's list: DNS:a.test");
  EXPECT_EQ(NodeCompat::verify_error_message("ERR_TLS_CERT_ALTNAME_INVALID", &info, ""),
            prefix + "Host: . is not in the cert's altnames: DNS:a.test");
  // A code without a text of its own is returned unchanged, so the message is not empty.
  EXPECT_EQ(NodeCompat::verify_error_message("SOMETHING_ELSE", &info, "h"), "SOMETHING_ELSE");
}

}  // namespace
