// Runs every saved input of one fuzz target through its entry point: a crash, a
// sanitizer report or a trap in the target fails the suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void run_all(const fs::path& dir) {
  for (const auto& file : files_in(dir)) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty vector's data() may be null; the fuzzer never passes null.
    static const uint8_t kNothing = 0;
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size()), 0);
  }
}

TEST(FUZZ_SUITE, SeedCorpusIsNotEmpty) { EXPECT_FALSE(files_in(FUZZ_CORPUS_DIR).empty()); }

TEST(FUZZ_SUITE, SeedCorpusRuns) { run_all(FUZZ_CORPUS_DIR); }

TEST(FUZZ_SUITE, RegressionsRun) { run_all(FUZZ_REGRESSIONS_DIR); }

}  // namespace
