// An OpenCL runtime answering from the devices a test configured, with the size-query
// protocol of clGetDeviceInfo.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vendor_stubs.h"

namespace {
std::mutex mutex;
std::vector<OpenClStubDevice> devices;
unsigned platforms = 0;
// Kept apart from the platform count so the runtime can claim more platforms than it hands out.
unsigned reported_platforms = 0;
// Platform handles are 1-based indexes; device handles point into `devices`.
void* platform_handle(unsigned index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1)); }

// Serves both steps of a query. With a null out only the size is given; with a buffer the value is
// copied if it fits. A 4-byte value into a capacity of 2 returns -30 and copies nothing, though
// the size has already been written.
int32_t answer(const void* value, size_t size, size_t capacity, void* out, size_t* size_out) {
  if (size_out) *size_out = size;
  if (out) {
    if (capacity < size) return -30;
    std::memcpy(out, value, size);
  }
  return 0;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void opencl_stub_configure(const OpenClStubState* state) {
  std::lock_guard lock(mutex);
  // An empty vector may pass a null pointer with a count of 0, which is still a valid empty range.
  // Replacing the elements ends the life of device handles given out earlier.
  devices.assign(state->devices, state->devices + state->deviceCount);
  platforms = state->platformCount;
  reported_platforms = state->reportedPlatforms;
}

__attribute__((visibility("default"))) int32_t clGetPlatformIDs(uint32_t entries, void** ids, uint32_t* count) {
  if (count) *count = reported_platforms;
  // Stops at the smaller of the caller's room and the real platforms. With 65 claimed and 2 real,
  // ids from the third on are left unwritten.
  for (unsigned i = 0; ids && i < entries && i < platforms; ++i) ids[i] = platform_handle(i);
  return reported_platforms ? 0 : -1001;
}

__attribute__((visibility("default"))) int32_t clGetDeviceIDs(void* platform, uint64_t type, uint32_t entries,
                                                              void** ids, uint32_t* count) {
  if (type != 4) return -30;
  // Undoes the 1-based handle, so handle 1 is platform 0. A null handle wraps to the largest
  // unsigned number and matches no device of the tests.
  const auto index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(platform) - 1);
  uint32_t n = 0;
  for (auto& device : devices) {
    if (device.platform != index) continue;
    // Counting goes on when the room is used up: two devices with one entry write one handle and
    // report 2.
    if (ids && n < entries) ids[n] = &device;
    ++n;
  }
  if (count) *count = n;
  return n ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t clGetDeviceInfo(void* handle, uint32_t param, size_t capacity,
                                                               void* out, size_t* size_out) {
  const auto& d = *static_cast<const OpenClStubDevice*>(handle);
  switch (param) {
    // String sizes include the terminator, so "OpenCL 3.0 Fixture" with its 18 characters answers
    // 19.
    case 0x1030: return answer(d.extensions, std::strlen(d.extensions) + 1, capacity, out, size_out);
    case 0x102F: return answer(d.version, std::strlen(d.version) + 1, capacity, out, size_out);
    case 0x1001: return answer(&d.vendorId, 4, capacity, out, size_out);
    case 0x1002: return answer(&d.computeUnits, 4, capacity, out, size_out);
    case 0x100C: return answer(&d.maxClock, 4, capacity, out, size_out);
    // Answered whether or not the device lists the PCI extension, so a caller that skips the
    // extension check would get a location for a device that must have none.
    case 0x410F: {
      const uint32_t bus[4] = {d.pciDomain, d.pciBus, d.pciDevice, d.pciFunction};
      return answer(bus, sizeof bus, capacity, out, size_out);
    }
    default: return -30;
  }
}
}
