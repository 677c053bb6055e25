// The main window's remembered position, read from its state file; a position read back
// is one the writer accepts, and what the writer stores reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz_temp_dir.h"
#include "webview/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = plim_fuzz::temp_dir() / "window-state.json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PlimWindowState::Position position{123456, 123456};
  if (!PlimWindowState::load(path, &position)) {
    if (position != PlimWindowState::Position{123456, 123456}) __builtin_trap();
    return 0;
  }
  const auto copy = plim_fuzz::temp_dir() / "copy.json";
  if (!PlimWindowState::save(copy, position)) __builtin_trap();
  PlimWindowState::Position again{};
  if (!PlimWindowState::load(copy, &again) || again != position) __builtin_trap();
  return 0;
}
