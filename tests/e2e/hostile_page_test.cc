// The real program under pages that misbehave: frames that try to reach the bridge, a page
// that stops running or falls behind while its script floods it, a script handler that never
// returns when the window closes, and a document that is returned to through the history.
// Each page replaces the embedded one from the run's working folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "page_host.h"
#include "support/eventually.h"
#include "support/net/peer_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace page_testing;
using app_testing::count;
using nlohmann::json;

// The entry script of these tests: logs each report as one "e2e-report <json>" line, answers
// "e2e.echo", and logs anything that reaches "e2e.forged". `extra` adds to its body.
std::string entry_script(const std::string& extra = "") {
  return "import * as plim from 'plim';\n"
         "export function init() {\n"
         "  plim.registerHandler('e2e.report', (r) => { console.log('e2e-report ' + JSON.stringify(r)); return true; });\n"
         "  plim.registerHandler('e2e.echo', (p) => ({ echoed: p }));\n"
         "  plim.registerHandler('e2e.forged', (p) => { console.log('e2e-forged ' + JSON.stringify(p)); return true; });\n"
         "}\n" +
         extra;
}

// A report with `step` among the host's reports; null when there is none.
json report_of(const Host& host, const std::string& step) {
  for (const json& r : host.reports())
    if (r.value("step", "") == step) return r;
  return nullptr;
}

// The process's children named `name` (the kernel keeps the first 15 characters of a name).
std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && text.substr(open + 1, close - open - 1) == name.substr(0, 15)) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Whether the process runs still: it exists and has not ended (a zombie has ended).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The run's one web process, once the page has shown.
int web_process(const Host& host) {
  const std::vector<int> web = children_named(host.pid(), "WebKitWebProcess");
  EXPECT_EQ(web.size(), 1u);
  return web.empty() ? -1 : web.front();
}

class HostilePage : public ::testing::Test {
 protected:
  // The page's files below the working folder's "app".
  void page(const std::string& name, const std::string& text) const { work_.write("app/" + name, text); }
  HostOptions options(std::vector<std::string> args = {}) const { return {{}, std::move(args), work_.path()}; }

  testing_support::TempDir work_;
};

// What a frame tries: the host's handler if it sees one, its own page object, and the
// channel's handshake to its own window and to its parent, each with an invoke forged with
// the public id and a text that is no envelope; then it tells its parent what it saw.
constexpr const char* kFrame = R"(<!doctype html><meta charset="utf-8"><script>
const forged = (how) => JSON.stringify({v: 1, instance: 'com.plim.e2e-page', generation: 0, id: how,
                                        type: 'invoke', name: 'e2e.forged', payload: {from: location.origin, how}});
const tried = {origin: location.origin};
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.engine;
tried.handler = !!handler;
if (handler) { handler.postMessage(forged('handler')); handler.postMessage('{not json'); }
tried.pageObject = typeof window.Plim;
for (const [how, target] of [['own', window], ['parent', parent]]) {
  const channel = new MessageChannel();
  target.postMessage('plim:page-channel', '*', [channel.port2]);
  channel.port1.postMessage(forged(how));
  channel.port1.postMessage('{not json');
}
parent.postMessage({frameReport: tried}, '*');
</script>)";

// A frame of the app's own origin and one of a server on loopback try to reach the bridge:
// nothing of theirs reaches the script, and the top document's bridge still works after.
TEST_F(HostilePage, FramesReachNothing) {
  work_.write("site/frame.html", kFrame);
  const net_testing::PeerProcess server(
      {"/usr/bin/python3", "-c",
       "import functools, http.server, sys\n"
       "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
       "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
       "print(server.server_address[1], flush=True)\n"
       "server.serve_forever()\n",
       (work_ / "site").string()},
      /*reads_port=*/true);
  ASSERT_GT(server.port, 0);
  page("frame.html", kFrame);
  page("index.html", R"(<!doctype html><meta charset="utf-8"><title>frames</title>
<iframe src="app://frame.html"></iframe>
<iframe src="http://127.0.0.1:)" + std::to_string(server.port) + R"(/frame.html"></iframe>
<script>
const frames = [];
let ready = false;
window.addEventListener('message', (e) => { if (e.data && e.data.frameReport) { frames.push(e.data.frameReport); go(); } });
window.addEventListener('plim:app:ready', () => { ready = true; go(); });
async function go() {
  if (!ready || frames.length !== 2) return;
  frames.sort((a, b) => a.origin < b.origin ? -1 : 1);
  await Plim.invoke('e2e.report', {step: 'frames', frames});
  const echo = await Plim.invoke('e2e.echo', {n: 1});
  await Plim.invoke('e2e.report', {step: 'done', echo});
}
</script>)");
  auto layout = page_layout(entry_script());
  Host host(*layout, options());
  ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
  const json frames = report_of(host, "frames")["frames"];
  ASSERT_EQ(frames.size(), 2u) << host.log();
  for (const json& frame : frames) {
    SCOPED_TRACE(frame.dump());
    EXPECT_EQ(frame["handler"], false);
    EXPECT_EQ(frame["pageObject"], "undefined");
  }
  EXPECT_EQ(report_of(host, "done")["echo"], json({{"echoed", {{"n", 1}}}}));
  host.signal(SIGTERM);
  expect_clean_end(host, 0, "console-shutdown");
  EXPECT_EQ(count(host.log(), "e2e-forged"), 0u) << host.log();
}

