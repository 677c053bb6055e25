#pragma once

// Page-to-native bridge, protocol version 1: limits, the inbound envelope check, the
// outbound envelope builders and the page prelude. Every envelope is one compact JSON
// object with the members v, instance, generation, id, type, name and payload, keys in
// lexicographic order. No JSON library header here: payloads travel as JSON text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/invoke_result.h"

namespace core::webview::bridge {

inline constexpr size_t kMaxEnvelopeBytes = 8u << 20;     // any envelope, either direction
inline constexpr size_t kInboundBudgetBytes = 4u << 20;   // page texts waiting for dispatch
inline constexpr size_t kOutboundBudgetBytes = 4u << 20;  // envelopes waiting for the page
inline constexpr size_t kMaxResponseBytes = 4u << 20;     // one response envelope
inline constexpr size_t kFlushBatch = 64;                 // envelopes posted per flush

enum class MessageType : int { invoke = 0, response = 1, event = 2, status = 3 };

// "invoke", "response", "event", "status"; "unknown" for any other number.
const char* message_type_name(int type);

// The six names that travel as "status" instead of "event".
bool is_status_name(std::string_view name);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncation.
bool is_strict_utf8(std::string_view text);

struct ProtocolContext {
  std::string instance;
  uint64_t generation = 0;
};

struct EnvelopeHeader {
  bool version_is_1 = false;
  std::string instance;
  uint64_t generation = 0;
  std::optional<std::string> id;
  int type = 0;
  std::optional<std::string> name;
  std::string payload;  // compact JSON text
};

struct EnvelopeCheck {
  enum class Outcome { accepted, ignored, failed };
  Outcome outcome = Outcome::failed;
  std::optional<EnvelopeHeader> header;  // set once the header was read
  std::string code;
  std::string message;
  bool fatal = false;
};

// The check of one page envelope against the receiver's context: only "invoke" and
// "event" are accepted; an invoke of an older generation is accepted, an event of an
// older generation is ignored. Every failure is fatal.
EnvelopeCheck check_inbound_envelope(std::string_view text, const ProtocolContext& receiver);

// The "response" envelope answering one invoke; empty when none can be written.
// `answers_pending`: a response longer than kMaxResponseBytes becomes "backpressure".
std::string build_response_envelope(const ProtocolContext& context, const std::string& id, const std::string& name,
                                    const core::bridge::InvokeResult& result, bool answers_pending);

// The "event" (or "status", for the status names) envelope; empty when the payload
// text is not JSON or the envelope cannot be written within kMaxEnvelopeBytes.
std::string build_event_envelope(const ProtocolContext& context, const std::string& name,
                                 const std::string& payload);

// The status that tells the page its bridge stopped for the rest of the document: the page
// then fails every invoke still awaiting an answer, and every later one, with the error
// {code: "bridge_broken", message: `message`}. Only the bridge sends it, never a script's
// event of the same name (that one travels as an "event").
inline constexpr const char* kBridgeBrokenStatus = "bridge:broken";
inline constexpr const char* kBridgeBrokenCode = "bridge_broken";
std::string build_broken_envelope(const ProtocolContext& context, const std::string& message);

// The script injected into every page document: defines window[<namespace>] and
// window.__engine_handle_message. An empty namespace is "Engine". Empty when the
// prelude cannot be read from the embedded files.
std::string make_bridge_prelude(const std::string& ns, const std::string& instance, uint64_t generation);

// Where the prelude lives in the embedded files.
inline constexpr const char* kBridgePreludePath = "resources/js/bridge/bridge_prelude.js";

// The host's side of the page channel, run in the host's own script world of the top
// frame: it takes the port the prelude hands it and passes the texts on to the host's
// message handler. Empty when it cannot be read from the embedded files.
std::string page_channel_script();
inline constexpr const char* kPageChannelPath = "resources/js/bridge/page_channel.js";

}  // namespace core::webview::bridge
