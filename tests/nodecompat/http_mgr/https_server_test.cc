// HTTPS servers: the SNI choice of certificate, a full request through curl, and the peer
// report of a server that asks for client certificates.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "evlib/hio.h"
#include "support/net/tls_test_support.h"
#include "http_server_rig.h"
#include "support/subprocess.h"

namespace http_server_test {
namespace {

using net_testing::cert;
using net_testing::read_text;
using NodeCompat::HttpServerOptions;

// The main certificate is the one for localhost; other.test has its own through SNI. Tests change
// single fields of the returned copy.
HttpServerOptions tls_options() {
  HttpServerOptions o;
  o.https = true;
  o.cert = read_text(cert("leaf.crt"));
  o.key = read_text(cert("leaf.key"));
  o.ca = read_text(cert("ca.crt"));
  o.sniContexts.push_back({"other.test", read_text(cert("other.crt")), read_text(cert("other.key")), ""});
  return o;
}

// Runs openssl s_client against the owner's server and returns its output. The owner must already
// be listening, because the port is read here. The process blocks its thread, so it runs inside
// pump_while, where the owner can go on taking events; result is read after that returns.
testing_support::ProcessResult s_client(ServerOwner& owner, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(owner.port()),
                                   "-CAfile", cert("ca.crt")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  testing_support::ProcessResult result;
  owner.pump_while([&] { result = testing_support::run_process(argv, {}, ""); });
  return result;
}

TEST(HttpsServer, SniPicksTheCertificateAndCurlCompletesARequest) {
  ServerOwner owner;
  // Set up before listening, so a handler is in place when the first request arrives.
  answer_with(owner, "hello tls");
  owner.listen(tls_options());
  // The name differs in case from the configured "other.test" and must still pick that
  // certificate.
  EXPECT_NE(s_client(owner, {"-servername", "OTHER.test"}).out.find("CN = other.test"), std::string::npos);
  EXPECT_NE(s_client(owner, {"-servername", "localhost"}).out.find("CN = localhost"), std::string::npos);

  testing_support::ProcessResult curl;
  const std::string port = std::to_string(owner.port());
  owner.pump_while([&] {
    curl = testing_support::run_process({"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", cert("ca.crt"),
                                         "--resolve", "localhost:" + port + ":127.0.0.1",
                                         "https://localhost:" + port + "/x"});
  });
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "hello tls");
  const HttpEvent* head = owner.last(HttpEventType::ServerRequestHead);
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(head->tls);
  EXPECT_TRUE(head->tls->encrypted);
  EXPECT_EQ(head->tls->servername, "localhost");
}

TEST(HttpsServer, RequestCertReportsThePeer) {
  ServerOwner owner;
  HttpServerOptions options = tls_options();
  options.requestCert = true;
  // Lets the client without a certificate through, so that its connection is reported and its
  // failed verification can be read.
  options.rejectUnauthorized = false;
  owner.listen(options);
  s_client(owner, {"-cert", cert("leaf.crt"), "-key", cert("leaf.key")});
  s_client(owner, {});
  // The events may already have been taken while s_client ran. pump_until looks at newly taken
  // events, so calling it without this check could wait for one that never comes.
  if (owner.count(HttpEventType::ServerConnection) < 2) {
    owner.pump_until([&](const HttpEvent&) { return owner.count(HttpEventType::ServerConnection) >= 2; });
  }
  // Holds pointers into owner.events, so no more events may be taken while they are in use.
  std::vector<const HttpEvent*> connections;
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::ServerConnection) connections.push_back(&e);
  }
  ASSERT_EQ(connections.size(), 2u);
  // The two s_client runs follow one another, so the first connection is the one with a
  // certificate and the second the one without.
  ASSERT_TRUE(connections[0]->tls && connections[1]->tls);
  EXPECT_TRUE(connections[0]->tls->authorized);
  EXPECT_TRUE(connections[0]->tls->peerCertificate.present);
  EXPECT_FALSE(connections[1]->tls->authorized);
  EXPECT_EQ(connections[1]->tls->authorizationError, "UNABLE_TO_GET_ISSUER_CERT");
}

