#pragma once

#include <string>
#include <vector>

// The parsed command line. Asking for help is a parse error like any other: nothing
// prints usage. Arguments that match no option (such as "--after-update") are ignored.
struct PlimArgs {
  bool ok = false;
  bool dev = false;           // --dev, or a non-empty --dev-url
  bool dev_explicit = false;  // --dev itself
  bool dev_manifest_given = false;
  bool smoke = false;
  std::string manifest;
  std::string dev_manifest;
  std::string dev_url;
  std::string ui;
  std::string script;
  // Why the parse failed, naming the argument it refused ("--help", "--ui: ..."); empty on success.
  std::string refused;
  // The arguments that matched no option, in command-line order, without "--after-update"
  // (the updater self-sync reads that one from the argument vector itself).
  std::vector<std::string> ignored;
};

PlimArgs ParsePlimArgs(int argc, const char* const* argv);

// The options the parser knows, for messages: "--dev, --plim-smoke, --manifest <value>, ...".
std::string plim_options_text();

// Whether the options may start a build of this kind; the message is assigned in every
// case (empty when valid).
bool validate_plim_args(const PlimArgs& args, bool contract_build, bool shipping_build, std::string* message);
