/*
 * Checks the JSON envelopes a page sends in and builds the ones that go back to it. Inbound text
 * passes tests of size, encoding, depth, JSON form and member types before its fields are read
 * into a header, which is then held against the receiver's instance and generation. Outbound
 * envelopes share one writer that returns an empty string on failure; the builders turn that, or
 * an oversize text, into a short failure response or into nothing. No state is kept between calls.
 * The last two functions make page scripts from embedded files.
 */
#include "webview/bridge/bridge_protocol.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/utf.h"
#include "content/vfs.h"

extern "C" bool webview_vfs_linked();

namespace core::webview::bridge {

namespace {

using nlohmann::json;
using core::bridge::InvokeResult;

// Indexed by the value of MessageType, so the order here must follow that enum: "event" stands at
// 2 because MessageType::event is 2.
constexpr std::array<const char*, 4> kTypeNames = {"invoke", "response", "event", "status"};
constexpr std::array<std::string_view, 6> kStatusNames = {"script:preparing", "script:ready",   "script:reloaded",
                                                          "script:unavailable", "script:recovering", "script:failed"};
constexpr std::array<const char*, 7> kMembers = {"v", "instance", "generation", "id", "type", "name", "payload"};

EnvelopeCheck failed(std::string code, std::string message, std::optional<EnvelopeHeader> header = std::nullopt) {
  EnvelopeCheck check;
  check.outcome = EnvelopeCheck::Outcome::failed;
  check.header = std::move(header);
  check.code = std::move(code);
  check.message = std::move(message);
  check.fatal = true;
  return check;
}

// Needs an object that already holds each member, because operator[] on a const json with an
// absent key is undefined. A generation of 3 passes, while -1, 3.0 and "3" are refused; id and
// name may be null.
bool valid_types(const json& e) {
  const json& v = e["v"];
  const json& instance = e["instance"];
  const json& generation = e["generation"];
  const json& id = e["id"];
  const json& name = e["name"];
  return v.is_number_integer() && instance.is_string() && !instance.get_ref<const std::string&>().empty() &&
         (generation.is_number_unsigned() || (generation.is_number_integer() && generation.get<int64_t>() >= 0)) &&
         (id.is_null() || id.is_string()) && e["type"].is_string() && (name.is_null() || name.is_string());
}

// The position in kTypeNames is the number; -1 marks an unknown name, which the inbound check
// later refuses as unknown_type.
int type_number(const std::string& name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (name == kTypeNames[i]) return static_cast<int>(i);
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escaped_unit(std::string_view text, size_t at) {
  // An escape is six characters long, so the length test comes before any character is read;
  // callers may pass an offset past the last complete escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Script strings are UTF-16 and may hold a lone surrogate (a text cut through an emoji),
// which JSON.stringify writes as an escape such as "\ud83d". JSON text with such an escape
// has no UTF-8 form, and the parser refuses it. Each one becomes "\ufffd", the same length,
// as a lone surrogate becomes U+FFFD wherever the program writes text as UTF-8; everything
// else is left as it stands. Returns `text` itself, or the mended copy in `storage`.
std::string_view mend_lone_surrogate_escapes(std::string_view text, std::string& storage) {
  // Escapes count only inside string literals, so the scan follows the quotes and leaves a
  // backslash outside a string for the parser to refuse.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!in_string) {
      in_string = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      in_string = false;
      continue;
    }
    if (text[i] != '\\') continue;
    const long unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, a quote included, never ends the string
      continue;
    }
    // Only a high surrogate (D800 to DBFF) can open a pair, so a low one met here is alone and
    // gets mended.
    const long next = unit <= 0xDBFF ? escaped_unit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a pair
      continue;
    }
    // The copy is made at the first lone surrogate only, so `storage` must come in empty. Four
    // digits replace four digits, which keeps `i` valid when `text` is switched to the copy.
    if (storage.empty()) storage.assign(text);
    storage.replace(i + 2, 4, "fffd");
    text = storage;
    i += 5;
  }
  return text;
}

// The payload of a response; a successful result is carried as parsed JSON (empty: null).
json response_payload(const InvokeResult& result, json parsed_result) {
  // A failure without a code is reported as runtime_unavailable, so the page finds a code in each
  // error.
  if (result.ok) return json{{"ok", true}, {"result", std::move(parsed_result)}};
  const std::string code = result.code.empty() ? "runtime_unavailable" : result.code;
  return json{{"error", json{{"code", code}, {"message", result.message}}}, {"ok", false}};
}

