#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/plim_manifest.h"
#include "content/script_bundle.h"
#include "content/ship_layout.h"
#include "ship_layout_maker.h"
#include "support/temp_dir.h"

namespace testing_support {

// A ship layout made by the layout maker from `files`, beside a stand-in executable
// folder, and the manifest that resolving it gives.
struct ShippedTree {
  TempDir dir;
  std::filesystem::path exe_dir = dir / "app";
  std::filesystem::path tree;
  PlimManifest manifest;

  explicit ShippedTree(const std::map<std::string, std::string>& files = {{"main.js", "export function init() {}\n"},
                                                                          {"lib/util.js", "export const x = 1;\n"}}) {
    for (const auto& [path, content] : files) dir.write("src/" + path, content);
    std::string error;
    if (!make_ship_layout(dir / "src", exe_dir, {}, &tree, &error)) throw std::runtime_error(error);
    if (!resolve_ship_layout(exe_dir, &manifest, &error)) throw std::runtime_error(error);
  }

  // The message of a failed start-up verification; empty when it passes.
  std::string load_error(StartupArtifact* artifact = nullptr) const {
    StartupArtifact local;
    std::string error;
    return load_startup_artifact(manifest, artifact ? artifact : &local, &error) ? "" : error;
  }
};

}  // namespace testing_support
