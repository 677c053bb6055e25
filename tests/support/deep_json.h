#pragma once

// Outside JSON nested around and far beyond the depth every reader of it keeps.

#include <cstddef>
#include <string>

#include "common/bounded_json.h"

namespace testing_support {

// `depth` nested arrays around nothing, written without the JSON library (whose writer
// recurses once per level).
inline std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct DepthCase {
  size_t depth;   // of the whole text
  bool accepted;
};

// Just under, at and just over the bound, and deep enough to end a thread that walks it
// recursively.
inline constexpr DepthCase kDepthCases[] = {
    {kMaxJsonDepth - 1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {100000, false}};

}  // namespace testing_support
