// A management library answering from the devices a test configured; it counts its
// initialisations and shutdowns.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "vendor_stubs.h"

namespace {
// Held while the device list is replaced and while a handle is taken from it.
std::mutex mutex;
std::vector<NvmlStubDevice> devices;
unsigned reported = 0;
// Atomic, so threads can count their calls without taking the mutex.
std::atomic<int> inits{0};
std::atomic<int> shutdowns{0};

// A handle is the address of an element of the devices vector, so it is good only until the next
// nvml_stub_configure replaces the elements.
const NvmlStubDevice* device_of(void* handle) { return static_cast<const NvmlStubDevice*>(handle); }
}  // namespace

extern "C" {

// Copies the entries, so the caller's array may go afterwards, and sets both counters to zero so
// that each configuration counts from the start. Default visibility keeps the name reachable by
// dlsym even in a build that hides symbols.
__attribute__((visibility("default"))) void nvml_stub_configure(const NvmlStubState* state) {
  std::lock_guard lock(mutex);
  devices.assign(state->devices, state->devices + state->deviceCount);
  reported = state->reportedCount;
  inits = 0;
  shutdowns = 0;
}
__attribute__((visibility("default"))) int nvml_stub_inits() { return inits; }
__attribute__((visibility("default"))) int nvml_stub_shutdowns() { return shutdowns; }

// Every call is counted, also a repeated one, which lets a test prove that a session was opened
// just once. Zero is NVML's success code.
__attribute__((visibility("default"))) int nvmlInit_v2() {
  ++inits;
  return 0;
}
__attribute__((visibility("default"))) int nvmlShutdown() {
  ++shutdowns;
  return 0;
}
// May claim more devices than exist; the handle lookup then fails for the indexes past the list.
__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned* count) {
  *count = reported;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** handle) {
  std::lock_guard lock(mutex);
  // With three devices, indexes 0 to 2 get a handle and 3 gets an error, leaving the output
  // untouched.
  if (index >= devices.size()) return 2;
  *handle = &devices[index];
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetPciInfo_v3(void* handle, char* info) {
  // busIdLegacy[16], domain, bus, device, pciDeviceId, pciSubSystemId, busId[32]
  std::memcpy(info + 16 + 3 * 4, &device_of(handle)->pciDeviceId, 4);
  // The offsets come to 28 for the PCI id and 36 for the bus id, which fills the last 32 bytes.
  // The other fields are not written, so a caller has to read the location from the bus id text.
  std::memcpy(info + 16 + 5 * 4, device_of(handle)->busId, 32);
  return 0;
}
// The order is total, free, used: 8 GiB, 6 GiB and 2 GiB for the test's cards.
__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(void* handle, unsigned long long* memory) {
  memory[0] = device_of(handle)->memoryTotal;
  memory[1] = device_of(handle)->memoryTotal - device_of(handle)->memoryUsed;
  memory[2] = device_of(handle)->memoryUsed;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetNumGpuCores(void* handle, unsigned* value) {
  *value = device_of(handle)->cores;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetMaxClockInfo(void* handle, int type, unsigned* value) {
  // Only type 0, the graphics clock, has a maximum here; other types fail without writing a value.
  if (type != 0) return 2;
  *value = device_of(handle)->maxGraphicsClock;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetMemoryBusWidth(void* handle, unsigned* value) {
  *value = device_of(handle)->busWidth;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetVbiosVersion(void* handle, char* text, unsigned length) {
  // strncpy fills the rest of the buffer with zeros but adds no terminator when the text takes the
  // whole length. The fixture's 14 characters need a length of at least 15.
  std::strncpy(text, device_of(handle)->vbios, length);
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void* handle, unsigned* rates) {
  rates[0] = device_of(handle)->utilizationGpu;
  rates[1] = 0;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* handle, int sensor, unsigned* value) {
  if (sensor != 0) return 2;
  *value = device_of(handle)->temperature;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetPowerUsage(void* handle, unsigned* value) {
  *value = device_of(handle)->powerMilliwatts;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetClockInfo(void* handle, int type, unsigned* value) {
  // Type 0 gives the graphics clock and 2 the memory clock, 1500 and 7000 for the test's cards;
  // other types are an error.
  if (type != 0 && type != 2) return 2;
  *value = type == 0 ? device_of(handle)->graphicsClock : device_of(handle)->memoryClock;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetFanSpeed(void* handle, unsigned* value) {
  *value = device_of(handle)->fanPct;
  return 0;
}
}
