/*
 * Adds OpenCL figures to the adapter records. add_opencl_details loads the runtime, list_gpus
 * collects the GPU devices that reveal their PCI position, and each record is then paired with a
 * device by vendor and LUID text. The device pointers belong to the runtime, so everything asked
 * of them must happen while the local Library object is alive.
 */
#include "modules/hardware/gpu/opencl_details.h"

#include <dlfcn.h>

#include <algorithm>
#include <limits>

#include "modules/hardware/gpu/gpu_ids.h"

namespace monitor {
namespace {

struct OpenClPlatform;
using GetPlatformIdsFn = int32_t (*)(uint32_t, OpenClPlatform**, uint32_t*);
using GetDeviceIdsFn = int32_t (*)(OpenClPlatform*, uint64_t, uint32_t, OpenClDevice**, uint32_t*);

constexpr uint64_t kDeviceTypeGpu = 4;
constexpr uint32_t kDeviceVendorId = 0x1001;
constexpr uint32_t kDeviceMaxComputeUnits = 0x1002;
constexpr uint32_t kDeviceMaxClockFrequency = 0x100C;
constexpr uint32_t kDeviceVersion = 0x102F;
constexpr uint32_t kDeviceExtensions = 0x1030;
constexpr uint32_t kDevicePciBusInfo = 0x410F;
// The two count limits bound the vectors that are sized from numbers the runtime reports.
constexpr uint32_t kMaxPlatforms = 64;
constexpr uint32_t kMaxDevices = 128;
constexpr size_t kMaxInfoBytes = 0x100000;

// The runtime writes straight into this structure, so the four 32-bit fields must keep the order
// and size that cl_khr_pci_bus_info defines, 16 bytes in all.
struct PciBusInfo {
  uint32_t domain;
  uint32_t bus;
  uint32_t device;
  uint32_t function;
};

// Owns the dlopen handle and closes it on destruction. Copying is disabled because a second owner
// would close the same handle again.
class Library {
 public:
  Library() : handle_(dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename Fn>
  Fn entry(const char* name) const {
    // Gives null for a failed load as well as for a missing symbol, so callers need only one test.
    // Fn must match the real signature, as the cast is unchecked.
    return handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

// Suits parameters of fixed size only: T has to be exactly the type the parameter returns. On
// false the content of value should not be used.
template <typename T>
bool read_value(ClGetDeviceInfoFn get_info, OpenClDevice* device, uint32_t param, T& value) {
  return get_info(device, param, sizeof value, &value, nullptr) == 0;
}

// Asks for platforms and devices in two steps each: first the count, then the list in a vector of
// that size. A failure on the platform level gives an empty result, while a failing platform or
// device is merely skipped.
std::vector<OpenClGpu> list_gpus(GetPlatformIdsFn get_platforms, GetDeviceIdsFn get_devices,
                                 ClGetDeviceInfoFn get_info) {
  std::vector<OpenClGpu> gpus;
  uint32_t platform_count = 0;
  if (get_platforms(0, nullptr, &platform_count) != 0 || platform_count < 1 || platform_count > kMaxPlatforms) {
    return gpus;
  }
  std::vector<OpenClPlatform*> platforms(platform_count);
  if (get_platforms(platform_count, platforms.data(), nullptr) != 0) return gpus;
  for (OpenClPlatform* platform : platforms) {
    uint32_t device_count = 0;
    if (get_devices(platform, kDeviceTypeGpu, 0, nullptr, &device_count) != 0 || device_count < 1 ||
        device_count > kMaxDevices) {
      continue;
    }
    std::vector<OpenClDevice*> devices(device_count);
    if (get_devices(platform, kDeviceTypeGpu, device_count, devices.data(), nullptr) != 0) continue;
    for (OpenClDevice* device : devices) {
      // The padding lets the search below match a whole name even at either end of the list.
      // Without the spaces, a longer name that merely contains this one would match too.
      const std::string extensions = " " + opencl_info_text(get_info, device, kDeviceExtensions) + " ";
      if (extensions.find(" cl_khr_pci_bus_info ") == std::string::npos) continue;
      PciBusInfo bus{};
      uint32_t vendor = 0;
      // A device without a readable position or vendor cannot be paired with a record, so it is
      // dropped.
      if (!read_value(get_info, device, kDevicePciBusInfo, bus) ||
          !read_value(get_info, device, kDeviceVendorId, vendor)) {
        continue;
      }
      // PCI gives the bus 8 bits, the device 5 and the function 3, so larger values cannot be a
      // real position.
      if (bus.bus > 255 || bus.device > 31 || bus.function > 7) continue;
      // The position goes through luid_text so that it can be compared as plain text with a
      // record's adapterLuids.
      gpus.push_back({device, vendor, luid_text({bus.domain, bus.bus, bus.device, bus.function})});
    }
  }
  return gpus;
}

}  // namespace

std::string opencl_info_text(ClGetDeviceInfoFn get_info, OpenClDevice* device, uint32_t param) {
  size_t size = 0;
  if (get_info(device, param, 0, nullptr, &size) != 0 || size < 1 || size > kMaxInfoBytes) return {};
  // The byte beyond the reported size stays zero, so find below always meets a NUL, even if the
  // runtime's text has none. For "abc" with its NUL the size is 4, the buffer 5, and the result is
  // cut to 3 characters.
  std::string buffer(size + 1, '\0');
  if (get_info(device, param, size, buffer.data(), nullptr) != 0) return {};
  buffer.resize(buffer.find('\0'));
  return buffer;
}

void add_opencl_details(std::vector<GpuInfo>& list) {
  // Declared first and kept to the end of the function, because the resolved functions and the
  // devices in gpus are usable only while the runtime is loaded.
  const Library library;
  const auto get_platforms = library.entry<GetPlatformIdsFn>("clGetPlatformIDs");
  const auto get_devices = library.entry<GetDeviceIdsFn>("clGetDeviceIDs");
  const auto get_info = library.entry<ClGetDeviceInfoFn>("clGetDeviceInfo");
  if (!get_platforms || !get_devices || !get_info) return;
  const std::vector<OpenClGpu> gpus = list_gpus(get_platforms, get_devices, get_info);
  for (GpuInfo& record : list) {
    // One OpenCL device cannot stand for a record that covers several linked adapters.
    if (record.physicalAdapterCount > 1) continue;
    const OpenClGpu* match = nullptr;
    int matches = 0;
    for (const OpenClGpu& gpu : gpus) {
      if (format_hex_id(gpu.vendorId, 4) != record.vendorId) continue;
      if (std::find(record.adapterLuids.begin(), record.adapterLuids.end(), gpu.luid) == record.adapterLuids.end()) {
        continue;
      }
      ++matches;
      match = &gpu;
    }
    // If two platforms expose the same GPU, matches is 2 and the record is left alone, since their
    // figures may differ.
    if (matches != 1) continue;
    uint32_t units = 0;
    if (read_value(get_info, match->device, kDeviceMaxComputeUnits, units) && units >= 1 &&
        units <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      record.computeUnits = static_cast<int32_t>(units);
      record.computeUnitSource = "opencl";
    }
    uint32_t clock = 0;
    // Only a frequency still at 0 is filled, so a value set earlier keeps both its number and its
    // source. A clock of 0 or of all one bits is not taken as a reading.
    if (record.frequencyMHz == 0 && read_value(get_info, match->device, kDeviceMaxClockFrequency, clock) &&
        clock >= 1 && clock < 0xFFFFFFFFu) {
      record.frequencyMHz = clock;
      record.frequencySource = "opencl-max-clock";
    }
    // Assigned without a test: a version that cannot be read makes the field empty.
    record.openclVersion = opencl_info_text(get_info, match->device, kDeviceVersion);
  }
}

}  // namespace monitor
