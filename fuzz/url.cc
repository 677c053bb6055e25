// URL and URLSearchParams: the input parsed alone and against one of a few bases (chosen
// by the first byte), the record written back out, and the text read as a query string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_input.h"
#include "nodecompat/data/url_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kBases[] = {"http://user:pw@example.com:8080/a/b?q#f", "file:///C:/dir/x",
                                                "non-special:/p/q", "https://[::1]/", "blob:https://a.b/c"};
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  const std::string_view text = input.rest_text();
  std::optional<std::string_view> base;
  if (selector < std::size(kBases)) base = kBases[selector];

  if (const auto url = NodeCompat::parse_url(text, base)) {
    const std::string serialized = NodeCompat::serialize_url(*url);
    NodeCompat::url_origin(*url);
    NodeCompat::url_host(*url);
    // What this parser writes out, it must read back.
    if (!NodeCompat::parse_url(serialized)) __builtin_trap();
  }
  NodeCompat::normalize_url_pathname(text);
  NodeCompat::normalize_url_search(text);
  NodeCompat::serialize_query_pairs(NodeCompat::parse_query_pairs(text));
  NodeCompat::form_decode(text);
  return 0;
}
