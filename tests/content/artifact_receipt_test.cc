/*
 * Checks parse_ui_receipt, which turns the bytes of a JSON receipt into an ArtifactReceipt or
 * gives one error message. Nearly every test starts from valid_receipt(), changes one thing,
 * writes the result back to text and compares the message, where "" stands for success. Malformed,
 * very deep and very large receipts are written as text, because they cannot be made, or are slow
 * to make, through the JSON library. No artifact files exist here: paths and digests are judged by
 * form and by agreement within the receipt.
 */
#include "content/artifact_receipt.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Well-formed digests, 64 lowercase hex digits, that differ from each other so that swapped
// entries would show; they belong to no real content.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Two rules must hold for this to stay valid: "hashes" repeats the path and digest of each
// artifact, and the generation is the 3 that parse_error pins by default. The second artifact has
// no role and no size, which shows that both are optional.
json valid_receipt() {
  return json::parse(R"({
    "schema": 1, "transaction_id": "t-1", "generation": 3, "changed_domains": ["script", "service:x_1-y"],
    "created_at": "2024-02-29T23:59:59Z",
    "artifacts": [{"path": "main.js", "sha256": ")" + kA + R"(", "role": "entry", "size": 5},
                  {"path": "lib/a.js", "sha256": ")" + kB + R"("}],
    "hashes": {"main.js": ")" + kA + R"(", "lib/a.js": ")" + kB + R"("},
    "diagnostics": [{"level": "info", "message": "m"}], "unknown_member": {"x": 1}})");
}

// Returns "" on success and the message otherwise, so a test needs a single comparison. The record
// goes to a local one unless the caller passes `out`.
std::string parse_error(const std::string& text, GenerationPin pin = {3, true}, ArtifactReceipt* out = nullptr) {
  ArtifactReceipt receipt;
  std::string error;
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  return parse_ui_receipt(bytes, pin, out ? out : &receipt, &error) ? "" : error;
}

// The change is made on the parsed object and then dumped, so the text that reaches the parser is
// well-formed JSON and the message comes from a receipt rule.
std::string mutated_error(const std::function<void(json&)>& change) {
  json receipt = valid_receipt();
  change(receipt);
  return parse_error(receipt.dump());
}

TEST(Receipt, ValidReceiptFillsTheRecord) {
  ArtifactReceipt receipt;
  ASSERT_EQ(parse_error(valid_receipt().dump(), {3, true}, &receipt), "");
  EXPECT_EQ(receipt.transaction_id, "t-1");
  EXPECT_EQ(receipt.generation, 3u);
  EXPECT_EQ(receipt.changed_domains, (std::vector<std::string>{"script", "service:x_1-y"}));
  ASSERT_EQ(receipt.artifacts.size(), 2u);
  EXPECT_EQ(receipt.artifacts[0].path, "main.js");
  EXPECT_EQ(receipt.artifacts[0].role, "entry");
  EXPECT_TRUE(receipt.artifacts[0].has_size);
  EXPECT_EQ(receipt.artifacts[0].size, 5u);
  // A missing role reads as "", but a missing size needs has_size, since 0 could be a real size.
  EXPECT_EQ(receipt.artifacts[1].role, "");
  EXPECT_FALSE(receipt.artifacts[1].has_size);
  EXPECT_EQ(parse_error(valid_receipt().dump(), {}), "");  // unpinned
}

