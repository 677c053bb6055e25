#pragma once

// Process-wide values that the TLS clients and the crypto functions share, each made once on
// first use (thread-safe) and never changed afterwards.

#include <cstddef>
#include <cstdint>
#include <string>

namespace NodeCompat {

// The status of a crypto start that failed, for this call and every later one.
inline constexpr int kCryptoUnavailable = -144;

// Starts the TLS and crypto library once per process: 0 when it is usable, else
// kCryptoUnavailable; a failed start is never retried.
int ensure_crypto_initialized();

// The trust anchors, as PEM text, that a TLS client passes when its caller named no CA. Empty
// unless NODE_EXTRA_CA_CERTS names a readable file holding a PEM certificate; then the system
// certificates followed by that file, so the extra certificates add to the system trust
// rather than replace it. Built once; later calls return the same object.
const std::string& process_ca_bundle();
// What process_ca_bundle builds, from the environment as it is now.
std::string build_process_ca_bundle();
// The certificates of the system trust bundle, each re-emitted as one PEM block.
std::string system_store_pem();
// One certificate as a PEM block (Base64 in lines of 64), or "" for no bytes.
std::string der_to_pem(const uint8_t* der, size_t len);

}  // namespace NodeCompat
