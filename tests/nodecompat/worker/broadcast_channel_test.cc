// BroadcastChannel between contexts on two threads.
#include <gtest/gtest.h>

#include "worker_fixture.h"

namespace {

using worker_testing::ContextThread;

// Each context makes its own pair of channels. The log holds the text and whether e.target is that
// context's own object, and the closing 'ready' is the value the test compares.
constexpr const char* kSetup =
    "const { BroadcastChannel } = require('worker_threads');"
    "globalThis.log = []; globalThis.news = new BroadcastChannel('news');"
    "globalThis.other = new BroadcastChannel('other');"
    "news.on('message', e => log.push(e.data.text + '@' + (e.target === news)));"
    "other.on('message', e => log.push('other:' + e.data.text)); 'ready'";

TEST(BroadcastChannelThreads, ChannelsOfOneNameTalkBothWays) {
  ContextThread a("a");
  ContextThread b("b");
  ASSERT_EQ(a.eval(kSetup), "ready");
  ASSERT_EQ(b.eval(kSetup), "ready");
  a.eval("news.postMessage({ text: 'from a' })");
  // Delivery crosses threads, so the log has to be polled.
  ASSERT_TRUE(b.wait_until("log.length === 1"));
  b.eval("news.postMessage({ text: 'from b' })");
  ASSERT_TRUE(a.wait_until("log.length === 1"));
  // Only b's text is here: a channel does not hear its own posts.
  EXPECT_EQ(a.eval("log.join()"), "from b@true");
  EXPECT_EQ(b.eval("log.join()"), "from a@true");
  // A closed channel neither sends nor receives.
  b.eval("news.close()");
  EXPECT_EQ(b.eval("try { news.postMessage(1) } catch (e) { e.name + ': ' + e.message }"),
            "TypeError: BroadcastChannel is closed or foreign");
  // A message that never comes cannot be waited for, so a second one goes out on the channel that
  // is still open, and its arrival ends the wait.
  a.eval("news.postMessage({ text: 'after close' }); other.postMessage({ text: 'o' })");
  ASSERT_TRUE(b.wait_until("log.length === 2"));
  EXPECT_EQ(b.eval("log.join()"), "from a@true,other:o");
}

}  // namespace