TEST(Receipt, RulesInTheirOrder) {
  using Change = std::function<void(json&)>;
  // Where a row breaks two rules, the expected message shows which is checked first. With
  // "diagnostics" and "generation" both gone, 'generation' is named, so members are looked up in a
  // fixed order and not alphabetically. Renaming the second artifact to main.js also breaks the
  // match with "hashes", yet the duplicate is reported. A wrong or missing digest in "hashes"
  // gives "do not match", an additional key gives "keys must exactly match". In the diagnostics
  // rows the three braces make an array holding one object.
  const std::pair<Change, std::string> rows[] = {
      {[](json& r) { r = json::array(); }, "UI receipt root must be an object"},
      {[](json& r) { r.erase("diagnostics"); r.erase("generation"); }, "UI receipt is missing 'generation'"},
      {[](json& r) { r["schema"] = 1.0; }, "UI receipt.schema must be integer 1"},
      {[](json& r) { r["schema"] = "1"; }, "UI receipt.schema must be integer 1"},
      {[](json& r) { r["schema"] = 2; }, "UI receipt.schema must be integer 1"},
      {[](json& r) { r["transaction_id"] = ""; }, "UI receipt.transaction_id must be a non-empty string"},
      {[](json& r) { r["generation"] = 0; }, "artifact receipt.generation does not match manifest pointer"},
      {[](json& r) { r["generation"] = 4; }, "artifact receipt.generation does not match manifest pointer"},
      {[](json& r) { r["generation"] = -3; }, "artifact receipt.generation does not match manifest pointer"},
      {[](json& r) { r["changed_domains"] = json::array(); }, "UI receipt.changed_domains must be a non-empty array"},
      {[](json& r) { r["changed_domains"] = {"service:"}; }, "UI receipt contains an invalid changed domain"},
      {[](json& r) { r["changed_domains"] = {"service:-x"}; }, "UI receipt contains an invalid changed domain"},
      {[](json& r) { r["changed_domains"] = {"Script"}; }, "UI receipt contains an invalid changed domain"},
      {[](json& r) { r["changed_domains"] = {1}; }, "UI receipt contains an invalid changed domain"},
      {[](json& r) { r["created_at"] = 20240229; }, "UI receipt.created_at must be UTC YYYY-MM-DDTHH:MM:SSZ"},
      {[](json& r) { r["artifacts"] = json::array(); }, "UI receipt artifacts/hashes shape is invalid"},
      {[](json& r) { r["hashes"] = json::array(); }, "UI receipt artifacts/hashes shape is invalid"},
      {[](json& r) { r["diagnostics"] = json::object(); }, "UI receipt.diagnostics must be an array"},
      {[](json& r) { r["diagnostics"] = {{{"level", "info"}, {"message", ""}}}; }, "UI receipt contains an invalid diagnostic"},
      {[](json& r) { r["diagnostics"] = {{{"level", "info"}}}; }, "UI receipt contains an invalid diagnostic"},
      {[](json& r) { r["diagnostics"] = {{{"level", "error"}, {"message", "m"}}}; },
       "UI receipt diagnostic level must be warning or info"},
      {[](json& r) { r["diagnostics"] = json::array(); }, ""},
      {[](json& r) { r["artifacts"][1].erase("sha256"); }, "UI receipt contains a malformed artifact"},
      {[](json& r) { r["artifacts"][1]["path"] = 7; }, "UI receipt contains a malformed artifact"},
      {[](json& r) { r["artifacts"][1]["path"] = "../a.js"; }, "UI receipt contains an unsafe artifact path/hash"},
      {[](json& r) { r["artifacts"][1]["sha256"] = std::string(64, 'B'); }, "UI receipt contains an unsafe artifact path/hash"},
      {[](json& r) { r["artifacts"][1]["path"] = "main.js"; }, "UI receipt contains duplicate artifact paths"},
      {[](json& r) { r["artifacts"][1]["role"] = "Entry"; }, "UI receipt contains an invalid artifact role"},
      {[](json& r) { r["artifacts"][1]["role"] = ""; }, ""},
      {[](json& r) { r["artifacts"][1]["size"] = -1; }, "UI receipt contains an invalid artifact size"},
      {[](json& r) { r["artifacts"][1]["size"] = 1.5; }, "UI receipt contains an invalid artifact size"},
      {[](json& r) { r["hashes"]["lib/a.js"] = std::string(64, 'B'); }, "UI receipt hashes do not match artifact entries"},
      {[](json& r) { r["hashes"].erase("lib/a.js"); }, "UI receipt hashes do not match artifact entries"},
      {[](json& r) { r["hashes"]["extra.js"] = kA; }, "UI receipt hashes keys must exactly match artifacts"},
  };
  for (const auto& [change, expected] : rows) EXPECT_EQ(mutated_error(change), expected) << expected;
}

