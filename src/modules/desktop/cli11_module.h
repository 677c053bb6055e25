#pragma once

// The `cli11` script module: the process's command line as string arrays, and a
// declarative parser: a plain script object describes the options, CLI11 parses, and one
// plain result object comes back. Stateless besides the argument lists captured at
// installation; main context only.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/qjs.h"

void install_cli11_module(std::shared_ptr<qjs::Context> context, int argc, char** argv);

namespace QjsCli11 {

enum class ValueKind { Bool = 0, Int64 = 1, Double = 2, String = 3, StringList = 4, Int64List = 5, DoubleList = 6 };

struct OptionSpec {
  std::string name;
  std::string flags;
  std::string description;
  ValueKind kind = ValueKind::String;
  bool required = false;
  bool positional = false;
  bool multi = false;
  int32_t expected = 0;
  qjs::Value default_value;
};

// One option's native variable; CLI11 writes into it through the reference it is given.
struct ValueSlot {
  ValueKind kind = ValueKind::String;
  std::variant<bool, int64_t, double, std::string, std::vector<std::string>, std::vector<int64_t>, std::vector<double>>
      value;
};

// Parses `args` (command-line order) against the description `spec`.
qjs::Value parse(qjs::Context& c, const qjs::Value& spec, std::vector<std::string> args);

}  // namespace QjsCli11
