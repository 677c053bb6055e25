#pragma once

// Helpers shared by the TLS tests: certificates made by the openssl tool once per test
// program, loopback sockets, and a poll-driven handshake.

#include <string>

#include "evlib/hssl.h"

namespace net_testing {

// The folder of certificates made by make_test_certs.sh for this test program.
const std::string& cert_dir();
std::string cert(const std::string& name);  // cert_dir() + "/" + name
std::string read_text(const std::string& path);
// A server context with the leaf certificate and key, verifying no client; null on failure.
hssl_ctx_t leaf_server_ctx();

// A blocking connect to 127.0.0.1:port, then made non-blocking; -1 on failure.
int connect_loopback(int port);
// A listening socket on 127.0.0.1 (any port); the port is stored in *port.
int listen_loopback(int* port);
// Accepts one connection within `timeout_ms`, made non-blocking; -1 otherwise.
int accept_one(int listen_fd, int timeout_ms = 60000);

// Steps the handshake, waiting for the socket as asked, until it ends or `timeout_ms` passes.
int drive_handshake(hssl_t ssl, int fd, bool client, int timeout_ms = 60000);

}  // namespace net_testing
