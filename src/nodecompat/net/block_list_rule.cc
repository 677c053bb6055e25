/*
 * Converts block list rules to text and back and tests addresses against them. Formatting and
 * parsing share the tag constants, so a new kind of rule needs its tag and a branch in both
 * directions. Parsing consumes the text from the left, kind tag, then family tag, then body, and
 * fills a rule only with values it has checked. Matching relies on those checks: it brings both
 * sides to the rule's family and compares raw bytes, using the prefix as an index without testing
 * its range again.
 */
#include "nodecompat/net/block_list_rule.h"

#include <cstring>
#include <optional>

namespace NodeCompat::Qjs {

namespace {

constexpr std::string_view kAddressTag = "Address: ";
constexpr std::string_view kRangeTag = "Range: ";
constexpr std::string_view kSubnetTag = "Subnet: ";

// Takes digits only: an empty text, a sign or a space gives nullopt, while leading zeros pass, so
// "024" is 24.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit 5 still fits,
    // as it gives exactly UINT64_MAX, but a digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string format_block_list_rule(const BlockListRule& rule) {
  const std::string tag = rule.family == 4 ? "IPv4 " : "IPv6 ";
  switch (rule.kind) {
    case BlockListRuleKind::Address: return std::string(kAddressTag) + tag + rule.first.text;
    case BlockListRuleKind::Range: return std::string(kRangeTag) + tag + rule.first.text + "-" + rule.second.text;
    case BlockListRuleKind::Subnet:
      return std::string(kSubnetTag) + tag + rule.first.text + "/" + std::to_string(rule.prefix);
  }
  return {};
}

std::variant<BlockListRule, BlockListRuleFailure> parse_block_list_rule(std::string_view text) {
  using enum BlockListRuleFailure;
  BlockListRule rule;
  if (text.size() < kRangeTag.size()) return NotARule;
  if (text.starts_with(kAddressTag)) {
    rule.kind = BlockListRuleKind::Address;
    text.remove_prefix(kAddressTag.size());
  } else if (text.starts_with(kRangeTag)) {
    rule.kind = BlockListRuleKind::Range;
    text.remove_prefix(kRangeTag.size());
  } else if (text.starts_with(kSubnetTag)) {
    rule.kind = BlockListRuleKind::Subnet;
    text.remove_prefix(kSubnetTag.size());
  } else {
    return NotARule;
  }
  if (text.starts_with("IPv4 ")) {
    rule.family = 4;
  } else if (text.starts_with("IPv6 ")) {
    rule.family = 6;
  } else {
    return NotARule;
  }
  // Both family tags are five characters long, space included.
  const std::string_view body = text.substr(5);

  auto address = [&rule](std::string_view part) { return parse_ip_address(part, rule.family); };
  switch (rule.kind) {
    case BlockListRuleKind::Address: {
      auto parsed = address(body);
      if (!parsed) return AddressRejected;
      rule.first = std::move(*parsed);
      return rule;
    }
    case BlockListRuleKind::Range: {
      const size_t dash = body.find('-');
      // Exactly one dash must separate the ends; none or a second one makes the text NotARule
      // before either address is parsed.
      if (dash == std::string_view::npos || body.find('-', dash + 1) != std::string_view::npos) return NotARule;
      auto start = address(body.substr(0, dash));
      auto end = address(body.substr(dash + 1));
      if (!start || !end) return AddressRejected;
      // Equal ends pass and give a range of one address.
      if (compare_ip_bytes(*start, *end) > 0) return StartAfterEnd;
      rule.first = std::move(*start);
      rule.second = std::move(*end);
      return rule;
    }
    case BlockListRuleKind::Subnet: {
      const size_t slash = body.rfind('/');
      if (slash == std::string_view::npos) return NotARule;
      auto network = address(body.substr(0, slash));
      if (!network) return AddressRejected;
      const std::optional<uint64_t> prefix = parse_decimal_u64(body.substr(slash + 1));
      if (!prefix) return NotARule;
      // Compared in 64 bits before the cast to int32_t, so a huge number cannot wrap into a valid
      // prefix.
      if (*prefix > static_cast<uint64_t>(max_prefix(rule.family))) return PrefixTooLarge;
      rule.first = std::move(*network);
      rule.prefix = static_cast<int32_t>(*prefix);
      return rule;
    }
  }
  return NotARule;
}

bool rule_matches(const BlockListRule& rule, const IpAddress& address) {
  std::array<uint8_t, 16> probe;
  std::array<uint8_t, 16> first;
  // An address that cannot be expressed in the rule's family is simply not covered.
  if (!to_family_bytes(address, rule.family, probe) || !to_family_bytes(rule.first, rule.family, first)) return false;
  const size_t length = rule.family == 4 ? 4 : 16;
  switch (rule.kind) {
    case BlockListRuleKind::Address: return std::memcmp(probe.data(), first.data(), length) == 0;
    case BlockListRuleKind::Subnet: {
      const auto whole = static_cast<size_t>(rule.prefix / 8);
      if (std::memcmp(probe.data(), first.data(), whole) != 0) return false;
      const int bits = rule.prefix % 8;
      // Returning here also keeps the read below in bounds: prefix 128 gives whole = 16, one past
      // the last byte. Prefix 0 compares no bytes and matches.
      if (bits == 0) return true;
      const auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
      return (probe[whole] & mask) == (first[whole] & mask);
    }
    case BlockListRuleKind::Range: {
      std::array<uint8_t, 16> last;
      if (!to_family_bytes(rule.second, rule.family, last)) return false;
      // memcmp orders by the first differing unsigned byte, and both ends belong to the range.
      return std::memcmp(first.data(), probe.data(), length) <= 0 &&
             std::memcmp(probe.data(), last.data(), length) <= 0;
    }
  }
  return false;
}

}  // namespace NodeCompat::Qjs