TEST(Receipt, MalformedJson) {
  // A cut-off text, text after the end, a byte that is not UTF-8, and a comment. Just the fixed
  // prefix is compared, as the rest is the parser's own detail.
  for (const std::string& text : {std::string("{"), std::string("{} x"), std::string("{\"a\":\"\xff\"}"),
                                 std::string("/* c */ {}")})
    EXPECT_EQ(parse_error(text).rfind("UI receipt is malformed JSON: ", 0), 0u) << text;
}

TEST(Receipt, DeepJsonIsMalformed) {
  for (const auto& c : testing_support::kDepthCases) {
    // The null is a placeholder for the nested arrays, which are spliced in as text. The receipt
    // does not use this member, but the depth limit still applies to it.
    std::string text = [] {
      json receipt = valid_receipt();
      receipt["unknown_member"] = nullptr;
      return receipt.dump();
    }();
    // dump() without an indent writes no spaces, so the search matches; 21 is the length of
    // "unknown_member":null with its quotes. The receipt object is the first level, hence depth -
    // 1 arrays.
    text.replace(text.find("\"unknown_member\":null"), 21,
                 "\"unknown_member\":" + testing_support::nested_arrays(c.depth - 1));
    const std::string error = parse_error(text);
    if (c.accepted)
      EXPECT_EQ(error, "") << c.depth;
    else
      EXPECT_TRUE(error.starts_with("UI receipt is malformed JSON: ") &&
                  error.ends_with(": JSON nests deeper than 1000 levels"))
          << c.depth << ": " << error;
  }
}

TEST(Receipt, CreatedAtDates) {
  // Real calendar dates are required: 2000 is a leap year, being divisible by 400, but 1900 is
  // not. Year 0000, hour 24 and second 60 are refused, and so are lowercase 't' and 'z', a missing
  // zero and an offset in place of 'Z'.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29T00:00:00Z", true},  {"2023-02-28T23:59:59Z", true},  {"2000-02-29T12:00:00Z", true},
      {"0001-01-01T00:00:00Z", true},  {"2023-02-29T00:00:00Z", false}, {"1900-02-29T00:00:00Z", false},
      {"0000-01-01T00:00:00Z", false}, {"2024-13-01T00:00:00Z", false}, {"2024-00-01T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false}, {"2024-01-01T24:00:00Z", false}, {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false}, {"2024-01-01t00:00:00Z", false}, {"2024-01-01T00:00:00z", false},
      {"2024-01-01T00:00:00", false},  {"2024-1-01T00:00:00Z", false},  {"2024-01-01T00:00:00+00", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_utc_timestamp(text), valid) << text;
    // The same text goes through a whole receipt, so the parser and is_utc_timestamp cannot drift
    // apart.
    EXPECT_EQ(mutated_error([&](json& r) { r["created_at"] = text; }),
              valid ? "" : "UI receipt.created_at must be UTC YYYY-MM-DDTHH:MM:SSZ")
        << text;
  }
  // The member may be left out; it is checked just when present.
  EXPECT_EQ(mutated_error([](json& r) { r.erase("created_at"); }), "");
}

TEST(Receipt, ArtifactCountLimit) {
  // Written as text: building 65,537 members through the JSON library is slow in debug builds.
  for (size_t count : {kMaxReceiptArtifacts, kMaxReceiptArtifacts + 1}) {
    std::string artifacts, hashes;
    for (size_t i = 0; i < count; ++i) {
      // Each name is different, so the duplicate rule cannot fire before the limit does. The
      // digest may repeat.
      const std::string path = "\"f" + std::to_string(i) + "\"";
      const std::string sep = i ? "," : "";
      artifacts += sep + "{\"path\":" + path + ",\"sha256\":\"" + kA + "\"}";
      hashes += sep + path + ":\"" + kA + "\"";
    }
    const std::string text = R"({"schema":1,"transaction_id":"t","generation":3,"changed_domains":["script"],)"
                             R"("diagnostics":[],"artifacts":[)" + artifacts + "],\"hashes\":{" + hashes + "}}";
    // The limit is inclusive: 65,536 artifacts pass, and one more is refused with the shape
    // message.
    EXPECT_EQ(parse_error(text), count == kMaxReceiptArtifacts ? "" : "UI receipt artifacts/hashes shape is invalid");
  }
}

}  // namespace
