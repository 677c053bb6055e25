/*
 * Serves the registry-shaped store to scripts as the functions of the "winreg" module. A call
 * converts its arguments, resolves the root name and then either loads a hive to read from or
 * hands the store's update a callback that changes one. Conversion stands outside the try blocks,
 * so a script exception raised there reaches the caller, while a C++ exception from the store is
 * logged and becomes null, an empty array or false. The registered closures share one const store,
 * and no hive is kept here between calls.
 */
#include "modules/desktop/winreg_module.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "engine/qjs.h"

namespace QjsWinReg {

using Registry::Hive;
using Registry::RegistryStore;
using Registry::Root;
using Registry::Status;
using Registry::StoredValue;

std::optional<Root> parse_root(const std::string& name) {
  if (name == "HKCU" || name == "HKEY_CURRENT_USER") return Root::CurrentUser;
  if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") return Root::LocalMachine;
  if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") return Root::ClassesRoot;
  if (name == "HKU" || name == "HKEY_USERS") return Root::Users;
  if (name == "HKCC" || name == "HKEY_CURRENT_CONFIG") return Root::CurrentConfig;
  return std::nullopt;
}

// Worked values: 1.9 gives 1, -1 gives 4294967295, 4294967301 gives 5, and NaN gives 0 because the
// low half of INT64_MIN is all zero bits.
uint32_t dword_of(double number) {
  int64_t whole = INT64_MIN;
  // The range test has to come before the cast, since converting a double that does not fit into
  // int64_t is undefined behaviour. Both bounds are strict: 2^63 is one past the largest int64_t,
  // and -2^63 is already the default above.
  if (std::isfinite(number) && number > -9223372036854775808.0 && number < 9223372036854775808.0)
    whole = static_cast<int64_t>(std::trunc(number));
  return static_cast<uint32_t>(static_cast<uint64_t>(whole) & 0xFFFFFFFFu);
}

namespace {

using Args = qjs::rest<qjs::Value>;

// Converts any script value as String() would, which can run a script's own toString and throw.
// The length is taken from the engine, so text with embedded NUL characters is kept whole.
std::string text(JSContext* ctx, const qjs::Value& value) {
  size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value.get());
  if (!chars) throw qjs::exception(ctx);
  std::string out(chars, length);
  // The engine's buffer must be given back by hand; `out` already holds its own copy.
  JS_FreeCString(ctx, chars);
  return out;
}

qjs::Value null_of(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }
qjs::Value bool_of(JSContext* ctx, bool value) { return qjs::Value(ctx, JS_NewBool(ctx, value)); }
qjs::Value empty_array(JSContext* ctx) { return qjs::Value::checked(ctx, JS_NewArray(ctx)); }

// The value of the given type, or none when the key, the value or the type differ.
std::optional<StoredValue> read_value(const RegistryStore& store, Root root, const std::string& sub_key,
                                      const std::string& name, uint32_t type) {
  // Filled by the store but not passed on: a hive that fails to load looks to the script like a
  // missing value.
  int error = 0;
  const std::optional<Hive> hive = store.load(root, error);
  if (!hive) return std::nullopt;
  const Registry::KeyRecord* key = hive->find(sub_key);
  if (!key) return std::nullopt;
  const StoredValue* value = Hive::find_value(*key, name);
  if (!value || value->type != type) return std::nullopt;
  // Returned as a copy, because the hive that was searched is a local and ends with this call.
  return *value;
}

// getDwordValue, getQwordValue and getStringValue.
qjs::Value get_value(qjs::Context& c, const Args& args, const RegistryStore& store, uint32_t type,
                     const char* function, bool log_unknown_root) {
  // Too few arguments are an answer of null, not a script error; extra ones are ignored.
  if (args.size() < 3) return null_of(c.ctx);
  const std::string root_name = text(c.ctx, args[0]);
  const std::string sub_key = text(c.ctx, args[1]);
  const std::string name = text(c.ctx, args[2]);
  try {
    const auto root = parse_root(root_name);
    if (!root) {
      // Only getQwordValue passes false here, so an unknown root is silent for it and logged for
      // the other two getters.
      if (log_unknown_root) engine_log()->error("[QjsWinReg] Unknown root key: {}", log_text(root_name));
      return null_of(c.ctx);
    }
    const auto value = read_value(store, *root, sub_key, name, type);
    if (!value) return null_of(c.ctx);
    if (type == Registry::kRegSz) {
      // The type tag and the stored data are checked separately: a record tagged as a string but
      // holding something else answers null instead of throwing from get().
      if (!value->data.is_string()) return null_of(c.ctx);
      return c.newValue(value->data.get<std::string>());
    }
    // Negative and fractional numbers fail this test and answer null.
    if (!value->data.is_number_unsigned()) return null_of(c.ctx);
    const uint64_t number = value->data.get<uint64_t>();
    // An oversized DWORD such as 4294967296 is refused, not cut down to its low 32 bits.
    if (type == Registry::kRegDword && number > 0xFFFFFFFFu) return null_of(c.ctx);
    // Script numbers are doubles, so a QWORD is exact only up to 2^53: 9007199254740993 arrives as
    // 9007199254740992.
    return qjs::Value(c.ctx, JS_NewFloat64(c.ctx, static_cast<double>(number)));
  } catch (const qjs::exception&) {
    throw;
  } catch (const std::exception& e) {
    engine_log()->error("[QjsWinReg] {} error: {}", function, log_text(e.what()));
    return null_of(c.ctx);
  }
}

// Lists one key: objects with name and type (no data) when `values` is set, otherwise the names of
// its sub-keys. An unknown root, a hive that does not load and a missing key all give the same
// empty array.
qjs::Value enumerate(qjs::Context& c, const Args& args, const RegistryStore& store, bool values) {
  if (args.size() < 2) return empty_array(c.ctx);
  const std::string root_name = text(c.ctx, args[0]);
  const std::string sub_key = text(c.ctx, args[1]);
  try {
    const auto root = parse_root(root_name);
    if (!root) return empty_array(c.ctx);
    int error = 0;
    // Has to outlive the loops below, which read through `key` and the hive itself.
    const std::optional<Hive> hive = store.load(*root, error);
    const Registry::KeyRecord* key = hive ? hive->find(sub_key) : nullptr;
    if (!key) return empty_array(c.ctx);
    qjs::Value out = empty_array(c.ctx);
    uint32_t index = 0;
    auto append = [&](qjs::Value item) {
      // JS_SetPropertyUint32 takes over the item's reference even when it fails, hence release():
      // keeping ownership here would free the item twice.
      if (JS_SetPropertyUint32(c.ctx, out.get(), index++, item.release()) < 0) throw qjs::exception(c.ctx);
    };
    if (values) {
      for (const StoredValue& value : key->values) {
        qjs::Value entry = c.newObject();
        entry.set("name", value.name);
        entry.set("type", static_cast<double>(value.type));
        append(std::move(entry));
      }
    } else {
      for (const std::string& name : hive->sub_keys(sub_key)) append(c.newValue(name));
    }
    return out;
  } catch (const qjs::exception&) {
    throw;
  } catch (const std::exception& e) {
    engine_log()->error("[QjsWinReg] {} error: {}", values ? "enumValues" : "enumSubKeys", log_text(e.what()));
    return empty_array(c.ctx);
  }
}

// The number of UTF-16 units of UTF-8 text.
size_t utf16_length(const std::string& text) {
  size_t units = 0;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once at its lead byte. A
    // letter, a two-byte character and a four-byte one give 1 + 1 + 2 = 4 units.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;  // a supplementary character takes two units
  }
  return units;
}

