#pragma once

// What a TLS connection learned about its peer. Made once on a loop thread and shared
// read-only from then on by the events and socket facades that report it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace NodeCompat {

struct HttpPeerCertificate {
  bool present = false;
  std::vector<std::pair<std::string, std::string>> subject;
  std::vector<std::pair<std::string, std::string>> issuer;
  std::string subjectaltname;
  std::string valid_from;
  std::string valid_to;
  std::string serialNumber;
  std::string fingerprint;
  std::string fingerprint256;
  std::string raw;  // DER bytes
};

struct HttpTlsInfo {
  bool encrypted = false;
  bool authorized = false;
  std::string authorizationError;
  std::string servername;
  HttpPeerCertificate peerCertificate;
};

}  // namespace NodeCompat
