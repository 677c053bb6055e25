#pragma once

// One rule of a BlockList, its text form ("Address: IPv4 10.0.0.1", "Range: IPv4
// 10.0.0.1-10.0.0.9", "Subnet: IPv6 2001:db8::/32") and address matching. No engine here.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "nodecompat/net/ip_address.h"

namespace NodeCompat::Qjs {

enum class BlockListRuleKind : int32_t { Address = 0, Range = 1, Subnet = 2 };

struct BlockListRule {
  BlockListRuleKind kind = BlockListRuleKind::Address;
  int32_t family = 0;  // always first's family
  IpAddress first;     // the address, the range's start or the network
  IpAddress second;    // the range's end; empty for the other kinds
  int32_t prefix = 0;  // the subnet's prefix length; 0 for the other kinds
};

// Why a rule text did not parse.
enum class BlockListRuleFailure : int32_t {
  NotARule = 1,
  AddressRejected = 2,
  StartAfterEnd = 3,
  PrefixTooLarge = 4,
};

std::string format_block_list_rule(const BlockListRule& rule);
std::variant<BlockListRule, BlockListRuleFailure> parse_block_list_rule(std::string_view text);

// Whether the rule covers `address`. An IPv4 rule sees IPv4-mapped IPv6 addresses as
// IPv4; an IPv6 rule sees IPv4 addresses in their mapped form.
bool rule_matches(const BlockListRule& rule, const IpAddress& address);

}  // namespace NodeCompat::Qjs
