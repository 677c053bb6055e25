// How long the workspace service holds the script thread: writeAtomic of 4 KiB and of
// 32 MiB (new and digest-guarded, both flushed to disk), read of 32 MiB with its digest,
// and list of 10,000 entries. Printed per call, median of a few runs, in a folder under
// the system temporary folder (its file system decides the flush cost).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "modules/services/workspace_service.h"

namespace fs = std::filesystem;
using Yelt::Workspace::WorkspaceService;

namespace {

double median_ms(int runs, const std::function<void(int)>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "plim-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  fs::create_directory(dir / "many");
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / "many" / ("f" + std::to_string(i)));

  WorkspaceService service;
  const uint64_t root = service.openRoot(dir.string()).at("handle");
  const std::string small(4096, 's'), big(Yelt::Workspace::kMaxContentBytes, 'b');
  const auto write = [&](const std::string& name, const std::string& data, const nlohmann::json& expected) {
    return service.writeAtomic(root, name, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               {{"expectedDigest", expected}});
  };
  std::string digest;
  std::printf("%-40s %9.2f ms\n", "writeAtomic 4 KiB, new file",
              median_ms(9, [&](int i) { write("small" + std::to_string(i), small, nullptr); }));
  digest = write("small", small, nullptr).at("digest");
  std::printf("%-40s %9.2f ms\n", "writeAtomic 4 KiB, replacing",
              median_ms(9, [&](int) { digest = write("small", small, digest).at("digest"); }));
  std::printf("%-40s %9.2f ms\n", "writeAtomic 32 MiB, new file", median_ms(3, [&](int i) {
                write("big" + std::to_string(i), big, nullptr);
              }));
  digest = write("big", big, nullptr).at("digest");
  std::printf("%-40s %9.2f ms\n", "writeAtomic 32 MiB, replacing",
              median_ms(3, [&](int) { digest = write("big", big, digest).at("digest"); }));
  std::printf("%-40s %9.2f ms\n", "read 32 MiB with digest",
              median_ms(5, [&](int) { service.read(root, "big", Yelt::Workspace::kMaxContentBytes); }));
  std::printf("%-40s %9.2f ms\n", "list 10,000 entries",
              median_ms(5, [&](int) { service.list(root, "many", WorkspaceService::kMaxListEntries); }));
  fs::remove_all(dir);
  return 0;
}
