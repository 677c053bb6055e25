// The record-level rules of the graphics collectors: identity texts, the two merges, the
// counter parsers and the validity rules of readings.
#include <gtest/gtest.h>

#include <cmath>

#include "modules/hardware/gpu/display_devices.h"
#include "modules/hardware/gpu/gpu_ids.h"
#include "modules/hardware/gpu/gpu_merge.h"
#include "modules/hardware/gpu/gpu_telemetry.h"
#include "modules/hardware/gpu/sysfs_adapter_api.h"

namespace monitor {
namespace {

// An adapter record as the merges receive it, keyed by its LUID. A negative bus leaves the PCI
// location unset, and vendor and driver version stay empty, so that a test can see what a display
// device adds.
GpuInfo adapter(const std::string& luid, const std::string& pnp, int bus = -1, const std::string& name = "") {
  GpuInfo g;
  g.name = name.empty() ? luid : name;
  g.vendorId = "10DE";
  g.deviceId = "2484";
  g.adapterLuid = luid;
  g.deviceKey = "luid:" + luid;
  g.pnpDeviceId = pnp;
  g.source = "dxgi";
  if (bus >= 0) set_pci_location(g, {0, static_cast<uint32_t>(bus), 0, 0});
  return g;
}

// The counterpart from the display device list. The path keeps the case it was given while the key
// is in upper case, and the ids are cut from the path, so a path without VEN_ and DEV_ parts would
// give a record without a model.
GpuInfo display(const std::string& pnp, const std::string& name = "Display", int bus = -1) {
  GpuInfo d;
  d.pnpDeviceId = pnp;
  d.deviceKey = "pnp:" + to_upper_ascii(pnp);
  d.source = "setupapi";
  d.vendorId = extract_hex_id(pnp, "VEN_");
  d.deviceId = extract_hex_id(pnp, "DEV_");
  d.name = name;
  d.vendor = "NVIDIA Corporation";
  d.driverVersion = "535.54.03";
  if (bus >= 0) set_pci_location(d, {0, static_cast<uint32_t>(bus), 0, 0});
  return d;
}

TEST(GpuIds, HexIdsLuidsAndInstancePaths) {
  EXPECT_EQ(format_hex_id(0x10de, 4), "10DE");
  EXPECT_EQ(format_hex_id(0x3, 2), "03");
  // The low half packs bus, device and function as bus * 256 + device * 8 + function, so bus 3
  // gives 0x300.
  EXPECT_EQ(luid_text({0, 0x03, 0, 0}), "00000000:00000300");
  // The domain fills the high half. The largest bus, device and function give 0xFF00 + 31 * 8 + 7
  // = 0xFFFF, so the parts fill the low bits without overlapping.
  EXPECT_EQ(luid_text({0x10000, 0xFF, 31, 7}), "00010000:0000FFFF");
  const auto back = location_of_luid("00010000:0000FFFF");
  ASSERT_TRUE(back);
  EXPECT_EQ(luid_text(*back), "00010000:0000FFFF");
  EXPECT_FALSE(location_of_luid(""));
  EXPECT_FALSE(parse_pci_slot("0000:01:00"));
  // The digits are hexadecimal: 20 means device 32.
  EXPECT_FALSE(parse_pci_slot("0000:01:20.0"));  // device above 31
  EXPECT_FALSE(parse_pci_slot("0000:01:00.0/x"));

  struct Case {
    const char* path;
    const char* normalized;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pci\\ven_10de&dev_2484\\4&2f0b1f1c&0&0008", "PCI\\VEN_10DE&DEV_2484\\4&2F0B1F1C&0&0008"},
           {"\\\\?\\PCI\\VEN_1002&DEV_73BF\\0000:03:00.0\\{guid}", "PCI\\VEN_1002&DEV_73BF\\0000:03:00.0"},
           {"ACPI\\PNP0A03\\0", "ACPI\\PNP0A03\\0"},
           {"PCI\\VEN_8086&DEV_9A49", ""},  // no instance part
           {"HDAUDIO\\FUNC_01\\X", ""},
       }) {
    EXPECT_EQ(normalize_device_instance_id(c.path), c.normalized) << c.path;
  }

