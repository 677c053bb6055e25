/*
 * Lets one copy per identity run by holding a lock on a file named after the identity's hash. The
 * hash gives a fixed-length name whatever characters the identity holds, and the open handle,
 * moved to the caller's box, is the lock itself.
 */
#include "app/single_instance.h"

#include <fmt/format.h>

#include "platform/instance_lock/instance_lock.h"

uint64_t single_instance_hash(std::string_view identity) {
  uint64_t h = 0x14650fb0739d0383ULL;
  // Unsigned, so bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  for (unsigned char b : identity) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string single_instance_name(std::string_view identity) {
  return fmt::format("Plim.{:016x}", single_instance_hash(identity));
}

bool acquire_single_instance(SingleInstanceLock* box, const std::string& identity,
                             const std::filesystem::path& /*data_root*/, std::string* message,
                             const std::filesystem::path& lock_folder) {
  auto fail = [message](std::string text) {
    if (message) *message = std::move(text);
    return false;
  };
  // An empty identity would hash to the bare start value, and all such programs would share
  // "Plim.14650fb0739d0383.lock".
  if (identity.empty()) return fail("single-instance identity is empty");
  platform::FileHandle handle;
  std::string error;
  const std::string file_name = single_instance_name(identity) + ".lock";
  const platform::LockOutcome outcome = lock_folder.empty()
                                            ? platform::try_instance_lock(file_name, &handle, &error)
                                            : platform::try_instance_lock_in(lock_folder, file_name, &handle, &error);
  switch (outcome) {
    case platform::LockOutcome::busy:
      return fail("another instance owns identity " + identity);
    case platform::LockOutcome::failed:
      return fail(std::move(error));
    case platform::LockOutcome::acquired:
      break;
  }
  // The box changes only on success.
  box->handle = std::move(handle);
  return true;
}
