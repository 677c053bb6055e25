#pragma once

// The script class BlockList: rules over IP addresses, kept in the order they were added,
// that scripts and the net module's connect and accept paths test addresses against.

#include <quickjs.h>

#include <vector>

#include "engine/value.h"
#include "nodecompat/net/block_list_rule.h"

namespace NodeCompat::Qjs {

// Registers the BlockList class with the context's runtime when needed.
void ensure_block_list_class(JSContext* ctx);
// The context's BlockList constructor, made on first use.
qjs::Value block_list_constructor(JSContext* ctx);
// The rules of a BlockList object, oldest first; null for any other value.
const std::vector<BlockListRule>* block_list_rules_of(JSValueConst value);

}  // namespace NodeCompat::Qjs