  struct HexCase {
    const char* id;
    const char* tag;
    const char* hex;
  };
  // An id counts only with exactly four hexadecimal digits followed by &, a backslash or the end
  // of the text. Anything else gives an empty text, not a shortened id.
  for (const HexCase& c : std::initializer_list<HexCase>{
           {"PCI\\VEN_10de&DEV_2484&SUBSYS_404C1458\\0000:01:00.0", "VEN_", "10DE"},
           {"PCI\\VEN_10DE&DEV_2484", "DEV_", "2484"},
           {"PCI\\VEN_10DE\\X", "VEN_", "10DE"},
           {"PCI\\VEN_10D&DEV_2484", "VEN_", ""},     // three digits
           {"PCI\\VEN_10DEX&DEV_2484", "VEN_", ""},   // a fifth character
           {"PCI\\VEN_10DG&DEV_2484", "VEN_", ""},    // not hexadecimal
           {"PCI\\DEV_2484", "VEN_", ""},
       }) {
    EXPECT_EQ(extract_hex_id(c.id, c.tag), c.hex) << c.id;
  }
  EXPECT_EQ(vendor_name(0x1022), "AMD");
  EXPECT_EQ(vendor_name(0x5143), "Qualcomm");
  EXPECT_EQ(vendor_name(0x1AF4), "");
  // The readable part follows the semicolon; without one the whole text is kept, so a name is not
  // lost.
  EXPECT_EQ(display_name("@oem1.inf,%nv%;NVIDIA GeForce"), "NVIDIA GeForce");
  EXPECT_EQ(display_name("@oem1.inf,%nv%"), "@oem1.inf,%nv%");
}

TEST(MergeByDeviceKey, OneDeviceUnderTwoLuids) {
  // The later record brings the PCI location the kept one lacks: its fields win.
  auto merged = merge_by_device_key({adapter("00000000:00000200", "pci\\ven_10de&dev_2484\\1", -1, "first"),
                                     adapter("00000000:00000100", "PCI\\VEN_10DE&DEV_2484\\1", 1, "second"),
                                     adapter("00000000:00000300", "")});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].name, "second");
  EXPECT_EQ(merged[0].deviceKey, "pnp:PCI\\VEN_10DE&DEV_2484\\1");
  EXPECT_EQ(merged[0].adapterLuids, (std::vector<std::string>{"00000000:00000100", "00000000:00000200"}));
  EXPECT_EQ(merged[1].deviceKey, "luid:00000000:00000300");
  EXPECT_EQ(merged[1].adapterLuids, std::vector<std::string>{"00000000:00000300"});

  // Both located: the first keeps its fields; a repeated LUID is listed once.
  merged = merge_by_device_key({adapter("00000000:00000100", "P\\PCI\\A\\1", 1, "first"),
                                adapter("00000000:00000100", "P\\PCI\\A\\1", 2, "second")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].name, "first");
  EXPECT_EQ(merged[0].adapterLuids, std::vector<std::string>{"00000000:00000100"});

  // With neither path nor key nothing shows that two records are the same device, so they are kept
  // apart.
  GpuInfo keyless;
  EXPECT_EQ(merge_by_device_key({keyless, keyless}).size(), 2u);
}

TEST(MergeDisplayDevices, MatchesCopiesAndAppends) {
  // By instance path, ignoring case: driver details move over, the key stays.
  auto list = merge_display_devices({adapter("00000000:00000100", "PCI\\VEN_10DE&DEV_2484\\0000:01:00.0", 1)},
                                    {display("pci\\ven_10de&dev_2484\\0000:01:00.0")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "dxgi+setupapi");
  EXPECT_EQ(list[0].driverVersion, "535.54.03");
  EXPECT_EQ(list[0].pnpDeviceId, "pci\\ven_10de&dev_2484\\0000:01:00.0");
  EXPECT_EQ(list[0].deviceKey, "luid:00000000:00000100");

  // By ids alone when the adapter is the only one of its model; the device lends its location.
  GpuInfo lone = adapter("00000000:00000100", "");
  // With the adapter's vendor empty, the name expected below can only come from the device.
  lone.vendor.clear();
  list = merge_display_devices({lone}, {display("PCI\\VEN_10DE&DEV_2484\\X", "Display", 4)});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pciBusId, "04:00.0");
  EXPECT_EQ(list[0].vendor, "NVIDIA Corporation");

  // Two of one model without locations match nothing by ids; the unlocated device is then a
  // duplicate, the unnamed one is never appended, a new device is.
  list = merge_display_devices({adapter("00000000:00000100", ""), adapter("00000000:00000200", "")},
                               {display("PCI\\VEN_10DE&DEV_2484\\A"), display("PCI\\VEN_10DE&DEV_1EB8\\B", ""),
                                display("PCI\\VEN_10DE&DEV_1EB8\\C", "Tesla")});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].source, "dxgi");
  EXPECT_EQ(list[1].source, "dxgi");
  EXPECT_EQ(list[2].name, "Tesla");

  // An adapter that two devices would match takes neither; both are then duplicates of it.
  list = merge_display_devices({adapter("00000000:00000100", "", 1)},
                               {display("PCI\\VEN_10DE&DEV_2484\\A", "A", 1), display("PCI\\VEN_10DE&DEV_2484\\B", "B", 1)});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "dxgi");

  // A linked adapter is never matched.
  GpuInfo linked = adapter("00000000:00000100", "PCI\\VEN_10DE&DEV_2484\\A", 1);
  // The paths are equal, so only the adapter count of 2 stands in the way of a match. The device
  // is still recognised as listed and is not appended.
  linked.physicalAdapterCount = 2;
  list = merge_display_devices({linked}, {display("PCI\\VEN_10DE&DEV_2484\\A")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "dxgi");
}

