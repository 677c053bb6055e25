#pragma once

// The `dpapi` script module: protects secrets for the current user, unprotects them, and
// reads the secret bytes of a generic credential. Binary data crosses to scripts as
// strict Base64. Failures answer null (mostly with a log line), never throw, except while
// converting an argument. Installed into the main context and every worker context.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/qjs_fwd.h"

void install_dpapi_module(std::shared_ptr<qjs::Context> context);
// The same over a key folder of the caller's choosing (tests).
void install_dpapi_module(std::shared_ptr<qjs::Context> context, std::filesystem::path key_folder);

namespace QjsDpapi {

constexpr size_t kMaxTargetBytes = 131068;
constexpr size_t kMaxTargetUnits = 32767;
constexpr size_t kMaxCredentialBlob = 65536;

std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
// The bytes, or none for text that is not strict Base64.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// The credential's secret, or none with `error` set; enforces the target and size limits.
std::optional<std::vector<uint8_t>> read_generic_credential(const std::string& target, int& error);

}  // namespace QjsDpapi
