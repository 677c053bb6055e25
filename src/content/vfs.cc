/*
 * Serves files embedded in the executable by normalized path and expands "VFSZ" entries on demand.
 * register_entries records pointers and raises a generation number for the path; read and
 * read_shared copy a compressed entry under mutex_ and decompress it with the lock released. read
 * then locks again and caches the result if the generation is unchanged, returning a view into the
 * cache. read_shared takes from that cache when it can, but returns its own copy and charges
 * staging and output bytes to the caller's budget.
 */
#include "content/vfs.h"

#include <zstd.h>

#include <cstring>
#include <new>

namespace vfs {

namespace {

constexpr size_t kHeaderSize = 12;

bool has_magic(const uint8_t* data, uint64_t size) {
  return data && size >= 4 && std::memcmp(data, "VFSZ", 4) == 0;
}

// Needs at least kHeaderSize readable bytes; both read paths check that before calling.
uint64_t header_size_field(const uint8_t* data) {
  uint64_t d = 0;
  // Starts at the highest byte, so the first one ends up lowest: 00 01 followed by six zero bytes
  // gives 256.
  for (int i = 7; i >= 0; --i) d = (d << 8) | data[4 + i];
  return d;
}

// Checks the frame against the header's decoded size. An undeclared content size is
// accepted; an error or a different declared size is not.
bool frame_matches_header(const uint8_t* data, uint64_t size, uint64_t decoded_size) {
  // The subtraction would wrap around for a size below kHeaderSize, so callers must have ruled
  // that out.
  const unsigned long long declared = ZSTD_getFrameContentSize(data + kHeaderSize, size - kHeaderSize);
  if (declared == ZSTD_CONTENTSIZE_ERROR) return false;
  return declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == decoded_size;
}

enum class Inflate { ok, no_context, failed };

// Decompresses the frame after the header into out (D bytes, at least one allocated).
Inflate inflate_entry(const uint8_t* data, uint64_t size, const uint8_t* dict, size_t dict_size, uint8_t* out,
                      uint64_t decoded_size) {
  // An empty file still gets one byte of room, matching the one-byte buffer its callers allocate.
  const size_t capacity = decoded_size == 0 ? 1 : static_cast<size_t>(decoded_size);
  size_t r;
  if (dict && dict_size) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return Inflate::no_context;
    r = ZSTD_decompress_usingDict(ctx, out, capacity, data + kHeaderSize, size - kHeaderSize, dict, dict_size);
    ZSTD_freeDCtx(ctx);
  } else {
    r = ZSTD_decompress(out, capacity, data + kHeaderSize, size - kHeaderSize);
  }
  // A frame without a declared size passes frame_matches_header, so its real length is first
  // checked here. With decoded_size 0 and capacity 1, a frame that yields one byte gives r == 1
  // and fails.
  return !ZSTD_isError(r) && r == decoded_size ? Inflate::ok : Inflate::failed;
}

}  // namespace

// Splits at slashes and rebuilds the path from the segments it keeps: "C:\a\.\b\..\c.txt" loses
// "C:/", skips ".", drops "b" at "..", and becomes "a/c.txt".
std::string normalize_path(std::string_view path) {
  if (path.empty()) return {};
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t pos = 0;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    pos = 2;
    if (p.size() > 2 && p[2] == '/') pos = 3;
  }
  // The kept segments are views into p, so p must not change until out has been built.
  std::vector<std::string_view> kept;
  std::string_view rest(p);
  rest.remove_prefix(pos);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to drop is ignored, so "../../a" becomes "a" and no result climbs
      // above the root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out;
}

void Vfs::register_entries(const EmbeddedFile* table, size_t count) {
  if (!table || count == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    const EmbeddedFile& row = table[i];
    if (!row.path) continue;
    std::string path = normalize_path(row.path);
    if (path.empty()) continue;
    files_[path] = Stored{row.data, row.size};
    // A path registered again without a dictionary must lose its old one, or the new entry would
    // be decompressed with it.
    if (row.dict && row.dict_size) dictionaries_[path] = Stored{row.dict, row.dict_size};
    else dictionaries_.erase(path);
    // A new path starts at 0 and gets generation 1. The wrap goes to 1 as well, which keeps 0 free
    // for "no generation known".
    uint64_t& generation = generations_[path];
    generation = generation == UINT64_MAX ? 1 : generation + 1;
    // This frees the buffer that earlier views of the decoded file point into; the next read
    // decodes the new entry.
    decoded_.erase(path);
  }
}

