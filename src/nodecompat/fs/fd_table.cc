/*
 * Maps descriptor numbers to open-file state, with one inner map per context in a table private to
 * the calling thread. Opening a file draws a number and files a new state under it. Lookups hand
 * out shared pointers, so an operation already holding a state keeps it alive after its number is
 * removed.
 */
#include "nodecompat/fs/fd_table.h"

#include <atomic>
#include <stdexcept>
#include <unordered_map>

#include "nodecompat/fs/fs_errors.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

using DescriptorMap = std::unordered_map<int32_t, std::shared_ptr<NativeFdState>>;

std::atomic<int32_t> fd_counter{100};

std::unordered_map<JSContext*, DescriptorMap>& fd_table() {
  thread_local std::unordered_map<JSContext*, DescriptorMap> table;
  return table;
}

}  // namespace

// fetch_add returns the old value, so the first number is 100. Atomic signed arithmetic wraps, so
// the call after 2147483647 sees a negative value and throws.
int32_t next_sync_fd() {
  const int32_t fd = fd_counter.fetch_add(1);
  if (fd <= 0) throw std::runtime_error("sync fd token space exhausted");
  return fd;
}

int32_t add_descriptor(JSContext* ctx, std::shared_ptr<NativeFileHandle> handle, bool append) {
  const int32_t fd = next_sync_fd();
  auto state = std::make_shared<NativeFdState>();
  state->handle = std::move(handle);
  state->append = append;
  fd_table()[ctx][fd] = std::move(state);
  return fd;
}

// Uses find at both levels, because operator[] would leave an empty map behind for a context that
// has no descriptors.
std::shared_ptr<NativeFdState> find_fd(JSContext* ctx, int32_t fd) {
  auto& table = fd_table();
  auto map = table.find(ctx);
  if (map == table.end()) return nullptr;
  auto entry = map->second.find(fd);
  if (entry == map->second.end() || !entry->second || !entry->second->handle) return nullptr;
  return entry->second;
}

std::shared_ptr<NativeFdState> lookup_fd(qjs::Context& context, int32_t fd, const std::string& syscall) {
  if (auto state = find_fd(context.ctx, fd)) return state;
  throw_fs_error(context, "EBADF", syscall, std::nullopt, fd);
}

std::shared_ptr<NativeFdState> lookup_open_fd(qjs::Context& context, int32_t fd, const std::string& syscall) {
  auto state = lookup_fd(context, fd, syscall);
  if (state->handle->is_closed()) throw_fs_error(context, "EBADF", syscall, std::nullopt, fd);
  return state;
}

void remove_descriptor(JSContext* ctx, int32_t fd) {
  auto& table = fd_table();
  auto map = table.find(ctx);
  if (map == table.end()) return;
  map->second.erase(fd);
  if (map->second.empty()) table.erase(map);
}

void erase_descriptors(JSContext* ctx) { fd_table().erase(ctx); }

}  // namespace NodeCompat::Qjs::fs_internal
