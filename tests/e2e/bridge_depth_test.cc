// The real program under a page that sends one envelope nested far beyond what the bridge
// reads: the host refuses it before anything walks it, the page's bridge stops for the
// rest of that document, and the next document's invokes reach the script again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "page_host.h"
#include "support/temp_dir.h"

namespace {

using namespace page_testing;
using app_testing::count;

// Logs each echoed payload; the page ends the run with "app.exit".
constexpr const char* kEntry = R"(import * as plim from 'plim';
export function init() {
  plim.registerHandler('e2e.echo', (p) => { console.log('e2e-echo ' + JSON.stringify(p)); return p; });
}
)";

// A page in the working folder's app/ replaces the embedded one. It keeps the port its
// bridge sends through (the page's own, as any page may) and the first envelope it sent.
// The first document invokes once, then sends an envelope whose payload is 100,000 arrays
// deep and an invoke behind it straight through that port, waits for go.txt (which the
// test writes once the host has refused the deep text) and reloads. The second document
// finds go.txt, invokes again and ends the run.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>deep</title><script>
const post = MessagePort.prototype.postMessage;
let port = null;
let seen = null;
MessagePort.prototype.postMessage = function (data, ...rest) {
  if (typeof data === 'string' && port === null) {
    port = this;
    seen = JSON.parse(data);
  }
  return post.call(this, data, ...rest);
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
  post.call(port,
      header + ',"id":"deep","type":"invoke","name":"e2e.echo","payload":' + '['.repeat(depth) + ']'.repeat(depth) + '}');
  post.call(port, header + ',"id":"after","type":"invoke","name":"e2e.echo","payload":"after the deep text"}');
  while (!(await go())) await new Promise((resolve) => setTimeout(resolve, 50));
  location.reload();
})();
</script>)";

TEST(BridgeDepth, DeepPayloadBreaksOnlyItsDocument) {
  testing_support::TempDir work;
  work.write("app/index.html", kPage);
  auto layout = page_layout(kEntry);
  Host host(*layout, {{}, {}, work.path()});
  const std::string refused =
      "[WebViewBridge] page broke the protocol (malformed_frame: bridge envelope nests deeper than 1000 levels)";
  ASSERT_TRUE(host.wait_for(refused)) << host.log();
  // The host lives on: the second document's echo and the exit it asks for below are its
  // proof, not a moment's wait to see that it has not ended yet.
  work.write("app/go.txt", "go");
  expect_clean_end(host, 0, "app.exit");

  const std::string log = host.log();
  EXPECT_EQ(count(log, "e2e-echo \"first document\""), 1u) << log;
  EXPECT_EQ(count(log, refused), 1u) << log;
  EXPECT_EQ(count(log, "after the deep text"), 0u) << "the broken document reached the script\n" << log;
  EXPECT_EQ(count(log, "e2e-echo \"second document\""), 1u) << log;
}

}  // namespace
