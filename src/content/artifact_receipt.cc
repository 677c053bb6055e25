/*
 * Validates an artifact receipt and turns it into an ArtifactReceipt. parse_ui_receipt parses the
 * bytes, lets parse_checked test and copy the members into a local result, and hands that over
 * once everything has passed, so a failure leaves the caller's object untouched. The central rule
 * is that the artifact list and the hashes object describe the same paths with the same digests.
 * The text validators for timestamps, domains and roles do not depend on the JSON and can be
 * called on their own.
 */
#include "content/artifact_receipt.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/bounded_json.h"
#include "content/error_text.h"
#include "content/guarded_read.h"

namespace {

using nlohmann::json;

// Plain ranges keep the answer independent of the locale and well defined for bytes above 127,
// where char may be negative.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters must already be known to be digits and inside the text; nothing is checked here.
// In "2024-02-29T23:59:59Z", position 5 with count 2 gives 0, then 0 * 10 + 2 = 2.
int number_at(const std::string& text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Month must be 1 to 12, since it indexes the table. February has 29 days in 2024 and 2000, but 28
// in 1900, which divides by 100 and not by 400.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Parsed text such as 1.0, "1" or true does not have the unsigned integer type and is refused.
bool is_uint_equal_to_one(const json& value) { return value.is_number_unsigned() && value.get<uint64_t>() == 1; }

bool parse_checked(const json& root, const GenerationPin& pin, ArtifactReceipt* result, std::string* error) {
  if (!root.is_object()) return fail_with(error, "UI receipt root must be an object");
  // Presence is settled first because the lookups with [] below act on a const object, where a
  // missing key is not allowed.
  for (const char* name :
       {"schema", "transaction_id", "generation", "changed_domains", "artifacts", "hashes", "diagnostics"})
    if (!root.contains(name)) return fail_with(error, std::string("UI receipt is missing '") + name + "'");

  if (!is_uint_equal_to_one(root["schema"])) return fail_with(error, "UI receipt.schema must be integer 1");

  const json& transaction = root["transaction_id"];
  if (!transaction.is_string() || transaction.get_ref<const std::string&>().empty())
    return fail_with(error, "UI receipt.transaction_id must be a non-empty string");
  result->transaction_id = transaction.get<std::string>();

  const json& generation = root["generation"];
  // Zero is refused even without a pin. With a pin, the number must equal the expected generation;
  // otherwise any other unsigned value passes.
  if (!generation.is_number_unsigned() || generation.get<uint64_t>() == 0 ||
      (pin.pinned && generation.get<uint64_t>() != pin.expected_generation))
    return fail_with(error, "artifact receipt.generation does not match manifest pointer");

  const json& domains = root["changed_domains"];
  if (!domains.is_array() || domains.empty())
    return fail_with(error, "UI receipt.changed_domains must be a non-empty array");
  for (const json& domain : domains) {
    // The type test guards get_ref, which throws on a value that is not a string. The same order
    // recurs in the checks below.
    if (!domain.is_string() || !is_valid_changed_domain(domain.get_ref<const std::string&>()))
      return fail_with(error, "UI receipt contains an invalid changed domain");
    result->changed_domains.push_back(domain.get<std::string>());
  }

  // Optional and checked for its form, but not copied into the result.
  const auto created_at = root.find("created_at");
  if (created_at != root.end() &&
      (!created_at->is_string() || !is_utc_timestamp(created_at->get_ref<const std::string&>())))
    return fail_with(error, "UI receipt.created_at must be UTC YYYY-MM-DDTHH:MM:SSZ");

  const json& artifacts = root["artifacts"];
  const json& hashes = root["hashes"];
  if (!artifacts.is_array() || artifacts.empty() || artifacts.size() > kMaxReceiptArtifacts || !hashes.is_object())
    return fail_with(error, "UI receipt artifacts/hashes shape is invalid");

  const json& diagnostics = root["diagnostics"];
  if (!diagnostics.is_array()) return fail_with(error, "UI receipt.diagnostics must be an array");
  for (const json& diagnostic : diagnostics) {
    // For an element that is not an object, both iterators become end(); the condition below tests
    // for that first, so neither is dereferenced.
    const auto level = diagnostic.is_object() ? diagnostic.find("level") : diagnostic.end();
    const auto message = diagnostic.is_object() ? diagnostic.find("message") : diagnostic.end();
    if (!diagnostic.is_object() || level == diagnostic.end() || message == diagnostic.end() || !level->is_string() ||
        !message->is_string() || message->get_ref<const std::string&>().empty())
      return fail_with(error, "UI receipt contains an invalid diagnostic");
    const auto& level_text = level->get_ref<const std::string&>();
    if (level_text != "warning" && level_text != "info")
      return fail_with(error, "UI receipt diagnostic level must be warning or info");
  }

  result->artifacts.clear();
  result->artifacts.reserve(artifacts.size());
  std::unordered_set<std::string> seen;
  for (const json& artifact : artifacts) {
    if (!artifact.is_object() || !artifact.contains("path") || !artifact.contains("sha256") ||
        !artifact["path"].is_string() || !artifact["sha256"].is_string())
      return fail_with(error, "UI receipt contains a malformed artifact");
    ArtifactEntry entry;
    entry.path = artifact["path"].get<std::string>();
    entry.sha256 = artifact["sha256"].get<std::string>();
    if (!is_safe_artifact_path(entry.path) || !is_lower_sha256_hex(entry.sha256))
      return fail_with(error, "UI receipt contains an unsafe artifact path/hash");
    // insert reports false for a path already present. Refusing duplicates also makes the size of
    // seen equal to the number of artifacts, which the count comparison after the loop relies on.
    if (!seen.insert(entry.path).second) return fail_with(error, "UI receipt contains duplicate artifact paths");
    // Role and size are optional. An absent role leaves the entry's initial value, and an empty
    // string is a valid role.
    if (const auto role = artifact.find("role"); role != artifact.end()) {
      if (!role->is_string() || !is_valid_artifact_role(role->get_ref<const std::string&>()))
        return fail_with(error, "UI receipt contains an invalid artifact role");
      entry.role = role->get<std::string>();
    }
    if (const auto size = artifact.find("size"); size != artifact.end()) {
      if (!size->is_number_unsigned()) return fail_with(error, "UI receipt contains an invalid artifact size");
      // The flag tells a recorded size of 0 from a size that was not given.
      entry.has_size = true;
      entry.size = size->get<uint64_t>();
    }
    // First half of the agreement between the two members: each artifact's path must be a key in
    // hashes, with exactly the same digest text.
    const auto listed = hashes.find(entry.path);
    if (listed == hashes.end() || !listed->is_string() || listed->get_ref<const std::string&>() != entry.sha256)
      return fail_with(error, "UI receipt hashes do not match artifact entries");
    result->artifacts.push_back(std::move(entry));
  }

  // Second half: every path has been found in hashes, so equal counts rule out extra keys. Two
  // artifacts with three hashes fail here.
  if (hashes.size() != seen.size()) return fail_with(error, "UI receipt hashes keys must exactly match artifacts");
  for (const auto& [key, value] : hashes.items())
    if (!seen.count(key) || !value.is_string() || !is_lower_sha256_hex(value.get_ref<const std::string&>()))
      return fail_with(error, "UI receipt hashes keys/values are invalid");

  result->generation = generation.get<uint64_t>();
  return true;
}

}  // namespace

// Accepts real calendar dates in the one fixed layout, without fractions or offsets:
// "2024-02-29T23:59:59Z" passes, while the same text with year 2023 fails on the day.
bool is_utc_timestamp(const std::string& text) {
  if (text.size() != 20) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      case 19:
        if (c != 'Z') return false;
        break;
      default:
        if (!is_digit(c)) return false;
    }
  }
  const int year = number_at(text, 0, 4);
  const int month = number_at(text, 5, 2);
  const int day = number_at(text, 8, 2);
  // The month range must be tested before days_in_month is called; the short-circuit keeps a month
  // of 00 or 13 away from its table. Seconds stop at 59, so a leap second written as 60 is
  // refused.
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
         number_at(text, 11, 2) <= 23 && number_at(text, 14, 2) <= 59 && number_at(text, 17, 2) <= 59;
}

