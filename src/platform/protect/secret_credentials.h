#pragma once

// Reads the secret of a generic credential from the Secret Service on the session bus:
// the first unlocked item whose attribute "target" is the name (as secret-tool stores
// it). Nothing is unlocked and no prompt is shown: a locked item counts as missing, and
// so does a bus without a Secret Service. The whole read, connecting to the bus included,
// takes at most its time limit.
#include <optional>
#include <string>
#include <vector>

namespace Protect {

constexpr int kSecretServiceTimeoutMs = 2000;

// The secret's bytes, or none with `error` set (ENOENT for no such unlocked item or no
// service, ETIMEDOUT for a bus that did not answer within the limit, EIO for another bus
// failure).
std::optional<std::vector<uint8_t>> read_generic_secret(const std::string& target, int& error,
                                                        int timeout_ms = kSecretServiceTimeoutMs);

}  // namespace Protect
