// Inbound page messages: every text a page posts goes through the envelope check before
// anything else reads it; an accepted event's payload is then written back out by the
// envelope builder, which must hold whatever the check let through.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "webview/bridge/bridge_protocol.h"

// The envelope code shares its file with the page prelude, which reads the web view's
// embedded files; the prelude is not fuzzed, so the web view library (and the toolkit
// behind it) stays out of this program and its files count as absent.
extern "C" bool webview_vfs_linked() { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bridge = core::webview::bridge;
  const bridge::ProtocolContext receiver{"app", 5};
  const bridge::EnvelopeCheck check = bridge::check_inbound_envelope(plim_fuzz::as_text(data, size), receiver);
  if (check.outcome == bridge::EnvelopeCheck::Outcome::accepted && check.header && check.header->name) {
    const std::string out = bridge::build_event_envelope(receiver, *check.header->name, check.header->payload);
    if (!out.empty() && !bridge::is_strict_utf8(out)) __builtin_trap();
  }
  return 0;
}
