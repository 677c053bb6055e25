// The real program under a page that sends one envelope nested far beyond what the bridge
// reads: the host refuses it before anything walks it, the page's bridge stops for the
// rest of that document, and the next document's invokes reach the script again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fixture_layout.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using app_testing::count;
using app_testing::Layout;
using app_testing::Scripts;

namespace {

// Logs each echoed payload; the page ends the run with "app.exit".
constexpr const char* kEntry = R"(import * as plim from 'plim';
export function init() {
  plim.registerHandler('e2e.echo', (p) => { console.log('e2e-echo ' + JSON.stringify(p)); return p; });
}
)";

// A page in the working folder's app/ replaces the embedded one. The first document
// invokes once (so its bridge is ready and the page has seen its own envelope), posts an
// envelope whose payload is 100,000 arrays deep and an invoke behind it straight to the
// host, then waits for go.txt (which the test writes once the host has refused the deep
// text) and reloads. The second document finds go.txt, invokes again and ends the run.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>deep</title><script>
let seen = null;
window.__engine_post_message = (text) => {
  seen = seen || JSON.parse(text);
  window.webkit.messageHandlers.engine.postMessage(text);
};
const go = () => fetch('go.txt', {cache: 'no-store'}).then((r) => r.ok, () => false);
(async () => {
  if (await go()) {
    await Plim.invoke('e2e.echo', 'second document');
    Plim.invoke('app.exit');
    return;
  }
  await Plim.invoke('e2e.echo', 'first document');
  const depth = 100000;
  const header = '{"v":1,"instance":' + JSON.stringify(seen.instance) + ',"generation":' + seen.generation;
  window.webkit.messageHandlers.engine.postMessage(
      header + ',"id":"deep","type":"invoke","name":"e2e.echo","payload":' + '['.repeat(depth) + ']'.repeat(depth) + '}');
  window.webkit.messageHandlers.engine.postMessage(
      header + ',"id":"after","type":"invoke","name":"e2e.echo","payload":"after the deep text"}');
  while (!(await go())) await new Promise((resolve) => setTimeout(resolve, 50));
  location.reload();
})();
</script>)";

TEST(BridgeDepth, DeepPayloadBreaksOnlyItsDocument) {
  Layout layout(Scripts{{"main.js", kEntry}}, "tests/e2e/plim_fixture_page");
  app_testing::make_user_folders(layout);
  const fs::path work = layout.root() / "work";
  fs::create_directories(work / "app");
  std::ofstream(work / "app/index.html") << kPage;
  const fs::path log_path = layout.root() / "host.log";
  const pid_t pid = testing_support::spawn_logged({layout.exe().string()}, layout.env(), log_path, work);

  std::optional<int> exit_code;
  const auto exited = [&] {
    int status = 0;
    if (!exit_code && waitpid(pid, &status, WNOHANG) == pid)
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code.has_value();
  };
  const auto log = [&] { return fs::exists(log_path) ? testing_support::read_file(log_path) : std::string(); };
  const std::string refused =
      "[WebViewBridge] page broke the protocol (malformed_frame: bridge envelope nests deeper than 1000 levels)";

  EXPECT_TRUE(testing_support::eventually([&] { return exited() || log().find(refused) != std::string::npos; }))
      << log();
  EXPECT_FALSE(exit_code) << "the host ended on the deep text\n" << log();
  std::ofstream(work / "app/go.txt") << "go";
  EXPECT_TRUE(testing_support::eventually(exited)) << log();
  if (!exit_code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  const std::string text = log();
  EXPECT_EQ(exit_code, 0) << text;
  EXPECT_EQ(count(text, "e2e-echo \"first document\""), 1u) << text;
  EXPECT_EQ(count(text, refused), 1u) << text;
  EXPECT_EQ(count(text, "after the deep text"), 0u) << "the broken document reached the script\n" << text;
  EXPECT_EQ(count(text, "e2e-echo \"second document\""), 1u) << text;
  EXPECT_EQ(count(text, "[PlimApp] quit requested: app.exit"), 1u) << text;
}

}  // namespace
