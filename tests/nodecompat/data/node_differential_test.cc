// The same script under Node.js 20 and under the engine: every line must be equal.

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "data_fixture.h"
#include "support/subprocess.h"

namespace {

// getline drops the line ends and yields no extra entry after a final newline, so the newline that
// node -p prints does not change the count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NodeDifferential, EncodingsAndBuffersMatchNode20) {
  std::string why_not;
  const std::string node = testing_support::node20_path(why_not);
  if (node.empty()) GTEST_SKIP() << why_not;

  const std::string script = data_testing::data_js_path("node_differential.js");
  // With -p, Node prints the value of the eval, which is the script's last expression. The
  // engine's run returns that same value for the same source.
  const auto from_node = testing_support::run_process(
      {node, "-p", "eval(require('fs').readFileSync(process.argv[1], 'utf8'))", script});
  ASSERT_EQ(from_node.exit_code, 0) << from_node.err;

  data_testing::DataEngine e;
  const std::string ours = e.run(data_testing::data_js("node_differential.js"), "node_differential.js");
  const auto expected = lines(from_node.out);
  const auto got = lines(ours);
  // Guards against a script that yields next to nothing and so matches trivially. The size check
  // after it keeps got[i] in range.
  ASSERT_GT(expected.size(), 50u);
  ASSERT_EQ(got.size(), expected.size()) << ours;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
}

}  // namespace
