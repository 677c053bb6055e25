/*
 * Gives scripts the `dpapi` module, which protects and unprotects data and reads stored
 * credentials. Since script strings carry the results, binary data crosses the boundary as base64:
 * protect takes text and returns base64, and the unprotect calls reverse that. Expected failures
 * are logged with an error number and answered with null, while exceptions of the script engine
 * itself travel on to the script. Native buffers that held plain data are wiped once their content
 * has been passed on, so the order of copy, wipe and return matters throughout.
 */
#include "modules/desktop/dpapi_module.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/utf.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "engine/qjs.h"
#include "platform/protect/data_protector.h"
#include "platform/protect/secret_credentials.h"

namespace QjsDpapi {
namespace {

// The position of each character is its 6-bit value; sextet below must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign counts as unknown here, so a '=' left among the data characters makes the
// decoder refuse the text.
int sextet(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    // Missing bytes entered the group as zeros, and '=' marks their places. The single byte 0x4D
    // gives the values 19 and 16, so the text is "TQ==".
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length is a multiple of four by now, so a text that is not empty has at least four
  // characters and size() - 2 is a valid index.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    // Old bits shifted out at the top were already written as bytes, so the overflow of the
    // unsigned value does no harm.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    // At most one byte is ready per character, as count is never above 6 before the addition. For
    // "TQ==" it reaches 12, the byte 1232 >> 4 = 77 is written, and the four bits left at the end
    // are dropped.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> read_generic_credential(const std::string& target, int& error) {
  // The cheap byte checks come first, so the UTF-16 count below only runs on a text of bounded
  // size.
  if (target.empty() || target.find('\0') != std::string::npos || target.size() > kMaxTargetBytes) {
    error = EINVAL;
    return std::nullopt;
  }
  const auto units = utf8_utf16_length(target);
  // The name is also limited in UTF-16 units, where a character beyond U+FFFF counts as two.
  if (!units || *units < 1 || *units > kMaxTargetUnits) {
    error = EILSEQ;
    return std::nullopt;
  }
  auto secret = Protect::read_generic_secret(target, error);
  if (!secret) return std::nullopt;
  if (secret->size() > kMaxCredentialBlob) {
    // The secret has already been read into memory, so it is wiped before being refused for its
    // size.
    Protect::wipe(*secret);
    error = EMSGSIZE;
    return std::nullopt;
  }
  return secret;
}

namespace {

using Protect::DataProtector;

// The argument as UTF-8 through the engine's string conversion; a throwing conversion
// leaves as the script's exception.
std::string text_argument(JSContext* ctx, const qjs::Value& value) {
  size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value.get());
  if (!chars) throw qjs::exception(ctx);
  // Copied with its length, so NUL characters inside the text survive. The engine's buffer must be
  // released with JS_FreeCString, and only after the copy.
  std::string out(chars, length);
  JS_FreeCString(ctx, chars);
  return out;
}

qjs::Value string_value(JSContext* ctx, const std::string& text) {
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
}

qjs::Value null_of(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

qjs::Value protect(qjs::Context& c, const qjs::rest<qjs::Value>& args, const DataProtector& protector) {
  if (args.empty()) return null_of(c.ctx);
  // Converted outside the try block, so a script exception from the conversion reaches the script
  // instead of becoming null.
  std::string plain = text_argument(c.ctx, args[0]);
  try {
    int error = 0;
    auto blob = protector.protect({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, error);
    // Wiped before the result is tested, so success and failure both clear the text; the handler
    // below does it when protect throws.
    Protect::wipe(plain);
    if (!blob) {
      engine_log()->error("[QjsDpapi] protect failed, GetLastError={}", error);
      return null_of(c.ctx);
    }
    return string_value(c.ctx, base64_encode(*blob));
  } catch (const std::exception& e) {
    Protect::wipe(plain);
    engine_log()->error("[QjsDpapi] protect error: {}", log_text(e.what()));
    return null_of(c.ctx);
  }
}

qjs::Value unprotect(qjs::Context& c, const qjs::rest<qjs::Value>& args, const DataProtector& protector,
                     bool as_bytes) {
  if (args.empty()) return null_of(c.ctx);
  const char* name = as_bytes ? "unprotectBytes" : "unprotect";
  const std::string text = text_argument(c.ctx, args[0]);
  try {
    const auto blob = base64_decode(text);
    if (!blob) {
      engine_log()->error("[QjsDpapi] {}: input is not valid base64", name);
      return null_of(c.ctx);
    }
    // An empty text decodes to an empty blob, which skips the protector; this starting value is
    // then the error that gets logged.
    int error = EINVAL;
    std::optional<std::vector<uint8_t>> plain;
    if (!blob->empty()) plain = protector.unprotect(*blob, error);
    if (!plain) {
      engine_log()->error("[QjsDpapi] {} failed, GetLastError={}", name, error);
      return null_of(c.ctx);
    }
    // The byte form returns base64 because arbitrary bytes need not be valid UTF-8, which the
    // engine expects for a string.
    std::string out = as_bytes ? base64_encode(*plain) : std::string(plain->begin(), plain->end());
    Protect::wipe(*plain);
    qjs::Value result = string_value(c.ctx, out);
    // The engine has made its own copy by now, so the local one can be cleared before the return.
    Protect::wipe(out);
    return result;
  } catch (const qjs::exception&) {
    throw;
  } catch (const std::exception& e) {
    engine_log()->error("[QjsDpapi] {} error: {}", name, log_text(e.what()));
    return null_of(c.ctx);
  }
}

qjs::Value read_credential(qjs::Context& c, const qjs::rest<qjs::Value>& args) {
  // Unlike the protect calls, this one converts nothing: an argument that is not a string answers
  // null without a log line.
  if (args.empty() || !args[0].isString()) return null_of(c.ctx);
  const std::string target = args[0].toString();
  try {
    int error = 0;
    auto secret = read_generic_credential(target, error);
    if (!secret) {
      engine_log()->error("[QjsDpapi] readGenericCredentialBytes failed, GetLastError={}", error);
      return null_of(c.ctx);
    }
    std::string text = base64_encode(*secret);
    Protect::wipe(*secret);
    qjs::Value result = string_value(c.ctx, text);
    Protect::wipe(text);
    return result;
  } catch (const qjs::exception&) {
    throw;
  } catch (const std::exception&) {
    engine_log()->error("[QjsDpapi] readGenericCredentialBytes failed");
    return null_of(c.ctx);
  }
}

}  // namespace
}  // namespace QjsDpapi

void install_dpapi_module(std::shared_ptr<qjs::Context> context, std::filesystem::path key_folder) {
  using namespace QjsDpapi;
  // The three protection functions each hold a share of this one protector, so it lives as long as
  // the last of them and they all use the same key folder.
  auto protector = std::make_shared<const Protect::DataProtector>(std::move(key_folder));
  qjs::Context::Module& module = context->addModule("dpapi");
  module.function("isAvailable", [](qjs::rest<qjs::Value>) { return true; });
  module.function("protect", [protector](qjs::Context& c, qjs::rest<qjs::Value> args) {
    return protect(c, args, *protector);
  });
  module.function("unprotect", [protector](qjs::Context& c, qjs::rest<qjs::Value> args) {
    return unprotect(c, args, *protector, false);
  });
  module.function("unprotectBytes", [protector](qjs::Context& c, qjs::rest<qjs::Value> args) {
    return unprotect(c, args, *protector, true);
  });
  module.function("readGenericCredentialBytes",
                  [](qjs::Context& c, qjs::rest<qjs::Value> args) { return read_credential(c, args); });
}

void install_dpapi_module(std::shared_ptr<qjs::Context> context) {
  install_dpapi_module(std::move(context), Protect::DataProtector::default_folder());
}
