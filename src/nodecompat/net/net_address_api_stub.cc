// Placeholder until the address classes land: no address exports, no BlockList matches,
// Node's family-selection defaults.
#include "nodecompat/net/net_address_api.h"

namespace NodeCompat::Qjs {

void install_net_address_api(JSContext*, JSValueConst) {}

bool block_list_check(JSContext*, JSValueConst, const char*, size_t, int, bool&) { return false; }

bool default_auto_select_family() { return true; }

int32_t default_auto_select_family_attempt_timeout() { return 250; }

}  // namespace NodeCompat::Qjs
