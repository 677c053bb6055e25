// The real program under a page that sends one envelope nested far beyond what the bridge
// reads: the host refuses it before anything walks it, the page's bridge stops for the
// rest of that document, and the next document's invokes reach the script again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture_layout.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

extern char** environ;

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

// The program with `cwd` as its working folder and its output in `log`.
pid_t start(const Layout& layout, const fs::path& cwd, const fs::path& log) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (const size_t eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : layout.env()) vars[name] = value.value_or("");
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = layout.exe().string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "posix_spawn " << exe;
  return rc == 0 ? pid : -1;
}

TEST(BridgeDepth, DeepPayloadBreaksOnlyItsDocument) {
  Layout layout(Scripts{{"main.js", kEntry}}, "tests/e2e/plim_fixture_page");
  app_testing::make_user_folders(layout);
  const fs::path work = layout.root() / "work";
  fs::create_directories(work / "app");
  std::ofstream(work / "app/index.html") << kPage;
  const fs::path log_path = layout.root() / "host.log";
  const pid_t pid = start(layout, work, log_path);
  ASSERT_GT(pid, 0);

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
