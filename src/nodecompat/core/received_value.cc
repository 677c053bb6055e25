#include "nodecompat/core/received_value.h"

#include <cmath>
#include <string_view>

#include "common/utf.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

enum class Quoting {
  // JSON's form, in double quotes: how a type error's tail shows a string that holds a
  // single quote.
  Json,
  // The inspector's form: the first of ' " ` that the text does not hold (` also needs no
  // "${"), control characters as \xNN: how a refused value is shown.
  Inspector,
};

std::string quoted(std::string_view text, Quoting style) {
  char quote = '"';
  if (style == Quoting::Inspector) {
    quote = '\'';
    if (text.find('\'') != std::string_view::npos) {
      if (text.find('"') == std::string_view::npos) {
        quote = '"';
      } else if (text.find('`') == std::string_view::npos && text.find("${") == std::string_view::npos) {
        quote = '`';
      }
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += ch;
        } else if (style == Quoting::Json && c < 0x20) {
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0xf];
        } else if (style == Quoting::Inspector && (c < 0x20 || c == 0x7F)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + quote;
}

// A string after "type string": in single quotes as it stands, or in JSON's form when it
// holds a single quote.
std::string type_tail_string(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  return quoted(text, Quoting::Json);
}

}  // namespace

std::string inspected_string(std::string_view text) {
  std::string out = quoted(text, Quoting::Inspector);
  // The cut counts the script's UTF-16 units, so a character is never split.
  if (out.size() > 128) {
    const std::u16string units = utf8_to_wide(out);
    if (units.size() > 128) out = wide_to_utf8(units.substr(0, 128)) + "...";
  }
  return out;
}

std::string received_value(const qjs::Value& value) {
  JSValueConst v = value.get();
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (value.isFunction()) {
    const std::string name = value_to_string(value["name"]);
    return name.empty() ? "function " : "function " + name;
  }
  if (JS_IsObject(v)) {
    qjs::Value constructor = value["constructor"];
    const std::string name = constructor.isObject() ? value_to_string(constructor["name"]) : std::string();
    return name.empty() ? "[Object: null prototype]" : "an instance of " + name;
  }
  if (JS_IsSymbol(v)) {
    qjs::Value description = value["description"];
    return "type symbol (Symbol(" + (description.isUndefined() ? std::string() : value_to_string(description)) + "))";
  }
  const std::string text = value_to_string(value);
  if (JS_IsString(v)) {
    // A long string is cut to 25 of the script's UTF-16 units before it is quoted.
    if (text.size() > 28) {
      const std::u16string units = utf8_to_wide(text);
      if (units.size() > 28) return "type string (" + type_tail_string(wide_to_utf8(units.substr(0, 25)) + "...") + ")";
    }
    return "type string (" + type_tail_string(text) + ")";
  }
  if (JS_IsBool(v)) return "type boolean (" + text + ")";
  if (JS_IsBigInt(v)) return "type bigint (" + text + "n)";
  return "type number (" + text + ")";
}

std::string received_number(JSContext* ctx, double value) {
  const std::string text = value_to_string(qjs::Value(ctx, JS_NewFloat64(ctx, value)));
  if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) <= 4294967296.0) return text;
  // Grouped from the right over the text as it stands, so an exponent form is cut too
  // ("1e_+21"), as Node shows it.
  const size_t start = text[0] == '-' ? 1 : 0;
  std::string grouped;
  size_t i = text.size();
  for (; i >= start + 4; i -= 3) grouped.insert(0, "_" + text.substr(i - 3, 3));
  return text.substr(0, i) + grouped;
}

}  // namespace NodeCompat::Qjs
