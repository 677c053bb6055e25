#include "app/plim_args.h"

#include <CLI/CLI.hpp>

#include <vector>

PlimArgs ParsePlimArgs(int argc, const char* const* argv) {
  PlimArgs args;
  CLI::App cli{"", ""};
  cli.allow_extras();
  cli.add_flag("--dev", args.dev);
  cli.add_flag("--plim-smoke", args.smoke);
  cli.add_option("--manifest", args.manifest);
  cli.add_option("--dev-manifest", args.dev_manifest)->each([&](const std::string&) { args.dev_manifest_given = true; });
  cli.add_option("--dev-url", args.dev_url);
  cli.add_option("--ui", args.ui);
  cli.add_option("--script", args.script);

  std::vector<std::string> reversed;
  if (argv) {
    for (int i = argc - 1; i >= 1; --i)
      if (argv[i]) reversed.emplace_back(argv[i]);
  }
  try {
    cli.parse(reversed);
    args.ok = true;
  } catch (const CLI::ParseError&) {
    args.ok = false;
  }
  args.dev_explicit = args.dev;
  if (!args.dev_url.empty()) args.dev = true;
  return args;
}

bool validate_plim_args(const PlimArgs& args, bool contract_build, bool shipping_build, std::string* message) {
  const auto result = [&](const char* text) {
    if (message) *message = text;
    return *text == '\0';
  };
  if (!args.ok) return result("invalid command-line arguments");
  if (args.dev_manifest_given) {
    if (!contract_build || shipping_build) return result("--dev-manifest requires a non-shipping contract build");
    if (!args.dev_explicit) return result("--dev-manifest requires explicit --dev");
    if (args.dev_manifest.empty()) return result("--dev-manifest requires a non-empty path");
  }
  if (contract_build && !args.manifest.empty())
    return result("contract builds use runtime.json; --manifest is a legacy-build option");
  return result("");
}
