#pragma once

// The stand-ins for the NVIDIA management library and the OpenCL runtime that the vendor
// tests build and put on the loader's path. Tests reach their settings through dlsym on the
// same sonames the collectors load.
#include <cstdint>

struct NvmlStubDevice {
  char busId[32];
  unsigned pciDeviceId;  // device id << 16 | vendor id
  unsigned long long memoryTotal;
  unsigned long long memoryUsed;
  unsigned cores;
  unsigned maxGraphicsClock;
  unsigned busWidth;
  unsigned temperature;
  unsigned powerMilliwatts;
  unsigned graphicsClock;
  unsigned memoryClock;
  unsigned fanPct;
  unsigned utilizationGpu;
  char vbios[32];
};

struct NvmlStubState {
  const NvmlStubDevice* devices;
  unsigned deviceCount;
  unsigned reportedCount;  // what nvmlDeviceGetCount_v2 answers
};

struct OpenClStubDevice {
  unsigned platform;
  const char* extensions;
  const char* version;
  uint32_t vendorId;
  uint32_t pciDomain, pciBus, pciDevice, pciFunction;
  uint32_t computeUnits;
  uint32_t maxClock;
};

struct OpenClStubState {
  const OpenClStubDevice* devices;
  unsigned deviceCount;
  unsigned platformCount;
  unsigned reportedPlatforms;  // what clGetPlatformIDs answers
};

// Entry points of the stubs besides the libraries' own.
using NvmlStubConfigureFn = void (*)(const NvmlStubState*);
using NvmlStubCountFn = int (*)();  // "nvml_stub_inits", "nvml_stub_shutdowns"
using OpenClStubConfigureFn = void (*)(const OpenClStubState*);