// Back in the history the app's document is loaded afresh, with a bridge of its own.
TEST_F(HostilePage, GoingBackGivesAWorkingBridge) {
  page("index.html", R"(<!doctype html><meta charset="utf-8"><script>
window.addEventListener('plim:script:ready', async () => {
  const how = performance.getEntriesByType('navigation')[0].type;
  if (how !== 'back_forward') {
    await Plim.invoke('e2e.report', {step: 'first', how});
    location.href = 'app://second.html';
    return;
  }
  const echo = await Plim.invoke('e2e.echo', {back: true}).catch((e) => e);
  await Plim.invoke('e2e.report', {step: 'done', echo});
});
</script>)");
  page("second.html", R"(<!doctype html><meta charset="utf-8">
<script>window.addEventListener('load', () => setTimeout(() => history.back(), 0));</script>)");
  auto layout = page_layout(entry_script());
  Host host(*layout, options());
  ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
  EXPECT_EQ(report_of(host, "first")["how"], "navigate");
  EXPECT_EQ(report_of(host, "done")["echo"], json({{"echoed", {{"back", true}}}}));
  host.signal(SIGTERM);
  expect_clean_end(host, 0, "console-shutdown");
}

// Links the engine does not turn into a document (a server answering 204, a download): the
// page stays on screen with its state, and its bridge keeps working, both ways. The test
// lets the script go on only once the host has seen each load end without a document.
TEST_F(HostilePage, DroppedNavigationsKeepThePageAndItsBridge) {
  const net_testing::PeerProcess server(
      {"/usr/bin/python3", testing_support::source_path("tests/support/no_document_server.py"), "--bare-port"},
      /*reads_port=*/true);
  ASSERT_GT(server.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  page("index.html", R"(<!doctype html><meta charset="utf-8"><script>
const token = String(Math.random());
const targets = [')" + base + "/empty', '" + base + R"(/file'];
async function leave(n) {
  await Plim.invoke('e2e.report', {step: 'leaving-' + n, token});
  location.href = targets[n];
}
Plim.on('e2e.go', async (n) => {
  const echo = await Plim.invoke('e2e.echo', {n}).catch((e) => e);
  await Plim.invoke('e2e.report', {step: 'after-' + n, token, echo});
  if (n < targets.length) leave(n);
  else Plim.invoke('e2e.report', {step: 'done'});
});
window.addEventListener('plim:app:ready', () => leave(0));
</script>)");
  auto layout = page_layout(entry_script(
      "const fs = require('fs');\n"
      "const GO = " + json((work_ / "go-").string()).dump() + ";\n"
      "let sent = 0;\n"
      "export function update() { if (fs.existsSync(GO + (sent + 1))) plim.emit('e2e.go', ++sent); }\n"));
  HostOptions run = options();
  run.env["HOME"] = (work_ / "home").string();  // where a download lands
  Host host(*layout, run);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(host.wait_for("\"step\":\"leaving-" + std::to_string(n - 1) + "\"")) << host.log();
    // The load started and ended without a document.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return count(host.log(), "load ended without a new document") == static_cast<size_t>(n); }))
        << host.log();
    work_.write("go-" + std::to_string(n), "");
    ASSERT_TRUE(host.wait_for("\"step\":\"after-" + std::to_string(n) + "\"")) << host.log();
  }
  ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
  const std::string token = report_of(host, "leaving-0")["token"];
  for (const char* step : {"leaving-1", "after-1", "after-2"}) EXPECT_EQ(report_of(host, step)["token"], token) << step;
  EXPECT_EQ(report_of(host, "after-1")["echo"], json({{"echoed", {{"n", 1}}}}));
  EXPECT_EQ(report_of(host, "after-2")["echo"], json({{"echoed", {{"n", 2}}}}));
  EXPECT_EQ(count(host.log(), "renderer failure"), 0u) << host.log();
  host.signal(SIGTERM);
  expect_clean_end(host, 0, "console-shutdown");
}

