#include "support/net/openssl_server.h"

#include <gtest/gtest.h>

namespace net_testing {

namespace {

std::vector<std::string> server_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

OpensslServer::OpensslServer(const std::vector<std::string>& args) : process(server_argv(args)) {
  // Its other lines ("Using default temp DH parameters") come before; the wait is an outer
  // bound against a server that ends or hangs.
  for (std::string line; !(line = process.read_line(60000)).empty();) {
    if (line.rfind("ACCEPT ", 0) != 0) continue;
    port = std::stoi(line.substr(line.rfind(':') + 1));
    return;
  }
  ADD_FAILURE() << "openssl s_server never named its port";
}

}  // namespace net_testing