// Checks the root before converting the remaining arguments, so with an unknown root it answers
// false without running any script conversion of the key, name or value.
qjs::Value set_value(qjs::Context& c, const Args& args, const RegistryStore& store, bool dword) {
  const char* function = dword ? "setDwordValue" : "setStringValue";
  if (args.size() < 4) return bool_of(c.ctx, false);
  const std::string root_name = text(c.ctx, args[0]);
  const auto root = parse_root(root_name);
  if (!root) {
    engine_log()->error("[QjsWinReg] {}: unknown root key", function);
    return bool_of(c.ctx, false);
  }
  const std::string sub_key = text(c.ctx, args[1]);
  const std::string name = text(c.ctx, args[2]);
  StoredValue value{name, dword ? Registry::kRegDword : Registry::kRegSz, nullptr};
  if (dword) {
    double number = 0;
    if (JS_ToFloat64(c.ctx, &number, args[3].get()) < 0) throw qjs::exception(c.ctx);
    value.data = dword_of(number);
  } else {
    value.data = text(c.ctx, args[3]);
  }
  try {
    // The size in bytes, with the closing NUL, must fit 32 bits: 2147483646 units give 4294967294
    // and pass, one more gives 4294967296 and is refused. The throw lands in the handler below, so
    // the script sees false.
    if (!dword && (utf16_length(value.data.get_ref<const std::string&>()) + 1) * 2 > 0xFFFFFFFFu)
      throw std::overflow_error("Input size_t value is too big: size_t value doesn't fit into a DWORD.");
    int error = 0;
    // The callback holds sub_key and value by reference, so it may only run while this call is in
    // progress.
    const Status status = store.update(
        *root,
        [&](Hive& hive) {
          Hive::set_value(hive.create(sub_key), value);
          return Status::Ok;
        },
        error);
    return bool_of(c.ctx, status == Status::Ok);
  } catch (const std::exception& e) {
    engine_log()->error("[QjsWinReg] {} error: {}", function, log_text(e.what()));
    return bool_of(c.ctx, false);
  }
}