// A script floods the page with events while the page does not keep up: the bridge drops
// events rather than hold more than its budget under way (queued, or posted and not yet run
// by the page), and the page's process ends with the host. A page whose texts stopped
// counting once posted would never fill the budget, so nothing would be dropped.
TEST_F(HostilePage, PagesThatFallBehindHoldBoundedMemory) {
  struct Case {
    const char* name;
    const char* after_ready;  // what the page does once its ready report was answered
  };
  const Case cases[] = {
      {"stuck", "for (;;) {}"},
      {"slow", "window.addEventListener('plim:flood', () => { const end = performance.now() + 50;"
               " while (performance.now() < end) {} });"},
  };
  // 1,000 events of 50 KB, 100 a script turn: 50 MB offered to the page, each turn alone past
  // the bridge's budget. The slow page takes 50 ms an event, so it keeps up only if a turn
  // takes over 5 s, and the stuck page never does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path go = work_ / (std::string("go-") + c.name);
    page("index.html", std::string(R"(<!doctype html><meta charset="utf-8"><script>
window.addEventListener('plim:app:ready', async () => {
  await Plim.invoke('e2e.report', {step: 'ready'});
  )") + c.after_ready + R"(
});
</script>)");
    auto layout = page_layout(entry_script(
        "const fs = require('fs');\n"
        "const GO = " + json(go.string()).dump() + ";\n"
        "const payload = { text: 'x'.repeat(50000) };\n"
        "let left = -1;\n"
        "export function update() {\n"
        "  if (left < 0) { if (fs.existsSync(GO)) left = 1000; return; }\n"
        "  for (let i = 0; i < 100 && left > 0; ++i) { plim.emit('flood', payload); if (--left === 0) console.log('e2e-emitted'); }\n"
        "}\n"));
    Host host(*layout, options());
    ASSERT_TRUE(host.wait_for("\"step\":\"ready\"")) << host.log();
    const int web = web_process(host);
    work_.write(go.filename().string(), "");
    // A bound against a hang only.
    ASSERT_TRUE(host.wait_for("e2e-emitted", std::chrono::minutes(2))) << host.log();
    host.signal(SIGTERM);
    expect_clean_end(host, 0, "console-shutdown");
    EXPECT_FALSE(running(web)) << "the web process outlived the host";
    // The bridge reports the document it let go at shutdown.
    const std::string log = host.log();
    constexpr std::string_view kBehind = "[WebViewBridge] page fell behind: ";
    ASSERT_EQ(count(log, std::string(kBehind)), 1u) << log;
    unsigned long long dropped = 0, most = 0, budget = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + log.find(kBehind) + kBehind.size(),
                          "%llu events dropped, at most %llu of %llu bytes under way", &dropped, &most, &budget),
              3)
        << log;
    std::cout << c.name << ": " << dropped << " events dropped, at most " << most << " of " << budget
              << " bytes under way\n";
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, budget);
  }
}

// A script handler that never returns when the last window closes: the closing ends the run
// as a stop signal does, at the console watchdog, and the page's process ends with it.
TEST_F(HostilePage, WindowClosedWhileAHandlerSpins) {
  page("index.html", R"(<!doctype html><meta charset="utf-8"><script>
window.addEventListener('plim:app:ready', async () => {
  await Plim.invoke('e2e.report', {step: 'ready'});
  Plim.invoke('e2e.spin');
});
</script>)");
  auto layout = page_layout(entry_script(
      "plim.registerHandler('e2e.spin', () => { console.log('e2e-spinning'); for (;;) {} });\n"));
  Host host(*layout, options({"--page-program-watchdog"}));
  ASSERT_TRUE(host.wait_for("e2e-spinning")) << host.log();
  const int web = web_process(host);
  close_window(kWindowTitle);
  const auto code = host.wait_exit();
  const std::string log = host.log();
  ASSERT_TRUE(code.has_value()) << "still running\n" << log;
  EXPECT_EQ(*code, 149) << log;
  EXPECT_EQ(count(log, "the script did not take the window-all-closed question"), 1u) << log;
  EXPECT_EQ(count(log, "[PlimApp] quit requested: window-all-closed"), 1u) << log;
  EXPECT_EQ(count(log, "terminating self with code 149"), 1u) << log;
  EXPECT_FALSE(running(web)) << "the web process outlived the host";
}

}  // namespace