// Writes the envelope; empty when writing fails (a text that is not UTF-8, say).
std::string write_envelope(const ProtocolContext& context, const json& id, const char* type, const json& name,
                           json payload) {
  // The default json object is a sorted map, so the keys come out in lexicographic order whatever
  // the order written here.
  json envelope{{"v", 1},   {"instance", context.instance}, {"generation", context.generation},
                {"id", id}, {"type", type},                 {"name", name},
                {"payload", std::move(payload)}};
  try {
    // dump() throws on a string that is not valid UTF-8; the empty text returned instead is what
    // the builders test for.
    return envelope.dump();
  } catch (const json::exception&) {
    return {};
  }
}

std::string write_response(const ProtocolContext& context, const std::string& id, const std::string& name,
                           const InvokeResult& result, json parsed_result = nullptr) {
  return write_envelope(context, id, "response", name, response_payload(result, std::move(parsed_result)));
}

}  // namespace

const char* message_type_name(int type) {
  // The range test comes before the cast to size_t, so -1 gives "unknown" and not a huge index.
  return type >= 0 && type < static_cast<int>(kTypeNames.size()) ? kTypeNames[static_cast<size_t>(type)] : "unknown";
}

bool is_status_name(std::string_view name) {
  return std::find(kStatusNames.begin(), kStatusNames.end(), name) != kStatusNames.end();
}

bool is_strict_utf8(std::string_view text) { return utf8_is_valid(text); }

