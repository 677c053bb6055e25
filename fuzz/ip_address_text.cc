// IP address texts, "host:port" texts and BlockList rule texts (what a stored list hands
// to fromJSON): each parsed, its canonical form read back, and rules matched against the
// parsed address. The first byte picks the family the address text is read under.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_input.h"
#include "nodecompat/net/block_list_rule.h"
#include "nodecompat/net/socket_address.h"

using namespace NodeCompat::Qjs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int32_t kFamilies[] = {0, 4, 6, 7};
  plim_fuzz::FuzzInput input(data, size);
  const int32_t family = kFamilies[input.take_byte() % std::size(kFamilies)];
  const std::string_view text = input.rest_text();

  const auto address = parse_ip_address(text, family);
  // The canonical text names the same address.
  if (address) {
    const auto again = parse_ip_address(address->text, address->family);
    if (!again || again->bytes != address->bytes || again->text != address->text) __builtin_trap();
  }
  if (const auto socket = parse_socket_address_text(text)) {
    if (!parse_ip_address(socket->address.text, socket->address.family)) __builtin_trap();
  }
  const auto rule = parse_block_list_rule(text);
  if (const auto* parsed = std::get_if<BlockListRule>(&rule)) {
    // What a list writes out it must read back as the same rule.
    const std::string formatted = format_block_list_rule(*parsed);
    const auto reread = parse_block_list_rule(formatted);
    const auto* same = std::get_if<BlockListRule>(&reread);
    if (!same || format_block_list_rule(*same) != formatted) __builtin_trap();
    if (address) rule_matches(*parsed, *address);
    if (!rule_matches(*parsed, parsed->first)) __builtin_trap();
  }
  return 0;
}
