#pragma once

#include <filesystem>

struct PlimManifest;

// A development run (--dev, or a non-empty --dev-url) works on the development instance
// that the manifest's dev_instance record describes. Nothing in a normal run fills that
// record, so these steps only act once instance data has been supplied.

// The development checks of start-up, each failure logged as an error: instance data
// present, the local UI generation verified, the data folder created; then a marker left
// by an earlier run is removed. False ends start-up.
bool prepare_dev_run(PlimManifest* manifest);

// <parent of state_dir, or of data_root when state_dir is empty>/run/host.ready.json;
// empty unless `dev` is set and the instance data is present.
std::filesystem::path host_ready_marker_path(const PlimManifest& manifest, bool dev);

// Deletes the marker of an earlier run; a missing file is no error, a failure only a warning.
void remove_stale_host_ready_marker(const PlimManifest& manifest, bool dev);

// Publishes {"manifest_sha256":..,"pid":..,"ready_at":"YYYY-MM-DDTHH:MM:SSZ","schema":1}
// at the marker path through a temporary file and a rename, so a reader sees no file, an
// old complete marker or the new one. Does nothing when the marker path is empty; any
// failure is logged and skipped.
void write_host_ready_marker(const PlimManifest& manifest, bool dev, const std::filesystem::path& manifest_path);