// A connection that fails its handshake was never reported: the owner hears of it as a client
// error followed by its close, both naming the same connection.
TEST(HttpsServer, FailedHandshakeIsAClientErrorAndAClose) {
  struct Case {
    const char* name;
    std::function<void(ServerOwner&)> run;
  };
  // The first case sends bytes that are no TLS record. In the second, security level 0 makes the
  // client itself willing to offer TLS 1.1, so the refusal comes from the server.
  const Case cases[] = {
      {"plain HTTP bytes",
       [](ServerOwner& owner) {
         // The client's reads block, so they run on another thread while this one takes the
         // owner's events.
         owner.pump_while([&] {
           RawClient client(owner.port());
           client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
           client.read_to_close(60000);
         });
       }},
      {"TLS 1.1 only", [](ServerOwner& owner) { s_client(owner, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOwner owner;
    owner.listen(tls_options());
    c.run(owner);
    if (owner.count(HttpEventType::ServerConnectionClose) == 0) {
      ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerConnectionClose));
    }
    const HttpEvent* error = owner.last(HttpEventType::ServerClientError);
    const HttpEvent* closed = owner.last(HttpEventType::ServerConnectionClose);
    ASSERT_NE(error, nullptr);
    // Both pointers lead into the same events vector, so the lower address is the event taken
    // earlier.
    EXPECT_LT(error, closed) << "the error comes first";
    EXPECT_EQ(error->errorCode, "ERR_TLS_HANDSHAKE");
    EXPECT_EQ(error->errorMessage, "TLS handshake failed");
    EXPECT_EQ(error->syscall, "tls");
    EXPECT_EQ(error->nativeError, ERR_SSL_HANDSHAKE);
    EXPECT_EQ(error->errnoValue, ERR_SSL_HANDSHAKE);
    EXPECT_EQ(error->remoteAddress, "127.0.0.1");
    EXPECT_GT(error->remotePort, 0);
    EXPECT_NE(error->connectionId, 0);
    EXPECT_NE(error->connectionGeneration, 0u);
    EXPECT_EQ(closed->connectionId, error->connectionId);
    EXPECT_EQ(closed->connectionGeneration, error->connectionGeneration);
    EXPECT_EQ(closed->nativeError, ERR_SSL_HANDSHAKE);
    // The owner never heard of the connection's start, so code that pairs connection events with
    // closes must accept a close without one.
    EXPECT_EQ(owner.count(HttpEventType::ServerConnection), 0u);
    EXPECT_FALSE(HttpMgr::CloseServerConnection(error->serverId, error->connectionId, true,
                                                error->connectionGeneration))
        << "nothing is left to close";
  }
}

// A peer that stalls in its handshake is closed once the handshake bound passes, and the owner
// hears of a handshake timeout.
TEST(HttpsServer, AStalledHandshakeEndsAtItsBound) {
  ServerOwner owner;
  HttpServerOptions options = tls_options();
  // Short enough to run out long before the client's read deadline of 60000 ms, so the close seen
  // by the client is the server's doing.
  options.handshakeTimeout = 200;
  owner.listen(options);
  bool closed = false;
  owner.pump_while([&] {
    RawClient client(owner.port());
    // A TLS record header has five bytes. With three of them the server can neither accept nor
    // refuse the record and has to keep waiting.
    client.send(std::string("\x16\x03\x01", 3));  // the start of a record header, then nothing
    client.read_to_close(60000, &closed);
  });
  EXPECT_TRUE(closed);
  if (owner.count(HttpEventType::ServerConnectionClose) == 0) {
    ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerConnectionClose));
  }
  const HttpEvent* error = owner.last(HttpEventType::ServerClientError);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->errorCode, "ERR_TLS_HANDSHAKE_TIMEOUT");
  EXPECT_EQ(error->errorMessage, "TLS handshake timeout");
  // Differs from the ERR_SSL_HANDSHAKE of a failed handshake, so the owner can tell a stalled peer
  // from one that sent something wrong.
  EXPECT_EQ(error->nativeError, ETIMEDOUT);
  EXPECT_EQ(owner.count(HttpEventType::ServerConnection), 0u);
}

TEST(HttpsServer, BadCertificateLeavesTheServerCreated) {
  ServerOwner owner;
  HttpServerOptions options = tls_options();
  options.cert = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  // Created directly and not through owner.listen, which fails the test when the server does not
  // report listening. Creation accepts the bad certificate; it is noticed on listening.
  const int32_t id = HttpMgr::CreateServer(owner.owner(), options);
  EXPECT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", 0, {}), NodeCompat::HttpListenResult::Failed);
  // Besides the Failed result, the cause is delivered as an event, which has to be taken before it
  // can be read.
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerError));
  const HttpEvent* e = owner.last(HttpEventType::ServerError);
  EXPECT_EQ(e->errorMessage, "TLS context initialization failed");
  EXPECT_EQ(e->errorCode, "ERR_TLS_CONTEXT_INIT");
  EXPECT_EQ(e->syscall, "tls");
  // The failed listen did not remove the server: its id is still valid, and the test closes it
  // itself.
  EXPECT_EQ(HttpMgr::CloseServer(id), 2u) << "still Created";
}

}  // namespace
}  // namespace http_server_test
