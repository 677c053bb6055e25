#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file listed by a receipt.json.
struct ArtifactEntry {
  std::string path;  // '/'-separated, relative to the tree's root
  std::string sha256;
  std::string role;  // empty when the receipt gives none
  bool has_size = false;
  uint64_t size = 0;
};

// The content of a receipt.json that passed every rule.
struct ArtifactReceipt {
  std::string transaction_id;
  uint64_t generation = 0;
  std::vector<std::string> changed_domains;
  std::vector<ArtifactEntry> artifacts;
};

// The generation a caller expects the receipt to carry, when pinned.
struct GenerationPin {
  uint64_t expected_generation = 0;
  bool pinned = false;
};

inline constexpr size_t kMaxReceiptArtifacts = 65536;

// UTC "YYYY-MM-DDTHH:MM:SSZ" naming a real Gregorian date and time (no leap second).
bool is_utc_timestamp(const std::string& text);

// "renderer", "script", "script-entry", "startup-config", "native", "toolchain", or
// "service:" and a name of ASCII letters, digits, '_' and '-' that does not begin with '-'.
bool is_valid_changed_domain(const std::string& text);

// Empty, or one of "entry", "bundle", "sourcemap", "asset", "binary", "manifest".
bool is_valid_artifact_role(const std::string& text);

// Reads receipt.json's bytes strictly, checking its rules in a fixed order; the first
// rule broken gives the message. `out` is written only on success.
bool parse_ui_receipt(const std::vector<uint8_t>& bytes, const GenerationPin& pin, ArtifactReceipt* out,
                      std::string* error);