EnvelopeCheck check_inbound_envelope(std::string_view text, const ProtocolContext& receiver) {
  // Size is tested first, which bounds the work of the scans and the parse that follow.
  if (text.size() > kMaxEnvelopeBytes) return failed("frame_too_large", "bridge envelope exceeds 8 MiB");
  if (!is_strict_utf8(text)) return failed("invalid_utf8", "bridge envelope is not valid UTF-8");
  // Refused before parsing: the payload is written back out (recursively) below.
  if (!json_depth_within(text))
    return failed("malformed_frame", "bridge envelope nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  // Declared outside the parse call because the returned view may point into it.
  std::string mended;
  // With exceptions switched off, bad JSON comes back as a discarded value, tested on the next
  // line.
  const json e = json::parse(mend_lone_surrogate_escapes(text, mended), nullptr, false);
  if (e.is_discarded()) return failed("malformed_frame", "bridge envelope is not valid JSON");
  if (!e.is_object()) return failed("malformed_frame", "bridge envelope top-level value must be an object");
  // Must run before valid_types, which reads these members unconditionally. Extra members are
  // tolerated.
  for (const char* member : kMembers)
    if (!e.contains(member))
      return failed("envelope_missing_field", std::string("bridge envelope is missing field ") + member);
  if (!valid_types(e)) return failed("envelope_missing_field", "bridge envelope field has an invalid type or range");

  EnvelopeHeader header;
  std::string type_text;
  try {
    // The parser stores 1 as unsigned and -1 as signed, so each is read as its own kind before the
    // comparison.
    header.version_is_1 = e["v"].is_number_unsigned() ? e["v"].get<uint64_t>() == 1 : e["v"].get<int64_t>() == 1;
    header.instance = e["instance"].get<std::string>();
    header.generation = e["generation"].get<uint64_t>();
    if (e["id"].is_string()) header.id = e["id"].get<std::string>();
    if (e["name"].is_string()) header.name = e["name"].get<std::string>();
    type_text = e["type"].get<std::string>();
    header.type = type_number(type_text);
    header.payload = e["payload"].dump();
  } catch (const json::exception&) {
    return failed("envelope_missing_field", "bridge envelope field conversion failed");
  }

  // Failures from here on carry the header, which lets the bridge address a failure response to
  // the id and name the page sent.
  if (!header.version_is_1) return failed("unsupported_version", "bridge protocol version must be 1", header);
  const auto type = static_cast<MessageType>(header.type);
  if (header.type < 0 || (type != MessageType::invoke && type != MessageType::event))
    return failed("unknown_type", "message type is not allowed on this bridge direction", header);
  // A receiver without an instance matches nothing, not even an envelope; two empty strings must
  // not count as equal.
  if (receiver.instance.empty() || header.instance != receiver.instance)
    return failed("instance_mismatch", "bridge envelope instance does not match receiver", header);
  // With the receiver at generation 5, an envelope of 6 fails, an event of 4 is ignored, and an
  // invoke of 4 goes on to the shape test.
  if (header.generation > receiver.generation)
    return failed("generation_future", "bridge envelope generation is ahead of receiver", header);
  if (header.generation < receiver.generation && type == MessageType::event) {
    EnvelopeCheck ignored;
    ignored.outcome = EnvelopeCheck::Outcome::ignored;
    ignored.header = std::move(header);
    return ignored;
  }
  const bool has_name = header.name && !header.name->empty();
  // An invoke needs a non-empty id and name. An event needs a name and a null id; even an empty
  // string as id is refused.
  const bool shape_ok = type == MessageType::invoke ? header.id && !header.id->empty() && has_name
                                                    : !header.id && has_name;
  if (!shape_ok)
    return failed("envelope_missing_field", "id/name/payload shape is invalid for message type", header);

  EnvelopeCheck accepted;
  accepted.outcome = EnvelopeCheck::Outcome::accepted;
  accepted.header = std::move(header);
  return accepted;
}

std::string build_response_envelope(const ProtocolContext& context, const std::string& id, const std::string& name,
                                    const InvokeResult& result, bool answers_pending) {
  json parsed;  // null stands for an empty result text
  std::string text;
  std::string mended;
  // The result text is parsed so that it nests in the payload as JSON and not as a quoted string.
  // A failed result skips this and leaves `parsed` null.
  if (result.ok && !result.result.empty()) parsed = parse_bounded_json(mend_lone_surrogate_escapes(result.result, mended), false);
  if (parsed.is_discarded())
    text = write_response(context, id, name,
                          InvokeResult::failure("malformed_frame", "adapter result is not valid JSON"));
  else
    text = write_response(context, id, name, result, std::move(parsed));
  // Reached when, say, the error message is not UTF-8. The retry uses fixed texts, so it fails
  // again only if the id, name or instance cannot be written.
  if (text.empty()) {
    text = write_response(context, id, name, InvokeResult::failure("malformed_frame", "response serialization failed"));
    if (text.size() > kMaxEnvelopeBytes) text.clear();
  }
  // A very long id or name can push even this short failure over the limit; the caller then gets
  // an empty string.
  if (text.empty() || text.size() > kMaxEnvelopeBytes) {
    text = write_response(context, id, name,
                          InvokeResult::failure("frame_too_large", "adapter response exceeds bridge envelope limit"));
    if (text.size() > kMaxEnvelopeBytes) text.clear();
  }
  // This limit is lower than the envelope's: a 5 MiB response passes the test above but becomes
  // backpressure when it answers a pending invoke, and is returned whole otherwise.
  if (answers_pending && text.size() > kMaxResponseBytes)
    text = write_response(context, id, name,
                          InvokeResult::failure("backpressure", "response exceeds bridge queue budget"));
  return text;
}

std::string build_event_envelope(const ProtocolContext& context, const std::string& name,
                                 const std::string& payload) {
  std::string mended;
  json parsed = payload.empty() ? json(nullptr) : parse_bounded_json(mend_lone_surrogate_escapes(payload, mended), false);
  if (parsed.is_discarded()) return {};
  const MessageType type = is_status_name(name) ? MessageType::status : MessageType::event;
  std::string text =
      write_envelope(context, nullptr, message_type_name(static_cast<int>(type)), name, std::move(parsed));
  // A failed write is already empty and passes through, so callers test one condition for both
  // cases.
  if (text.size() > kMaxEnvelopeBytes) return {};
  return text;
}

std::string build_broken_envelope(const ProtocolContext& context, const std::string& message) {
  // Sent as a status directly: kBridgeBrokenStatus is not in kStatusNames, so build_event_envelope
  // would give it the type "event".
  json payload = {{"code", kBridgeBrokenCode}, {"message", message}};
  return write_envelope(context, nullptr, message_type_name(static_cast<int>(MessageType::status)),
                        kBridgeBrokenStatus, std::move(payload));
}

std::string make_bridge_prelude(const std::string& ns, const std::string& instance, uint64_t generation) {
  if (!webview_vfs_linked()) return {};
  const vfs::View script = vfs::Vfs::GetInstance()->read(kBridgePreludePath);
  if (script.empty()) return {};
  const std::string name = ns.empty() ? "Engine" : ns;
  std::string prefix = name;
  // Lowers ASCII letters only, whatever the locale: "MyApp" gives "myapp", and bytes of other
  // characters stay as they are.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // Names are spliced in as JSON string literals (ASCII-escaped), so no text can end the
  // literal or the call early.
  const auto literal = [](const std::string& s) { return json(s).dump(-1, ' ', true, json::error_handler_t::replace); };
  std::string text(script.text());
  // Calls the script as a function, so the embedded file must end in a callable expression with no
  // semicolon. The line break keeps a closing line comment from swallowing the call. For namespace
  // "Engine", instance "a1" and generation 3 the tail is ("Engine", "a1", 3, "engine");
  text += "\n(" + literal(name) + ", " + literal(instance) + ", " + std::to_string(generation) + ", " +
          literal(prefix) + ");\n";
  return text;
}

std::string page_channel_script() {
  if (!webview_vfs_linked()) return {};
  return std::string(vfs::Vfs::GetInstance()->read(kPageChannelPath).text());
}

}  // namespace core::webview::bridge