bool Vfs::exists(std::string_view path) {
  const std::string key = normalize_path(path);
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.count(key) != 0;
}

View Vfs::read(std::string_view path) {
  const std::string key = normalize_path(path);
  if (key.empty()) return {};

  std::vector<uint8_t> stored, dict;
  Stored file{};
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The view points into the vector's heap buffer, which stays in place when the map grows.
    if (auto it = decoded_.find(key); it != decoded_.end())
      return View{it->second.bytes.data(), static_cast<size_t>(it->second.size)};
    auto f = files_.find(key);
    if (f == files_.end()) return {};
    file = f->second;
    if (auto g = generations_.find(key); g != generations_.end()) generation = g->second;
    if (!file.data) return {};
    // A raw entry is viewed where it was registered, without a copy or a cache entry.
    if (!has_magic(file.data, file.size)) return View{file.data, static_cast<size_t>(file.size)};
    // Decompression runs unlocked on private copies so that readers of other files
    // never wait for it.
    stored.assign(file.data, file.data + file.size);
    if (auto d = dictionaries_.find(key); d != dictionaries_.end())
      dict.assign(d->second.data, d->second.data + d->second.size);
  }

  if (stored.size() < kHeaderSize) return {};
  const uint64_t decoded_size = header_size_field(stored.data());
  if (!frame_matches_header(stored.data(), stored.size(), decoded_size)) return {};
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(decoded_size == 0 ? 1 : static_cast<size_t>(decoded_size));
  } catch (const std::exception&) {
    return {};  // a header naming an impossible size is a corrupt entry, not a crash
  }
  if (inflate_entry(stored.data(), stored.size(), dict.data(), dict.size(), buffer.data(), decoded_size) !=
      Inflate::ok)
    return {};

  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have decoded the same file meanwhile. Its entry must stay, because views
  // into that buffer may already be in use.
  if (auto it = decoded_.find(key); it != decoded_.end())
    return View{it->second.bytes.data(), static_cast<size_t>(it->second.size)};
  auto f = files_.find(key);
  auto g = generations_.find(key);
  // A registration during decompression has raised the generation, so this buffer holds the old
  // content. It is dropped and this call returns an empty view.
  if (f == files_.end() || g == generations_.end() || g->second != generation || f->second.size != file.size)
    return {};
  auto& entry = decoded_[key] = Decoded{std::move(buffer), decoded_size, generation};
  return View{entry.bytes.data(), static_cast<size_t>(entry.size)};
}

