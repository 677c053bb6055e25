/*
 * Exercises the text protocol between a page and the native bridge with no browser and no host.
 * Inbound, a JSON envelope is checked against the receiver's instance and generation and comes out
 * accepted, ignored or failed with a code. Outbound, results and events are wrapped into
 * envelopes, where a bad result becomes an error response and a bad event becomes an empty string.
 * Most inbound cases start from one valid envelope and change a single member, so the failure seen
 * can come only from that change. Depth and lone-surrogate cases push the same text through both
 * directions, and the last tests cover type names and the script prelude.
 */
#include "webview/bridge/bridge_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/deep_json.h"

namespace {

using namespace core::webview::bridge;
using core::bridge::InvokeResult;
using nlohmann::json;

// Must stay in step with base_envelope(), which carries the same instance and generation. Tests
// step the generation by one to either side: 4 is older than the receiver, 6 is ahead of it.
const ProtocolContext kReceiver{"app", 5};

// A valid invoke for kReceiver. The payload is present but null, which is allowed; leaving the
// member out is a failure. The library's default object keeps its keys sorted and dump() writes no
// spaces, and later tests rely on that when they search this text for "payload":null.
json base_envelope() {
  return json{{"v", 1}, {"instance", "app"}, {"generation", 5}, {"id", "1"},
              {"type", "invoke"}, {"name", "echo"}, {"payload", nullptr}};
}

// Sets one member, replacing its value if the key is already there, so the result differs from the
// valid envelope in that member alone.
std::string with(const char* key, json value) {
  json e = base_envelope();
  e[key] = std::move(value);
  return e.dump();
}

std::string without(const char* key) {
  json e = base_envelope();
  e.erase(key);
  return e.dump();
}

// A JSON string literal of plain letters, made without the JSON library (large texts).
std::string quoted(const std::string& letters) { return "\"" + letters + "\""; }

// Reported when each member has an acceptable type but the combination does not fit the message:
// an invoke needs a non-empty id and name, an event a null id and a non-empty name.
constexpr const char* kShape = "id/name/payload shape is invalid for message type";
// Reported before there is a header, when a single member has the wrong JSON type or an impossible
// value, such as an empty instance or a negative generation.
constexpr const char* kBadType = "bridge envelope field has an invalid type or range";

TEST(EnvelopeCheck, EveryFailureWithItsCodeAndMessage) {
  // A valid event differs from a valid invoke in its type and its null id. The two broken events
  // below each change one member of it.
  const std::string event_base = [] {
    json e = base_envelope();
    e["type"] = "event";
    e["id"] = nullptr;
    return e.dump();
  }();
  json event_with_id = json::parse(event_base);
  event_with_id["id"] = "3";
  json event_no_name = json::parse(event_base);
  event_no_name["name"] = "";

  // Some texts have more than one fault and so pin the order of the checks. The oversize text is
  // only spaces, which is not JSON either, yet the size is reported; the truncated text is also
  // unfinished JSON, yet the encoding is reported. The version must be written as an integer: 1.0
  // fails as a wrong type, while 2 and UINT64_MAX pass that step and fail as unsupported versions.
  const struct {
    const char* label;
    std::string text;
    const char* code;
    std::string message;
    bool header;  // failures after the header was read carry it
  } cases[] = {
      {"oversize", std::string(kMaxEnvelopeBytes + 1, ' '), "frame_too_large", "bridge envelope exceeds 8 MiB", false},
      {"lone continuation", "\"\x80\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"overlong slash", "\"\xC0\xAF\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"overlong 3-byte", "\"\xE0\x80\xAF\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"overlong 4-byte", "\"\xF0\x80\x80\xAF\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"surrogate", "\"\xED\xA0\x80\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"five-byte lead", "\"\xF8\x88\x80\x80\x80\"", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"truncated at end", "{\"a\":\"\xE2\x82", "invalid_utf8", "bridge envelope is not valid UTF-8", false},
      {"not JSON", "{", "malformed_frame", "bridge envelope is not valid JSON", false},
      {"trailing text", base_envelope().dump() + " x", "malformed_frame", "bridge envelope is not valid JSON", false},
      {"comment", "/* c */" + base_envelope().dump(), "malformed_frame", "bridge envelope is not valid JSON", false},
      {"array", "[1]", "malformed_frame", "bridge envelope top-level value must be an object", false},
      {"v fraction", with("v", 1.0), "envelope_missing_field", kBadType, false},
      {"v boolean", with("v", true), "envelope_missing_field", kBadType, false},
      {"v text", with("v", "1"), "envelope_missing_field", kBadType, false},
      {"empty instance", with("instance", ""), "envelope_missing_field", kBadType, false},
      {"numeric instance", with("instance", 1), "envelope_missing_field", kBadType, false},
      {"negative generation", with("generation", -1), "envelope_missing_field", kBadType, false},
      {"fractional generation", with("generation", 1.5), "envelope_missing_field", kBadType, false},
      {"numeric id", with("id", 5), "envelope_missing_field", kBadType, false},
      {"numeric type", with("type", 0), "envelope_missing_field", kBadType, false},
      {"object name", with("name", json::object()), "envelope_missing_field", kBadType, false},
      {"version 2", with("v", 2), "unsupported_version", "bridge protocol version must be 1", true},
      {"huge version", with("v", UINT64_MAX), "unsupported_version", "bridge protocol version must be 1", true},
      {"response type", with("type", "response"), "unknown_type",
       "message type is not allowed on this bridge direction", true},
      {"status type", with("type", "status"), "unknown_type", "message type is not allowed on this bridge direction",
       true},
      {"unknown type", with("type", "ping"), "unknown_type", "message type is not allowed on this bridge direction",
       true},
      {"other instance", with("instance", "other"), "instance_mismatch",
       "bridge envelope instance does not match receiver", true},
      {"future generation", with("generation", 6), "generation_future",
       "bridge envelope generation is ahead of receiver", true},
      {"invoke id null", with("id", nullptr), "envelope_missing_field", kShape, true},
      {"invoke id empty", with("id", ""), "envelope_missing_field", kShape, true},
      {"invoke name empty", with("name", ""), "envelope_missing_field", kShape, true},
      {"invoke name null", with("name", nullptr), "envelope_missing_field", kShape, true},
      {"event with id", event_with_id.dump(), "envelope_missing_field", kShape, true},
      {"event without name", event_no_name.dump(), "envelope_missing_field", kShape, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const EnvelopeCheck check = check_inbound_envelope(c.text, kReceiver);
    EXPECT_EQ(check.outcome, EnvelopeCheck::Outcome::failed);
    // A failed check is fatal in each of these cases, whether or not a header could be read.
    EXPECT_TRUE(check.fatal);
    EXPECT_EQ(check.code, c.code);
    EXPECT_EQ(check.message, c.message);
    EXPECT_EQ(check.header.has_value(), c.header);
  }
  // Keys are listed in protocol order, the order in which absent members are looked for. The
  // payload is among them, so a sender with nothing to say must still write null.
  for (const char* key : {"v", "instance", "generation", "id", "type", "name", "payload"}) {
    const EnvelopeCheck check = check_inbound_envelope(without(key), kReceiver);
    EXPECT_EQ(check.code, "envelope_missing_field");
    EXPECT_EQ(check.message, std::string("bridge envelope is missing field ") + key);
  }
  // The first missing member in protocol order is named.
  json two_missing = base_envelope();
  two_missing.erase("name");
  two_missing.erase("generation");
  EXPECT_EQ(check_inbound_envelope(two_missing.dump(), kReceiver).message,
            "bridge envelope is missing field generation");
  // No receiver instance matches nothing.
  EXPECT_EQ(check_inbound_envelope(base_envelope().dump(), {"", 5}).code, "instance_mismatch");
}

TEST(EnvelopeCheck, AcceptedAndIgnoredEnvelopes) {
  // Multi-byte text, an older invoke, unknown members and a payload written back compactly.
  json older = base_envelope();
  older["generation"] = 4;
  older["id"] = "r\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80";
  older["payload"] = json::parse(R"({"b": [1, 2.5, "x"], "a": null})");
  older["extra"] = true;
  // Indented on purpose: the payload text in the header must come from writing the parsed value
  // again, not from copying the page's bytes. The spaces vanish, and "a" comes before "b" although
  // the source had them the other way round.
  const EnvelopeCheck invoke = check_inbound_envelope(older.dump(2), kReceiver);
  ASSERT_EQ(invoke.outcome, EnvelopeCheck::Outcome::accepted) << invoke.message;
  EXPECT_TRUE(invoke.header->version_is_1);
  EXPECT_EQ(invoke.header->type, static_cast<int>(MessageType::invoke));
  // The header keeps the sender's generation, 4, not the receiver's 5.
  EXPECT_EQ(invoke.header->generation, 4u);
  EXPECT_EQ(*invoke.header->id, "r\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80");
  EXPECT_EQ(invoke.header->payload, R"({"a":null,"b":[1,2.5,"x"]})");

  json event = base_envelope();
  event["type"] = "event";
  event["id"] = nullptr;
  EXPECT_EQ(check_inbound_envelope(event.dump(), kReceiver).outcome, EnvelopeCheck::Outcome::accepted);
  // An event of an older generation is ignored, whatever its shape.
  event["generation"] = 4;
  // At generation 5 an event with an id fails on its shape, so the outcome below shows that
  // staleness is decided before the shape is looked at.
  event["id"] = "stale";
  EXPECT_EQ(check_inbound_envelope(event.dump(), kReceiver).outcome, EnvelopeCheck::Outcome::ignored);
}

TEST(ResponseEnvelope, PayloadsAndSizeRules) {
  const ProtocolContext ctx{"app", 5};
  // The result text is parsed and embedded as a value, not as a quoted string, which is why the
  // space in {"x": 1} is gone from the envelope.
  EXPECT_EQ(build_response_envelope(ctx, "7", "n", InvokeResult::success(R"({"x": 1})"), true),
            R"({"generation":5,"id":"7","instance":"app","name":"n","payload":{"ok":true,"result":{"x":1}},)"
            R"("type":"response","v":1})");

  // 5 MiB lies between the two limits: over the budget for an answer to a pending invoke, but
  // under the 8 MiB envelope limit. The 9 MiB result below passes both and must report the
  // envelope limit.
  const std::string big(5u << 20, 'a');
  const struct {
    const char* label;
    InvokeResult result;
    bool answers_pending;
    json payload;
  } cases[] = {
      {"empty result", InvokeResult::success(""), true, {{"ok", true}, {"result", nullptr}}},
      {"result not JSON", InvokeResult::success("{x"), true,
       {{"ok", false}, {"error", {{"code", "malformed_frame"}, {"message", "adapter result is not valid JSON"}}}}},
      {"empty code", InvokeResult::failure("", "m"), true,
       {{"ok", false}, {"error", {{"code", "runtime_unavailable"}, {"message", "m"}}}}},
      {"message not UTF-8", InvokeResult::failure("x", "bad \xFF"), true,
       {{"ok", false}, {"error", {{"code", "malformed_frame"}, {"message", "response serialization failed"}}}}},
      {"over the response budget", InvokeResult::success(quoted(big)), true,
       {{"ok", false}, {"error", {{"code", "backpressure"}, {"message", "response exceeds bridge queue budget"}}}}},
      {"over the envelope limit", InvokeResult::success(quoted(std::string(9u << 20, 'a'))), true,
       {{"ok", false},
        {"error", {{"code", "frame_too_large"}, {"message", "adapter response exceeds bridge envelope limit"}}}}},
  };
  // Whatever is wrong with the result, the builder still returns a parseable response, so the
  // caller that waits for id "7" gets an answer. The adapter's own code can be replaced: the
  // message with a stray 0xFF byte cannot be written as JSON, so its code "x" gives way to
  // malformed_frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json envelope = json::parse(build_response_envelope(ctx, "7", "n", c.result, c.answers_pending));
    EXPECT_EQ(envelope["payload"], c.payload);
    EXPECT_EQ(envelope["type"], "response");
  }
  // Only an answer to a pending invoke is held to the response budget.
  EXPECT_GT(build_response_envelope(ctx, "7", "n", InvokeResult::success(quoted(big)), false).size(), big.size());
}

TEST(EventEnvelope, TypesAndRefusals) {
  const ProtocolContext ctx{"app", 5};
  EXPECT_EQ(build_event_envelope(ctx, "app:ready", R"({"b":1, "a":2})"),
            R"({"generation":5,"id":null,"instance":"app","name":"app:ready","payload":{"a":2,"b":1},)"
            R"("type":"event","v":1})");
  // These names alone decide the type: the caller passes no flag, and "app:ready" above stays an
  // event although it ends like "script:ready".
  for (const char* status : {"script:preparing", "script:ready", "script:reloaded", "script:unavailable",
                             "script:recovering", "script:failed"})
    EXPECT_EQ(json::parse(build_event_envelope(ctx, status, ""))["type"], "status") << status;
  EXPECT_EQ(json::parse(build_event_envelope(ctx, "x", ""))["payload"], nullptr);
  // An event has no caller to receive an error, so a refusal is an empty string. Bad JSON, an
  // envelope over the limit and a name that is not UTF-8 all end this way, while an empty payload
  // text is valid and means null.
  EXPECT_EQ(build_event_envelope(ctx, "x", "{oops"), "");
  EXPECT_EQ(build_event_envelope(ctx, "x", quoted(std::string(9u << 20, 'a'))), "");
  EXPECT_EQ(build_event_envelope(ctx, "bad \xFF", "1"), "");
}

// Nesting is counted over the whole page text (the envelope is its first level) and over
// the result and event texts of the script; beyond the bound nothing is parsed, so nothing
// walks it. A refused page text carries no header, so the page gets no answer.
TEST(DeepJson, RefusedInEitherDirection) {
  const ProtocolContext ctx{"app", 5};
  for (const auto& c : testing_support::kDepthCases) {
    SCOPED_TRACE(c.depth);
    // One level less than the case's depth, because the envelope object around it counts as the
    // first. For a depth of 1000 that is 999 arrays plus the envelope, which is still within the
    // bound.
    const std::string inner = testing_support::nested_arrays(c.depth - 1);
    std::string page = base_envelope().dump();
    // 14 is the length of "payload":null with its quotes. Splicing text leaves the rest of the
    // envelope as it was.
    page.replace(page.find("\"payload\":null"), 14, "\"payload\":" + inner);
    const EnvelopeCheck check = check_inbound_envelope(page, kReceiver);
    if (c.accepted) {
      ASSERT_EQ(check.outcome, EnvelopeCheck::Outcome::accepted) << check.message;
      EXPECT_EQ(check.header->payload, inner);
    } else {
      EXPECT_EQ(check.outcome, EnvelopeCheck::Outcome::failed);
      EXPECT_EQ(check.code, "malformed_frame");
      EXPECT_EQ(check.message, "bridge envelope nests deeper than 1000 levels");
      EXPECT_FALSE(check.header);
      EXPECT_TRUE(check.fatal);
    }

    // Result and event texts are measured on their own, before they are wrapped, so here the full
    // depth is used.
    const std::string result = testing_support::nested_arrays(c.depth);
    const json response = json::parse(build_response_envelope(ctx, "7", "n", InvokeResult::success(result), true));
    if (c.accepted)
      EXPECT_EQ(response["payload"]["result"].dump(), result);
    else
      EXPECT_EQ(response["payload"]["error"]["message"], "adapter result is not valid JSON");
    const std::string event = build_event_envelope(ctx, "deep", result);
    EXPECT_EQ(event.empty(), !c.accepted);
  }
}

// A script string cut through an emoji holds a lone surrogate, which JSON.stringify writes
// as an escape: in a page's envelope (its payload or name), an event's payload or an
// invoke's result, each such escape reads as U+FFFD, and the message goes through.
TEST(LoneSurrogates, ReadAsReplacementCharactersInEitherDirection) {
  const ProtocolContext ctx{"app", 5};
  const struct {
    const char* json_text;
    const char* text;
  } cases[] = {
      {R"("a\ud83d")", "a\uFFFD"},
      {R"("\uD83Db")", "\uFFFDb"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then letters
      {R"("\"\ud83d")", "\"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    std::string page = base_envelope().dump();
    // The escapes are spliced in as text because a string held by the JSON library is UTF-8 and
    // would not be written back as a lone surrogate escape.
    page.replace(page.find("\"payload\":null"), 14, std::string("\"payload\":[") + c.json_text + "]");
    page.replace(page.find("\"echo\""), 6, c.json_text);
    const EnvelopeCheck check = check_inbound_envelope(page, kReceiver);
    ASSERT_EQ(check.outcome, EnvelopeCheck::Outcome::accepted) << check.message;
    EXPECT_EQ(json::parse(check.header->payload), json::array({c.text}));
    EXPECT_EQ(*check.header->name, c.text);

    EXPECT_EQ(json::parse(build_event_envelope(ctx, "e", c.json_text))["payload"], c.text);
    const json response = json::parse(build_response_envelope(ctx, "7", "n", InvokeResult::success(c.json_text), true));
    EXPECT_EQ(response["payload"]["result"], c.text);
  }
}

TEST(MessageType, Names) {
  EXPECT_STREQ(message_type_name(0), "invoke");
  EXPECT_STREQ(message_type_name(1), "response");
  EXPECT_STREQ(message_type_name(2), "event");
  EXPECT_STREQ(message_type_name(3), "status");
  // Numbers outside 0 to 3, on either side, get a name too, so a caller can print the result
  // without checking the range first.
  EXPECT_STREQ(message_type_name(4), "unknown");
  EXPECT_STREQ(message_type_name(-1), "unknown");
}

TEST(BridgePrelude, SplicesNamesAsLiterals) {
  // The instance holds a double quote and U+2028 (bytes E2 80 A8). Both must arrive escaped: a
  // bare quote would end the script literal, and older script engines take U+2028 for a line break
  // inside it. The last argument is the first name in lower case.
  const std::string prelude = make_bridge_prelude("Plim", "a\"b</script>\xE2\x80\xA8", 42);
  ASSERT_FALSE(prelude.empty());
  EXPECT_NE(prelude.find("(\"Plim\", \"a\\\"b</script>\\u2028\", 42, \"plim\");"), std::string::npos)
      << prelude.substr(prelude.size() - 120);
  // An empty name falls back to "Engine", and the lower-case form follows from that fallback.
  const std::string fallback = make_bridge_prelude("", "i", 0);
  EXPECT_NE(fallback.find("(\"Engine\", \"i\", 0, \"engine\");"), std::string::npos);
}

}  // namespace
