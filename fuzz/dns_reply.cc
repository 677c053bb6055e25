// The resolver's reply parser as a UDP read reaches it: the first byte picks the question
// (name and record type), the rest is the datagram. The question's id is taken from the
// datagram, so that the parser gets past the header as a real reply would.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "evlib/hdns_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kNames[] = {"answer.test", "many.test.", "a.b.c.example.org", "x"};
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  const auto msg = input.rest();
  hdns_detail::Question question;
  question.name = kNames[selector % std::size(kNames)];
  question.type = (selector & 0x80) ? 28 : 1;
  question.msg_id = msg.size() >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 0;
  // A query may already hold answers from its other record type.
  std::vector<sockaddr_u> addrs((selector >> 2) & 0x0f);
  uint32_t min_ttl = 86400;
  const auto result = hdns_detail::parse_reply(question, msg.data(), msg.size(), &addrs, &min_ttl);
  if (addrs.size() > 16 || (result != hdns_detail::Reply::Taken && min_ttl != 86400)) __builtin_trap();
  return 0;
}
