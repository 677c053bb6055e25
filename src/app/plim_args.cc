/*
 * Turns the argument vector into a PlimArgs with CLI11, judges whether those options may start a
 * given kind of build, and lists the options for messages. Parsing never refuses a start by
 * itself: it records success or the reason in the result, and validate_plim_args must be called
 * afterwards to act on it. Each call builds its own parser, so no state is shared.
 */
#include "app/plim_args.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace {

// The parser and its options, bound to `args`: the parse and the options text both come
// from here, so a message never lists an option the parser does not know.
void register_options(CLI::App& cli, PlimArgs& args) {
  // Unknown arguments must not fail the parse; they are collected and reported as ignored.
  cli.allow_extras();
  cli.add_flag("--dev", args.dev);
  cli.add_flag("--plim-smoke", args.smoke);
  cli.add_option("--manifest", args.manifest);
  // The callback runs only when the option was given, which tells an empty path from an absent
  // option.
  cli.add_option("--dev-manifest", args.dev_manifest)->each([&](const std::string&) { args.dev_manifest_given = true; });
  cli.add_option("--dev-url", args.dev_url);
  cli.add_option("--ui", args.ui);
  cli.add_option("--script", args.script);
}

// What a parse error refused: the help request by the name it was given, else the
// library's text, which starts with the option concerned ("--ui: 1 required TEXT missing").
std::string refused_text(const CLI::ParseError& error, const std::vector<std::string>& given) {
  if (dynamic_cast<const CLI::CallForHelp*>(&error) || dynamic_cast<const CLI::CallForAllHelp*>(&error)) {
    const auto help = std::find_if(given.begin(), given.end(), [](const std::string& a) {
      // Finds the spelling the user typed, since the exception does not tell -h from --help.
      return a == "-h" || a == "--help" || a.rfind("--help=", 0) == 0;
    });
    return (help == given.end() ? std::string("--help") : *help) + " (no help text is printed)";
  }
  return error.what();
}

}  // namespace

PlimArgs ParsePlimArgs(int argc, const char* const* argv) {
  PlimArgs args;
  CLI::App cli{"", ""};
  register_options(cli, args);

  std::vector<std::string> given;
  if (argv) {
    for (int i = 1; i < argc; ++i)
      if (argv[i]) given.emplace_back(argv[i]);
  }
  // CLI11's vector overload takes the arguments last first: "--ui a.html" must go in as "a.html",
  // "--ui".
  std::vector<std::string> reversed(given.rbegin(), given.rend());
  try {
    cli.parse(reversed);
    args.ok = true;
    for (std::string& extra : cli.remaining())
      if (extra != "--after-update") args.ignored.push_back(std::move(extra));
  } catch (const CLI::ParseError& error) {
    args.ok = false;
    args.refused = refused_text(error, given);
  }
  // Saved before --dev-url can switch dev on, because --dev-manifest demands --dev itself.
  args.dev_explicit = args.dev;
  if (!args.dev_url.empty()) args.dev = true;
  return args;
}

std::string plim_options_text() {
  PlimArgs unused;
  CLI::App cli{"", ""};
  register_options(cli, unused);
  std::string text;
  for (const CLI::Option* option : cli.get_options()) {
    if (option == cli.get_help_ptr()) continue;
    if (!text.empty()) text += ", ";
    text += option->get_name();
    // Flags expect no value and have a minimum of 0, so only options that need one get the suffix.
    if (option->get_expected_min() > 0) text += " <value>";
  }
  return text;
}

bool validate_plim_args(const PlimArgs& args, bool contract_build, bool shipping_build, std::string* message) {
  // An empty text means valid: the message is stored and the verdict derived from the same string.
  const auto result = [&](const std::string& text) {
    if (message) *message = text;
    return text.empty();
  };
  if (!args.ok) {
    std::string text = "invalid command-line arguments";
    if (!args.refused.empty()) text += ": " + args.refused;
    return result(text + "; the options are " + plim_options_text());
  }
  if (args.dev_manifest_given) {
    if (!contract_build || shipping_build) return result("--dev-manifest requires a non-shipping contract build");
    if (!args.dev_explicit) return result("--dev-manifest requires explicit --dev");
    if (args.dev_manifest.empty()) return result("--dev-manifest requires a non-empty path");
  }
  if (contract_build && !args.manifest.empty())
    return result("contract builds use runtime.json; --manifest is a legacy-build option");
  return result("");
}
