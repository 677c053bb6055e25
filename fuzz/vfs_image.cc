// One stored entry of the embedded file table (raw bytes, or "VFSZ": magic, decoded size,
// one zstd frame), read both ways the host reads it: the cached read and the private copy
// under limits and a budget. The first byte chooses a dictionary and the limits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/vfs.h"
#include "fuzz_input.h"

namespace {

// The dictionary an entry may be packed with; the seeds use the same text.
constexpr char kDictionary[] = "shared dictionary text: hello from the embedded files, the embedded files";

// The cached read trusts the decoded size in the header and allocates it up front (the
// table is the build's own output, and a failed allocation reads as a corrupt entry).
// Headers above this bound are left to the private copy, which checks the size against
// its limit first, so that the fuzzer's allocation limit does not report them.
constexpr uint64_t kCachedReadBound = uint64_t{1} << 26;

struct Budget {
  uint64_t staging = 0;
  uint64_t output = 0;
  bool refuse_output = false;
};

uint64_t header_size(const std::vector<uint8_t>& entry) {
  uint64_t d = 0;
  for (int i = 7; i >= 0; --i) d = (d << 8) | entry[4 + static_cast<size_t>(i)];
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  const bool with_dictionary = (selector & 1) != 0;
  const auto rest = input.rest();
  // The table points into this storage until the next input registers the path again.
  static std::vector<uint8_t> entry;
  entry.assign(rest.begin(), rest.end());

  const vfs::EmbeddedFile row{"fuzz/entry", entry.data(), entry.size(),
                              with_dictionary ? reinterpret_cast<const unsigned char*>(kDictionary) : nullptr,
                              with_dictionary ? sizeof kDictionary - 1 : 0};
  vfs::Vfs& files = *vfs::Vfs::GetInstance();
  files.register_entries(&row, 1);

  Budget budget;
  budget.refuse_output = (selector & 2) != 0;
  vfs::ReadOptions options;
  options.max_output_bytes = (selector & 4) ? 64 : kCachedReadBound;
  options.user = &budget;
  options.reserve_staging = [](void* user, uint64_t n) {
    static_cast<Budget*>(user)->staging += n;
    return true;
  };
  options.release_staging = [](void* user, uint64_t n) { static_cast<Budget*>(user)->staging -= n; };
  options.reserve_output = [](void* user, uint64_t n) {
    auto* b = static_cast<Budget*>(user);
    if (b->refuse_output) return false;
    b->output += n;
    return true;
  };
  options.release_output = [](void* user, uint64_t n) { static_cast<Budget*>(user)->output -= n; };

  const vfs::SharedReadResult shared = files.read_shared("fuzz/entry", options);
  // Staging is always given back; the output reservation stays only with bytes handed over.
  if (budget.staging != 0) __builtin_trap();
  const bool ok = shared.status == vfs::ReadStatus::ok;
  if (ok != (shared.bytes != nullptr)) __builtin_trap();
  if (budget.output != (ok ? shared.bytes->size() : 0)) __builtin_trap();

  const bool compressed = entry.size() >= 4 && std::memcmp(entry.data(), "VFSZ", 4) == 0;
  if (compressed && entry.size() >= 12 && header_size(entry) > kCachedReadBound) return 0;
  const vfs::View view = files.read("fuzz/entry");
  // Both reads decode the same entry: where the private copy succeeds the cached read
  // gives the same bytes, and a corrupt entry reads as empty both ways.
  if (ok && !shared.bytes->empty() &&
      (view.size != shared.bytes->size() || std::memcmp(view.data, shared.bytes->data(), view.size) != 0))
    __builtin_trap();
  if (shared.status == vfs::ReadStatus::corrupt && !view.empty()) __builtin_trap();
  // A second cached read comes from the decoded cache and must not change.
  const vfs::View again = files.read("fuzz/entry");
  if (again.size != view.size || (view.size && std::memcmp(again.data, view.data, view.size) != 0)) __builtin_trap();
  return 0;
}
