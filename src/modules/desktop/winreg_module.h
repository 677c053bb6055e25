#pragma once

// The `winreg` script module: reads, enumerates, writes and deletes values in the
// registry-shaped store (src/platform/registry/). One key per call; failures answer null,
// an empty array or false, and throw only while converting an argument. Stateless; main
// context only.
#include <memory>
#include <optional>
#include <string>

#include "engine/qjs_fwd.h"
#include "platform/registry/registry_store.h"

void install_winreg_module(std::shared_ptr<qjs::Context> context);
// The same over store folders of the caller's choosing (tests).
void install_winreg_module(std::shared_ptr<qjs::Context> context, Registry::RegistryStore::Folders folders);

namespace QjsWinReg {

// "HKCU", "HKEY_CURRENT_USER", ... exactly as written; anything else is no root.
std::optional<Registry::Root> parse_root(const std::string& name);

// The low 32 bits of the number truncated toward zero to a signed 64-bit integer; NaN,
// infinities and out-of-range numbers count as that type's minimum.
uint32_t dword_of(double number);

}  // namespace QjsWinReg
