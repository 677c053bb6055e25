/*
 * Writes and checks the container that ties a bytecode payload to one engine build and one module
 * name. The layout is a fixed little-endian header, then the ABI text, the module name and the
 * payload with no separators, so the header's three lengths alone locate each part. Checking
 * yields views into the caller's buffer, and the validating variant copies them into owned
 * storage. The path helpers reduce a specifier to the key form that the check compares names in.
 */
#include "nodecompat/core/bytecode_artifact.h"

#include <quickjs.h>

#include <cstring>
#include <stdexcept>

namespace NodeCompat {

namespace {

// Magic 8, version 2, flags 2, ABI length 4, name length 4, payload length 8: 28 bytes in all.
constexpr size_t kHeaderSize = 28;
constexpr char kMagic[8] = {'S', 'O', 'R', 'N', 'Q', 'B', 'C', '\0'};
constexpr uint16_t kFormatVersion = 1;
constexpr uint16_t kFlags = 1;
constexpr const char* kTarget = "x86_64-linux";

uint64_t read_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Widened before the shift, as n may be 8 and a shift of up to 56 bits would overflow an int.
  // Bytes 2C 01 give 0x2C + 0x100 = 300.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void write_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

[[noreturn]] void fail(const std::string& reason) {
  throw std::runtime_error("SORNQBC validation failed: " + reason);
}

}  // namespace

std::string bytecode_abi_text() {
  return std::string("engine=quickjs-ng;runtime=") + JS_GetVersion() + ";target=" + kTarget + ";";
}

BytecodeArtifactView check_bytecode_artifact(const uint8_t* data, size_t size, std::string_view expected_abi,
                                             std::string_view requested_module, std::string_view runtime_version) {
  if (!data || size < kHeaderSize) fail("truncated header");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) fail("bad magic");
  const auto version = static_cast<uint16_t>(read_le(data + 8, 2));
  if (version != kFormatVersion) fail("unsupported format version " + std::to_string(version));
  const auto flags = static_cast<uint16_t>(read_le(data + 10, 2));
  if (flags != kFlags) fail("unsupported flags " + std::to_string(flags));
  const uint64_t abi_length = read_le(data + 12, 4);
  const uint64_t name_length = read_le(data + 16, 4);
  const uint64_t payload_length = read_le(data + 20, 8);
  // Cannot wrap, since a size below the header was refused above.
  const uint64_t rest = size - kHeaderSize;
  // Lengths are subtracted one by one instead of summed, so a huge stored length cannot overflow
  // past the check. With size 100, rest is 72; an ABI of 50 and a name of 10 require a payload of
  // exactly 12, so trailing bytes fail too.
  if (rest < abi_length) fail("length mismatch");
  if (rest - abi_length < name_length) fail("length mismatch");
  if (payload_length != rest - abi_length - name_length) fail("length mismatch");
  const char* text = reinterpret_cast<const char*>(data + kHeaderSize);
  const std::string_view abi(text, abi_length);
  const std::string_view name(text + abi_length, name_length);
  if (abi != expected_abi)
    fail("ABI mismatch: artifact='" + std::string(abi) + "' runtime='" + std::string(expected_abi) + "'");
  // The closing ";" makes the version match whole: "runtime=1.2;" is not found in "runtime=1.20;".
  const std::string token = "runtime=" + std::string(runtime_version) + ";";
  if (abi.find(token) == std::string_view::npos) fail("QuickJS runtime mismatch: " + std::string(runtime_version));
  // Only the requested name is normalized; the stored one is compared as it is, so writers must
  // store the normalized form.
  const std::string requested = normalize_vfs_specifier(requested_module);
  if (name != requested) fail("logical module mismatch: artifact='" + std::string(name) + "' requested='" + requested + "'");
  if (payload_length == 0) fail("empty bytecode payload");
  return BytecodeArtifactView{abi, name, data + kHeaderSize + abi_length + name_length, payload_length};
}

BytecodeArtifact validate_bytecode_artifact(const uint8_t* data, size_t size, std::string_view expected_abi,
                                            std::string_view requested_module, std::string_view runtime_version) {
  const BytecodeArtifactView view = check_bytecode_artifact(data, size, expected_abi, requested_module, runtime_version);
  return BytecodeArtifact{std::string(view.abi), std::string(view.module_name),
                          std::vector<uint8_t>(view.payload, view.payload + view.payload_size)};
}

// The order and widths here must match the offsets the check reads. Nothing is validated: an empty
// payload encodes but is refused on reading.
std::vector<uint8_t> encode_bytecode_artifact(std::string_view abi, std::string_view module_name,
                                              const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  write_le(out, kFormatVersion, 2);
  write_le(out, kFlags, 2);
  write_le(out, abi.size(), 4);
  write_le(out, module_name.size(), 4);
  write_le(out, payload.size(), 8);
  out.insert(out.end(), abi.begin(), abi.end());
  out.insert(out.end(), module_name.begin(), module_name.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string normalize_vfs_specifier(std::string_view specifier) {
  std::string key(specifier);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  if (key.starts_with("vfs://")) {
    key.erase(0, 6);
  } else if (key.starts_with("vfs:")) {
    key.erase(0, 4);
  }
  const size_t first = key.find_first_not_of('/');
  // A key of slashes alone becomes empty.
  key.erase(0, first == std::string::npos ? key.size() : first);
  return key;
}

std::string bytecode_artifact_path(std::string_view specifier) {
  std::string key = normalize_vfs_specifier(specifier);
  // "lib/a" gives "lib/a.js.qbc", "lib/a.mjs" gives "lib/a.mjs.qbc", and "lib/a.cjs" gives
  // "lib/a.cjs.js.qbc".
  if (!key.ends_with(".js") && !key.ends_with(".mjs")) key += ".js";
  return key + ".qbc";
}

}  // namespace NodeCompat