bool is_valid_changed_domain(const std::string& text) {
  static const std::array<std::string, 6> kFixed = {"renderer", "script",  "script-entry",
                                                    "startup-config", "native", "toolchain"};
  if (std::find(kFixed.begin(), kFixed.end(), text) != kFixed.end()) return true;
  static const std::string kService = "service:";
  // A bare "service:" is refused here, which also guarantees that name.front() below has a
  // character to read.
  if (text.rfind(kService, 0) != 0 || text.size() == kService.size()) return false;
  const std::string name = text.substr(kService.size());
  // The first character may not be a hyphen, though later ones may: "service:_log-2" passes and
  // "service:-log" fails.
  if (!is_ascii_alnum(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

bool is_valid_artifact_role(const std::string& text) {
  static const std::array<std::string, 7> kRoles = {"", "entry", "bundle", "sourcemap", "asset", "binary", "manifest"};
  return std::find(kRoles.begin(), kRoles.end(), text) != kRoles.end();
}

bool parse_ui_receipt(const std::vector<uint8_t>& bytes, const GenerationPin& pin, ArtifactReceipt* out,
                      std::string* error) {
  try {
    // The view covers the vector's bytes without copying them.
    const json root =
        parse_bounded_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ArtifactReceipt result;
    if (!parse_checked(root, pin, &result, error)) return false;
    // A null out is allowed and makes the call a pure validation.
    if (out) *out = std::move(result);
    return true;
  } catch (const json::exception& e) {
    return fail_with(error, std::string("UI receipt is malformed JSON: ") + e.what());
  } catch (...) {
    // Exceptions of other types, such as a failed allocation, also become a false result with a
    // message.
    return fail_with(error, "UI receipt validation failed with an unknown error");
  }
}
