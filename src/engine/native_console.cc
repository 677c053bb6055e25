/*
 * Builds a script console whose methods turn their arguments into one log line. Installation
 * reuses or creates the console object, then binds one closure per table row, each carrying its
 * level. When a script calls a method, its closure joins the converted arguments and writes them.
 */
#include "engine/native_console.h"

#include "engine/log_channel.h"
#include "engine/qjs.h"

namespace {

using NodeCompat::Qjs::LogLevel;

void append_console_text(std::string& line, const std::string& text) {
  // Empty texts add nothing, not even a separator, so no double spaces appear.
  if (text.empty()) return;
  // The separator goes in front of a text, and only after earlier output: "a", "", "b" gives "a
  // b".
  if (!line.empty()) line.push_back(' ');
  line += text;
}

void console_write(qjs::Context& context, LogLevel level, qjs::rest<qjs::Value> args) {
  std::string line;
  line.reserve(64);
  for (const qjs::Value& arg : args) {
    try {
      append_console_text(line, arg.toString());
    } catch (const qjs::exception&) {
      context.getException();  // dropped: logging never throws into the script
    }
  }
  // Also reached with no arguments or when every conversion threw: an empty line is then logged.
  NodeCompat::Qjs::write_log(level, std::move(line));
}

}  // namespace

void install_native_console(JSContext* ctx) {
  qjs::Context& context = qjs::Context::get(ctx);
  qjs::Value global = context.global();
  qjs::Value console(ctx, JS_GetPropertyStr(ctx, global.get(), "console"));
  const bool made = console.isNullish() || JS_IsException(console.get());
  if (made) {
    // A getter that throws leaves its exception pending; it is taken and freed before a fresh
    // object replaces the result.
    if (JS_IsException(console.get())) JS_FreeValue(ctx, JS_GetException(ctx));
    console = context.newObject();
  }
  struct Method {
    const char* name;
    LogLevel level;
  };
  static constexpr Method methods[] = {{"log", NodeCompat::Qjs::kLogInfo},
                                       {"info", NodeCompat::Qjs::kLogInfo},
                                       {"warn", NodeCompat::Qjs::kLogWarning},
                                       {"error", NodeCompat::Qjs::kLogError},
                                       {"debug", NodeCompat::Qjs::kLogDebug}};
  for (const Method& m : methods) {
    console.set(m.name, context.newFunction(
                            [level = m.level](qjs::Context& c, qjs::rest<qjs::Value> args) {
                              console_write(c, level, std::move(args));
                            },
                            m.name, 1));
  }
  if (made) global.set("console", std::move(console));
}
