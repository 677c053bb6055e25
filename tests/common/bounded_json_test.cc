/*
 * Checks the nesting limit placed in front of the JSON parser. json_depth_exceeded_at scans the
 * text for brackets, and parse_bounded_json turns text that is too deep into an ordinary parse
 * failure, either thrown or returned as a discarded value. Text within the limit meets the
 * parser's own rules.
 */
#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/deep_json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::kDepthCases;
using testing_support::nested_arrays;

TEST(BoundedJson, DepthCountsBracketsOutsideStrings) {
  constexpr size_t npos = std::string::npos;
  // exceeded_at is the zero-based offset of the first opening bracket beyond the limit, or npos.
  // In {"a":[1,{"b":2}]} the openers sit at 0, 5 and 8, so limit 2 gives 8 and limit 3 gives npos.
  const struct {
    std::string text;
    size_t limit;
    size_t exceeded_at;
  } cases[] = {
      {"", 0, npos},
      {"1", 0, npos},
      {"[]", 0, 0},
      {"[]", 1, npos},
      {"[{}]", 1, 1},
      {"{\"a\":[1,{\"b\":2}]}", 3, npos},
      {"{\"a\":[1,{\"b\":2}]}", 2, 8},
      {"[[],[],[]]", 2, npos},                 // siblings do not add up
      {"[\"[[[{{{\"]", 1, npos},               // brackets inside a string
      {"[\"\\\"[[\",[]]", 1, 8},              // an escaped quote does not end the string
      {"[\"\\\\\",[]]", 1, 6},                 // an escaped backslash does not escape the quote
      {"]]]][", 1, npos},                      // stray closers never go below zero
      {"]]]][[", 1, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_depth_exceeded_at(c.text, c.limit), c.exceeded_at) << c.text << " limit " << c.limit;
}

TEST(BoundedJson, ParsesWithinTheBoundAndRefusesBeyondIt) {
  for (const auto& c : kDepthCases) {
    SCOPED_TRACE(c.depth);
    const std::string arrays = nested_arrays(c.depth);
    const std::string objects = [&] {
      std::string text;
      // Adds depth - 1 outer objects around the final {}, for depth levels in total. The depth
      // must be at least 1, because depth - 1 is unsigned.
      for (size_t i = 1; i < c.depth; ++i) text += "{\"k\":";
      return text + "{}" + std::string(c.depth - 1, '}');
    }();
    EXPECT_EQ(json_depth_within(arrays), c.accepted);
    EXPECT_EQ(json_depth_within(objects), c.accepted);
    EXPECT_EQ(parse_bounded_json(arrays, false).is_discarded(), !c.accepted);
    EXPECT_EQ(parse_bounded_json<ordered_json>(objects, false).is_discarded(), !c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parse_bounded_json(arrays).dump(), arrays);
    } else {
      try {
        parse_bounded_json(arrays);
        ADD_FAILURE() << "no parse error";
      } catch (const json::parse_error& e) {
        // Parse errors count bytes from one. The text opens with nothing but brackets, so the
        // first one too many is at offset kMaxJsonDepth, which is byte kMaxJsonDepth + 1.
        EXPECT_EQ(e.byte, kMaxJsonDepth + 1);
        EXPECT_NE(std::string(e.what()).find("JSON nests deeper than 1000 levels"), std::string::npos) << e.what();
      }
    }
  }
}

// These texts are shallow, so the refusal comes from the grammar: an unclosed object, a trailing
// comma, a comment.
TEST(BoundedJson, OtherParseFailuresAreTheParsers) {
  EXPECT_THROW(parse_bounded_json("{"), json::parse_error);
  EXPECT_TRUE(parse_bounded_json("[1,]", false).is_discarded());
  EXPECT_TRUE(parse_bounded_json("/* c */ 1", false).is_discarded());
}

}  // namespace
