/*
 * Checks command-line handling in its two stages: ParsePlimArgs turns argv into a PlimArgs, noting
 * what it ignored or refused, and validate_plim_args then judges that result against the kind of
 * build. The validation table feeds its rows through the same parse helper, so a refusal by the
 * parser is seen there as a complete user message.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/plim_args.h"

namespace {

// Puts a program name at index 0, so the tests list only real arguments.
PlimArgs parse(std::vector<const char*> args) {
  args.insert(args.begin(), "plim");
  return ParsePlimArgs(static_cast<int>(args.size()), args.data());
}

TEST(PlimArgs, Parse) {
  auto a = parse({});
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.dev || a.dev_explicit || a.dev_manifest_given || a.smoke);

  a = parse({"--dev", "--plim-smoke", "--ui", "page.html", "--script=app.js"});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.dev && a.dev_explicit && a.smoke);
  EXPECT_EQ(a.ui, "page.html");
  EXPECT_EQ(a.script, "app.js");

  // A development URL turns dev on without marking it explicit; --dev-manifest requires the
  // explicit flag, so the two are kept apart.
  a = parse({"--dev-url", "http://localhost:5173"});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.dev);
  EXPECT_FALSE(a.dev_explicit);

  a = parse({"--after-update", "stray", "--version", "--unknown=1"});
  EXPECT_TRUE(a.ok) << "extras are ignored";
  EXPECT_EQ(a.ignored, (std::vector<std::string>{"stray", "--version", "--unknown=1"}))
      << "the updater reads --after-update itself";
  EXPECT_EQ(a.refused, "");

  // Each refusal names the argument it refused.
  const std::pair<std::vector<const char*>, const char*> refusals[] = {
      {{"-h"}, "-h (no help text is printed)"},
      {{"--ui", "x", "--help"}, "--help (no help text is printed)"},
      {{"--ui"}, "--ui: 1 required TEXT missing"},
      {{"--ui="}, "--ui: 1 required TEXT missing"},
  };
  for (const auto& [args, refused] : refusals) {
    a = parse(args);
    EXPECT_FALSE(a.ok) << refused;
    EXPECT_EQ(a.refused, refused);
    EXPECT_TRUE(a.ignored.empty()) << refused;
  }

  a = parse({"--dev-manifest", ""});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.dev_manifest_given) << "an empty value still counts as given";

  // A null entry is skipped and does not end the scan: --dev after it is still found.
  const char* with_null[] = {"plim", nullptr, "--dev"};
  EXPECT_TRUE(ParsePlimArgs(3, with_null).dev);
  EXPECT_TRUE(ParsePlimArgs(0, nullptr).ok);
}

TEST(PlimArgs, Validate) {
  struct Case {
    std::vector<const char*> args;
    bool contract, shipping;
    const char* message;
  };
  // The build check comes first: an empty --dev-manifest in a shipping build reports the build,
  // not the missing --dev or the empty path. An empty --manifest passes even in a contract build,
  // where a non-empty one is refused.
  const Case cases[] = {
      {{}, true, true, ""},
      {{"-h"}, true, true,
       "invalid command-line arguments: -h (no help text is printed); the options are --dev, --plim-smoke, "
       "--manifest <value>, --dev-manifest <value>, --dev-url <value>, --ui <value>, --script <value>"},
      {{"--dev-manifest", ""}, true, true, "--dev-manifest requires a non-shipping contract build"},
      {{"--dev-manifest", "m.json"}, false, false, "--dev-manifest requires a non-shipping contract build"},
      {{"--dev-manifest", "m.json"}, true, false, "--dev-manifest requires explicit --dev"},
      {{"--dev", "--dev-manifest", ""}, true, false, "--dev-manifest requires a non-empty path"},
      {{"--dev", "--dev-manifest", "m.json", "--manifest", "x.json"}, true, false,
       "contract builds use runtime.json; --manifest is a legacy-build option"},
      {{"--dev", "--dev-manifest", "m.json"}, true, false, ""},
      {{"--manifest", "x.json"}, true, true, "contract builds use runtime.json; --manifest is a legacy-build option"},
      {{"--manifest", ""}, true, true, ""},
      {{"--manifest", "x.json"}, false, true, ""},
  };
  for (const auto& c : cases) {
    // Starts with old text because a successful check must clear the message, not just leave it
    // alone.
    std::string message = "stale";
    const bool valid = validate_plim_args(parse(c.args), c.contract, c.shipping, &message);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(valid, *c.message == '\0') << c.message;
  }
  EXPECT_TRUE(validate_plim_args(parse({}), true, true, nullptr));
}

}  // namespace
