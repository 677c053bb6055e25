// Verifies an artifact tree of 10,000 files (about 50 MB) against its receipt and prints
// files/s and MB/s. (A ship layout's receipt is capped at 1 MiB, which holds about 5,000
// entries, so the tree is verified directly, under the 8 MiB receipt cap of any tree.)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/artifact_tree.h"
#include "content/script_bundle.h"
#include "ship_layout_maker.h"

namespace fs = std::filesystem;

namespace {

// 10,000 files of 5,000 bytes give the 50 MB; only f0.js is shorter.
constexpr int kFiles = 10000;
constexpr size_t kFileBytes = 5000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Megabytes are decimal here: 50,000,000 bytes in 0.5 s print as 100.0 MB/s.
void report(const char* what, double seconds, double files, double bytes) {
  std::printf("%-28s %8.3f s  %10.0f files/s  %8.1f MB/s\n", what, seconds, files / seconds, bytes / 1e6 / seconds);
}

}  // namespace

int main() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "plim-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const fs::path tree = dir / "tree";

  // A fixed seed makes every run write the same tree. It must not be zero, since a xorshift
  // generator never leaves zero.
  uint64_t state = 88172645463325252ull;
  std::string content(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    // The buffer is refilled completely for each file while the generator state carries on, so the
    // files do not repeat one text.
    for (char& c : content) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>('a' + state % 26);
    }
    // 100 files per folder: file 4321 goes to m43/f4321.js.
    const fs::path file = tree / ("m" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js");
    fs::create_directories(file.parent_path());
    // File 0 holds a real module instead of random letters, because it is copied to main.js as the
    // tree's entry.
    std::ofstream(file, std::ios::binary) << (i == 0 ? std::string("export function init() {}\n") : content);
  }
  fs::copy_file(tree / "m0/f0.js", tree / "main.js");

  auto start = std::chrono::steady_clock::now();
  std::string receipt_sha256;
  std::string error;
  // Must follow the last write to the tree. The hash it hands back is what each verification below
  // checks the receipt against.
  if (!write_tree_receipt(tree, "main.js", {}, 1, &receipt_sha256, &error)) {
    std::fprintf(stderr, "write_tree_receipt: %s\n", error.c_str());
    return 1;
  }
  // Sealing comes after the receipt is written, and its time is part of the "receipt made" figure.
  seal_tree(tree);
  const double make_seconds = seconds_since(start);

  uint64_t bytes = 0;
  uint64_t files = 0;
  // Counts what is on disk after the receipt was made, so main.js and receipt.json are included
  // and the total is above 10,000.
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) bytes += entry.file_size(), ++files;
  std::printf("tree: %llu files, %.1f MB (receipt made in %.2f s)\n", static_cast<unsigned long long>(files),
              bytes / 1e6, make_seconds);

  // Each round prints its own line instead of a median, so differences between successive passes
  // stay visible.
  for (int round = 1; round <= 3; ++round) {
    start = std::chrono::steady_clock::now();
    if (!verify_artifact_tree(tree, tree / "receipt.json", receipt_sha256, {1, true}, nullptr, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    report(("verify_artifact_tree #" + std::to_string(round)).c_str(), seconds_since(start), files, bytes);
  }
  start = std::chrono::steady_clock::now();
  if (!check_artifact_seal(tree, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Uses the same file and byte totals as the rounds above, so the lines compare directly; MB/s
  // here means tree size over time, not bytes read.
  report("check_artifact_seal", seconds_since(start), files, bytes);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
