#pragma once

// The script objects of the hardware records: a new plain object per record whose
// properties are set in the record's field order (so that enumeration shows that order),
// optional numbers as null when unknown, lists as new arrays. A refusal of the engine
// (out of memory) throws qjs::exception with the script exception pending.
#include <vector>

#include "engine/qjs.h"
#include "modules/hardware/hardware_records.h"

namespace hwinfo {

qjs::Value batteryToValue(JSContext* ctx, const BatteryInfo& battery);
qjs::Value cpuToValue(JSContext* ctx, const CpuInfo& cpu);
qjs::Value diskToValue(JSContext* ctx, const DiskInfo& disk);
qjs::Value gpuToValue(JSContext* ctx, const GpuInfo& gpu);
qjs::Value gpuTelemetryItemToValue(JSContext* ctx, const GpuTelemetryInfo& item);
qjs::Value mainboardToValue(JSContext* ctx, const MainboardInfo& board);
qjs::Value memoryToValue(JSContext* ctx, const MemoryInfo& memory);
qjs::Value networkToValue(JSContext* ctx, const NetworkInfo& network);
qjs::Value osToValue(JSContext* ctx, const OsInfo& os);
qjs::Value hardwareInfoToValue(JSContext* ctx, const HardwareInfo& info);
qjs::Value systemStatusToValue(JSContext* ctx, const SystemStatus& status);

qjs::Value diskListToValue(JSContext* ctx, const std::vector<DiskInfo>& disks);
qjs::Value gpuTelemetryToValue(JSContext* ctx, const std::vector<GpuTelemetryInfo>& items);
// Each text up to its first NUL.
qjs::Value stringListToValue(JSContext* ctx, const std::vector<std::string>& texts);
// null for a negative or NaN value, else the number.
qjs::Value optionalNumberToValue(JSContext* ctx, double value);

// An array of the records, each converted by `convert`.
template <typename Record, typename Convert>
qjs::Value listToValue(JSContext* ctx, const std::vector<Record>& records, Convert convert) {
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const Record& record : records) {
    if (JS_SetPropertyUint32(ctx, array.get(), index++, convert(ctx, record).release()) < 0) throw qjs::exception(ctx);
  }
  return array;
}

// Sets the properties of one new object in call order, the order enumeration shows.
class ObjectWriter {
 public:
  explicit ObjectWriter(JSContext* ctx) : ctx_(ctx), object_(qjs::Value::checked(ctx, JS_NewObject(ctx))) {}

  ObjectWriter& value(const char* name, qjs::Value v) {
    if (JS_DefinePropertyValueStr(ctx_, object_.get(), name, v.release(), JS_PROP_C_W_E) < 0) {
      throw qjs::exception(ctx_);
    }
    return *this;
  }
  ObjectWriter& text(const char* name, const std::string& t) {
    return value(name, qjs::Value::checked(ctx_, JS_NewStringLen(ctx_, t.data(), t.size())));
  }
  ObjectWriter& int32(const char* name, int32_t n) { return value(name, qjs::Value(ctx_, JS_NewInt32(ctx_, n))); }
  ObjectWriter& number(const char* name, double n) { return value(name, qjs::Value(ctx_, JS_NewFloat64(ctx_, n))); }
  ObjectWriter& boolean(const char* name, bool b) { return value(name, qjs::Value(ctx_, JS_NewBool(ctx_, b))); }
  ObjectWriter& optional(const char* name, double n) { return value(name, optionalNumberToValue(ctx_, n)); }
  template <typename T>
  ObjectWriter& numbers(const char* name, const std::vector<T>& list) {
    return value(name, listToValue(ctx_, list, [](JSContext* c, T n) {
                   return qjs::Value(c, JS_NewFloat64(c, static_cast<double>(n)));
                 }));
  }

  qjs::Value done() { return std::move(object_); }

 private:
  JSContext* ctx_;
  qjs::Value object_;
};

}  // namespace hwinfo
