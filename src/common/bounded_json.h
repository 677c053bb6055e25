#pragma once

// The one way JSON text from outside (a page, a file, a peer) becomes a parsed value.
// The parser itself keeps its nesting on the heap, but writing, copying and comparing a
// parsed value recurse once per level, so text nested deep enough ends whichever thread
// walks it. Such text is refused before the parser builds anything.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// How deep outside JSON may nest. Real documents stay within a few dozen levels; this
// leaves them ample room while every recursive walk of an accepted value stays a small
// fraction of any thread's stack.
inline constexpr size_t kMaxJsonDepth = 1000;

// Where `text` first opens an array or object more than `limit` levels deep, or npos when
// it never does. A lexical scan of brackets outside strings that validates nothing else:
// whether the text is JSON at all is the parser's question.
size_t json_depth_exceeded_at(std::string_view text, size_t limit = kMaxJsonDepth) noexcept;

inline bool json_depth_within(std::string_view text, size_t limit = kMaxJsonDepth) noexcept {
  return json_depth_exceeded_at(text, limit) == std::string_view::npos;
}

// nlohmann's parse for outside text: text nested deeper than kMaxJsonDepth fails as a
// parse error (thrown as Json::parse_error, or the discarded value without exceptions),
// so callers keep handling one kind of failure.
template <class Json = nlohmann::json>
Json parse_bounded_json(std::string_view text, bool allow_exceptions = true) {
  if (const size_t at = json_depth_exceeded_at(text); at != std::string_view::npos) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(
        101, at + 1, "JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allow_exceptions);
}
