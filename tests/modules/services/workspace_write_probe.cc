// Two writes in a fresh process, for tests that watch its system calls: the target is
// created with "one", then replaced with "two". The process id goes to <root>/pid first.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "modules/services/workspace_service.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream(std::string(argv[1]) + "/pid") << getpid() << "\n";
  try {
    Yelt::Workspace::WorkspaceService service;
    const uint64_t root = service.openRoot(argv[1]).at("handle");
    const auto bytes = [](const char* text) { return reinterpret_cast<const uint8_t*>(text); };
    const nlohmann::json first = service.writeAtomic(root, argv[2], bytes("one"), 3, {{"expectedDigest", nullptr}});
    service.writeAtomic(root, argv[2], bytes("two"), 3, {{"expectedDigest", first.at("digest")}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
