#pragma once

// Protects data for the current user: AES-256-GCM under a per-user random key kept in a
// 0600 file inside a 0700 folder of the user's data folder. A blob is the format version,
// the 12-byte nonce, the ciphertext and the 16-byte tag; the version byte is bound as
// associated data. The key file appears under its name only whole, and processes that
// race to create it all end up with the winner's key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace Protect {

class DataProtector {
 public:
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr const char* kKeyFileName = "user.key";

  // <the user's data folder>/plim/protect (platform::user_folder); empty without a home
  static std::filesystem::path default_folder();

  explicit DataProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The blob, or none with `error` set to the errno of the failure.
  std::optional<std::vector<uint8_t>> protect(std::span<const uint8_t> plain, int& error) const;
  // The plaintext, or none: a blob that is short, of another version, tampered with or
  // made under another key gives EBADMSG.
  std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob, int& error) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Loads the key, creating it when there is none yet; false with `error` set otherwise.
  bool load_key(uint8_t (&key)[kKeySize], bool create, int& error) const;

  std::filesystem::path folder_;
};

// Overwrites a buffer that held a secret.
void wipe(std::vector<uint8_t>& bytes);
void wipe(std::string& text);

}  // namespace Protect
