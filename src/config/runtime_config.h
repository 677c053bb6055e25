#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/plim_manifest.h"

// The runtime configuration document (".yelt/runtime.json", schema 1) applied to a
// PlimManifest. Validation is strict: every member present must have its type and
// range, and the first violation ends the parse with a message naming the member.
// Nothing here logs (the backend-name parsers log their own line) or throws.

// Parses into a fresh manifest and copies it to `target` only on success, so a failed
// parse leaves the target exactly as it was.
bool apply_runtime_config(const nlohmann::json& document, PlimManifest* target, std::string* error = nullptr);

// Fills `manifest` in place, member by member; on failure it is left half-filled.
bool parse_runtime_config(const nlohmann::json& document, PlimManifest& manifest, std::string* error = nullptr);

// Member readers: an absent member succeeds and leaves the output unchanged (except the
// required readers); a present member of the wrong kind fails with its message.
std::string key_path(const std::string& section, const std::string& key);
bool fail_with_error(std::string* error, std::string message);
bool read_bool(const nlohmann::json& object, const std::string& section, const std::string& key, bool* out,
               std::string* error);
bool read_string(const nlohmann::json& object, const std::string& section, const std::string& key,
                 std::string* out, std::string* error);
bool read_required_string(const nlohmann::json& object, const std::string& section, const std::string& key,
                          std::string* out, std::string* error);
bool read_positive_int(const nlohmann::json& object, const std::string& section, const std::string& key,
                       int32_t* out, std::string* error);
bool read_non_negative_int(const nlohmann::json& object, const std::string& section, const std::string& key,
                           int32_t* out, std::string* error);
bool read_uint64(const nlohmann::json& object, const std::string& section, const std::string& key, uint64_t* out,
                 std::string* error);