TEST(MergeDisplayDevices, IsAlreadyListed) {
  // When both records have a path, the paths alone decide, which is why the second row differs in
  // spite of the same model and bus. Model and location are compared only when a path is missing,
  // and a record without a location then counts as listed.
  const std::vector<GpuInfo> list = {adapter("00000000:00000100", "PCI\\VEN_10DE&DEV_2484\\A", 1)};
  struct Case {
    GpuInfo record;
    bool listed;
  };
  for (const auto& [record, listed] : std::initializer_list<Case>{
           {display("pci\\ven_10de&dev_2484\\a"), true},            // same path, other case
           {display("PCI\\VEN_10DE&DEV_2484\\B", "x", 1), false},   // both have paths: they differ
           {adapter("00000000:00000200", "", 1), true},             // same model and location
           {adapter("00000000:00000200", "", 2), false},            // same model elsewhere
           {adapter("00000000:00000200", ""), true},                // same model, no location
       }) {
    EXPECT_EQ(is_already_listed(list, record), listed) << record.pnpDeviceId << " " << record.pciBus;
  }
}

TEST(DrmFdinfo, ParsesUsage) {
  // Only engine times in ns are taken up: the copy engine, given in us, and the capacity and
  // memory lines are left out. An engine at 0 ns stays, since a later reading needs it as a
  // starting point.
  const auto usage = parse_drm_fdinfo(
      "pos:\t0\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t42\n"
      "drm-engine-render:\t123456789 ns\ndrm-engine-capacity-video:\t2\ndrm-engine-video:\t0 ns\n"
      "drm-engine-copy:\t5 us\ndrm-memory-vram:\t100 KiB\n");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->pdev, "0000:00:02.0");
  EXPECT_EQ(usage->client_id, 42u);
  EXPECT_EQ(usage->engine_ns, (std::map<std::string, uint64_t>{{"render", 123456789}, {"video", 0}}));
  // Descriptors of ordinary files have no drm lines and give no usage.
  EXPECT_FALSE(parse_drm_fdinfo("pos:\t0\nflags:\t02\n"));
  // The device and the client id are both required: one tells which adapter the time belongs to,
  // the other lets descriptors of one client be counted once.
  EXPECT_FALSE(parse_drm_fdinfo("drm-pdev:\t0000:00:02.0\ndrm-engine-render:\t1 ns\n"));  // no client id
  EXPECT_FALSE(parse_drm_fdinfo("drm-client-id:\t1\ndrm-engine-render:\t1 ns\n"));         // no device
}

TEST(GpuReadings, HzToMhzDpmTablesAndStatus) {
  struct Case {
    uint64_t hz;
    uint64_t max;
    int64_t mhz;
  };
  // Division drops the remainder, so 1999999 Hz is 1 MHz. A rate of 0 is a real reading only
  // beside a plausible maximum; without one, or with 100000000000 Hz as the maximum, it gives -1.
  // The same figure as the rate itself is refused too.
  for (const Case& c : std::initializer_list<Case>{{1500000000, 2000000000, 1500},
                                                   {1999999, 0, 1},
                                                   {0, 1000000, 0},
                                                   {0, 0, -1},
                                                   {0, 100000000000, -1},
                                                   {100000000000, 0, -1}}) {
    EXPECT_EQ(hz_to_mhz(c.hz, c.max), c.mhz) << c.hz << " " << c.max;
  }
  EXPECT_EQ(top_dpm_level_hz("0: 500Mhz\n1: 2250Mhz *\n"), 2250000000u);
  // A line that does not start with a level number is no level, even with the star, and without
  // levels the result is 0.
  EXPECT_EQ(top_dpm_level_hz("S: 19Mhz *\n"), 0u);

  GpuTelemetryInfo t;
  // The flag matters only while there is no figure: it chooses between warming-up and unavailable.
  // One valid figure gives ok.
  EXPECT_EQ(telemetry_status(t, true), "warming-up");
  EXPECT_EQ(telemetry_status(t, false), "unavailable");
  t.powerWatts = 0.0;  // a reading of 0 is a reading
  EXPECT_EQ(telemetry_status(t, true), "ok");
  // NaN replaces the 0 set above and does not count as a figure.
  t.powerWatts = std::nan("");
  EXPECT_EQ(telemetry_status(t, false), "unavailable");

  GpuCounterSample sample;
  // Samples under one LUID add up. The 5 is dropped whole instead of being clamped, and the
  // negative one is ignored, so the final 1 brings the sum exactly to INT64_MAX. Had -1 been
  // added, the sum would end one lower.
  add_memory_sample(sample, "L", INT64_MAX - 1);
  add_memory_sample(sample, "L", 5);  // would overflow: skipped
  add_memory_sample(sample, "L", -1);
  add_memory_sample(sample, "L", 1);
  EXPECT_EQ(sample.memory["L"], INT64_MAX);
}

}  // namespace
}  // namespace monitor
