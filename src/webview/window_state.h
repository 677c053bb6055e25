#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

struct PlimManifest;

// The main window's remembered position: window-state.json in the development instance's
// data folder, {"schema": 1, "x": .., "y": ..}. Positions outside -99999..99999 are never
// written and ignored when read. Without a data folder nothing is read or written.
namespace PlimWindowState {

using Position = std::pair<int32_t, int32_t>;

// <dev_instance.data_root>/window-state.json, or empty when data_root is empty.
std::filesystem::path state_file_path(const PlimManifest& manifest);

// True with *out filled when the file holds a plausible position of schema 1; otherwise
// false and *out untouched. A missing file is the normal first run and logs nothing.
bool load(const std::filesystem::path& path, Position* out);

// Writes the position to "<path>.tmp" and renames it over the file, so the file is
// either the old one or the new one. A failed save keeps the old file.
bool save(const std::filesystem::path& path, Position position);

}  // namespace PlimWindowState