SharedReadResult Vfs::read_shared(std::string_view path, const ReadOptions& options) {
  SharedReadResult result;
  const auto cancelled = [&] { return options.is_cancelled && options.is_cancelled(options.user); };
  const auto reserve = [&](bool (*fn)(void*, uint64_t), uint64_t n) { return !fn || fn(options.user, n); };

  const std::string key = normalize_path(path);
  if (key.empty()) {
    result.status = ReadStatus::invalid_path;
    return result;
  }
  if (cancelled()) {
    result.status = ReadStatus::cancelled;
    return result;
  }

  uint64_t staged = 0;
  uint64_t output_reserved = 0;
  // A flag, not the amount, records the output reservation, because an empty file reserves 0 bytes
  // and must still release them.
  bool output_held = false;
  const auto release_staging = [&] {
    if (staged && options.release_staging) options.release_staging(options.user, staged);
    // Zeroing makes a second call harmless: on cancellation hand_over releases the staging and
    // then finish asks again.
    staged = 0;
  };
  const auto release_output = [&] {
    if (output_held && options.release_output) options.release_output(options.user, output_reserved);
    output_held = false;
  };
  // Leaves the output reservation alone, so a path that holds one must call release_output before
  // it comes here.
  const auto finish = [&](ReadStatus status) {
    release_staging();
    result.status = status;
    result.bytes.reset();
    return result;
  };

  // The bytes go to the caller together with their output reservation, unless the
  // caller cancelled meanwhile.
  const auto hand_over = [&](std::shared_ptr<std::vector<uint8_t>> bytes) {
    release_staging();
    if (cancelled()) {
      release_output();
      return finish(ReadStatus::cancelled);
    }
    result.bytes = std::move(bytes);
    result.status = ReadStatus::ok;
    return result;
  };

  try {
    std::shared_ptr<std::vector<uint8_t>> copy;
    std::vector<uint8_t> dict;
    bool already_decoded = false;
    {
      // reserve_staging is called with this lock held, so that callback must not call back into
      // the Vfs: std::mutex is not recursive. The returns inside this block skip finish because
      // nothing is reserved yet.
      std::lock_guard<std::mutex> lock(mutex_);
      auto f = files_.find(key);
      // A null pointer with size 0 is a valid empty file; with any other size it counts as not
      // found.
      if (f == files_.end() || (!f->second.data && f->second.size != 0)) {
        result.status = ReadStatus::not_found;
        return result;
      }
      auto g = generations_.find(key);
      result.generation = g == generations_.end() ? 0 : g->second;

      auto c = decoded_.find(key);
      if (c != decoded_.end() && c->second.generation == result.generation) {
        const uint64_t n = c->second.size;
        if (n > options.max_output_bytes) {
          result.status = ReadStatus::too_large;
          return result;
        }
        if (!reserve(options.reserve_staging, n)) {
          result.status = ReadStatus::budget_refused;
          return result;
        }
        staged = n;
        // Copies n bytes rather than the whole vector, since the cached buffer of an empty file
        // holds one spare byte.
        copy = std::make_shared<std::vector<uint8_t>>(c->second.bytes.begin(),
                                                      c->second.bytes.begin() + static_cast<ptrdiff_t>(n));
        already_decoded = true;
      } else {
        const uint64_t s = f->second.size;
        uint64_t dict_size = 0;
        auto d = dictionaries_.find(key);
        if (d != dictionaries_.end()) dict_size = d->second.size;
        // The first test catches wraparound: s = UINT64_MAX with a one-byte dictionary sums to 0,
        // which would pass the limit.
        if (s + dict_size < s || s > options.max_stored_bytes || s + dict_size > options.max_stored_bytes) {
          result.status = ReadStatus::too_large;
          return result;
        }
        if (!reserve(options.reserve_staging, s + dict_size)) {
          result.status = ReadStatus::budget_refused;
          return result;
        }
        staged = s + dict_size;
        copy = std::make_shared<std::vector<uint8_t>>();
        if (s) copy->assign(f->second.data, f->second.data + s);
        if (d != dictionaries_.end()) dict.assign(d->second.data, d->second.data + d->second.size);
      }
    }

    if (cancelled()) return finish(ReadStatus::cancelled);

    // Decoded content may itself begin with "VFSZ"; the flag keeps it from being expanded a second
    // time.
    if (!already_decoded && has_magic(copy->data(), copy->size())) {
      if (copy->size() < kHeaderSize) return finish(ReadStatus::corrupt);
      const uint64_t decoded_size = header_size_field(copy->data());
      if (!frame_matches_header(copy->data(), copy->size(), decoded_size)) return finish(ReadStatus::corrupt);
      // The limit and the budget are applied to the header's size before the output buffer is
      // allocated.
      if (decoded_size > options.max_output_bytes) return finish(ReadStatus::too_large);
      if (!reserve(options.reserve_output, decoded_size)) return finish(ReadStatus::budget_refused);
      output_reserved = decoded_size;
      output_held = true;
      auto out = std::make_shared<std::vector<uint8_t>>(decoded_size == 0 ? 1 : static_cast<size_t>(decoded_size));
      switch (inflate_entry(copy->data(), copy->size(), dict.data(), dict.size(), out->data(), decoded_size)) {
        case Inflate::ok: break;
        case Inflate::no_context: release_output(); return finish(ReadStatus::out_of_memory);
        case Inflate::failed: release_output(); return finish(ReadStatus::corrupt);
      }
      // Cuts the spare byte of an empty file, so the caller sees size 0.
      out->resize(static_cast<size_t>(decoded_size));
      return hand_over(std::move(out));
    }

    const uint64_t n = copy->size();
    if (n > options.max_output_bytes) return finish(ReadStatus::too_large);
    // The staged copy itself becomes the output, so its bytes count in both budgets until
    // hand_over releases the staging.
    if (!reserve(options.reserve_output, n)) return finish(ReadStatus::budget_refused);
    output_reserved = n;
    output_held = true;
    return hand_over(std::move(copy));
  } catch (const std::exception&) {
    // A failed allocation can land here with either reservation held; release_output returns the
    // one and finish the other.
    release_output();
    return finish(ReadStatus::out_of_memory);
  }
}

std::vector<std::string> Vfs::roots() {
  std::lock_guard<std::mutex> lock(mutex_);
  return roots_;
}

std::vector<std::string> get_roots() { return Vfs::GetInstance()->roots(); }

}  // namespace vfs
