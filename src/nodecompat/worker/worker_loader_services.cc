/*
 * Holds the process-wide table of loader functions and decides whether a path lies below one of
 * the allowed folders.
 */
#include "nodecompat/worker/worker_loader_services.h"

#include <system_error>

namespace NodeCompat::Qjs {

namespace {
WorkerLoaderServices services;  // written once at start-up, before any worker thread
}  // namespace

bool code_path_allowed(const std::filesystem::path& path, const std::optional<PathList>& allowed_roots) {
  if (!allowed_roots) return true;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  for (const std::filesystem::path& root : *allowed_roots) {
    // Compares whole components: below /app, /app/lib/a.js gives lib/a.js and passes, while
    // /app2/a.js gives ../app2/a.js and does not.
    const std::filesystem::path rel = real.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

void set_worker_loader_services(const WorkerLoaderServices& s) { services = s; }
const WorkerLoaderServices& worker_loader_services() { return services; }

}  // namespace NodeCompat::Qjs