qjs::Value delete_value(qjs::Context& c, const Args& args, const RegistryStore& store) {
  if (args.size() < 3) return bool_of(c.ctx, false);
  const std::string root_name = text(c.ctx, args[0]);
  const auto root = parse_root(root_name);
  if (!root) {
    engine_log()->error("[QjsWinReg] deleteValue: unknown root key");
    return bool_of(c.ctx, false);
  }
  const std::string sub_key = text(c.ctx, args[1]);
  const std::string name = text(c.ctx, args[2]);
  try {
    int error = 0;
    const std::optional<Hive> hive = store.load(*root, error);
    // Nothing to delete under a key that does not exist.
    if (hive && !hive->find(sub_key)) return bool_of(c.ctx, true);
    // A key that exists but cannot be written is a refused delete, not a done one.
    const Status status = store.update(
        *root,
        [&](Hive& current) {
          // Looked up again, because update hands over its own hive and the key may have gone
          // since the load above.
          Registry::KeyRecord* key = current.find(sub_key);
          if (!key) return Status::NotFound;
          // A false from erase_value becomes Failed, so the script gets false here, whereas a
          // missing key counts as success.
          return Hive::erase_value(*key, name) ? Status::Ok : Status::Failed;
        },
        error);
    if (status == Status::NotFound) return bool_of(c.ctx, true);
    return bool_of(c.ctx, status == Status::Ok);
  } catch (const std::exception& e) {
    engine_log()->error("[QjsWinReg] deleteValue error: {}", log_text(e.what()));
    return bool_of(c.ctx, false);
  }
}

}  // namespace
}  // namespace QjsWinReg

void install_winreg_module(std::shared_ptr<qjs::Context> context, Registry::RegistryStore::Folders folders) {
  using namespace QjsWinReg;
  // Each closure below holds a reference to this one store, so it lives as long as any of the
  // registered functions.
  auto store = std::make_shared<const RegistryStore>(std::move(folders));
  qjs::Context::Module& module = context->addModule("winreg");
  module.function("getDwordValue", [store](qjs::Context& c, Args args) {
    return get_value(c, args, *store, Registry::kRegDword, "getDwordValue", true);
  });
  module.function("getStringValue", [store](qjs::Context& c, Args args) {
    return get_value(c, args, *store, Registry::kRegSz, "getStringValue", true);
  });
  module.function("getQwordValue", [store](qjs::Context& c, Args args) {
    return get_value(c, args, *store, Registry::kRegQword, "getQwordValue", false);
  });
  module.function("enumSubKeys", [store](qjs::Context& c, Args args) { return enumerate(c, args, *store, false); });
  module.function("enumValues", [store](qjs::Context& c, Args args) { return enumerate(c, args, *store, true); });
  module.function("setStringValue", [store](qjs::Context& c, Args args) { return set_value(c, args, *store, false); });
  module.function("setDwordValue", [store](qjs::Context& c, Args args) { return set_value(c, args, *store, true); });
  module.function("deleteValue", [store](qjs::Context& c, Args args) { return delete_value(c, args, *store); });
}

void install_winreg_module(std::shared_ptr<qjs::Context> context) {
  install_winreg_module(std::move(context), Registry::RegistryStore::Folders::defaults());
}
