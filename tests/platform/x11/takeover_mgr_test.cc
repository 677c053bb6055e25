#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/x11/takeover_mgr.h"
#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_connection.h"
#include "x11_test_support.h"

namespace {

using namespace platform::x11;
using x11_testing::keycode_of;
using x11_testing::Peer;
using x11_testing::raw_presses_until;
using x11_testing::xdotool;

struct Counter {
  std::atomic<int> fired{0};
  TakeoverTarget target() {
    return [this](int32_t) {
      ++fired;
      return true;
    };
  }
  // The count once the takeover thread has handled every key sent so far (a tap it made
  // included). xdotool has synced with the server when it ends, so the request the removal
  // of an unknown entry sends to the thread reaches it after those keys, and the thread
  // handles keys and requests in the order the server sent them.
  int after_keys() {
    TakeoverMgr::instance().remove(~uint64_t{0});
    return fired;
  }
};

uint8_t masking_keycode() {
  int error = 0;
  auto x = X11Connection::open(error);
  return x ? x->keyboard_map().unmapped_keycode() : 0;
}

TEST(TakeoverMgr, InvalidAddsAnswerEinvalAndStartNoThread) {
  Counter counter;
  TakeoverMgr& mgr = TakeoverMgr::instance();
  struct Case {
    uint32_t vk, modifiers;
    int32_t id;
    bool target;
  };
  for (const Case& c : {Case{'K', 0, 1, true}, Case{0, kModControl, 1, true}, Case{'K', kModControl, 0, true},
                        Case{'K', kModControl, 1, false}, Case{'K', kModControl | kModNoRepeat, 1, true}}) {
    int error = 0;
    EXPECT_EQ(mgr.add(c.vk, c.modifiers, false, c.id, c.target ? counter.target() : TakeoverTarget{}, error), 0u);
    EXPECT_EQ(error, EINVAL);
  }
  EXPECT_FALSE(mgr.thread_running());
}

TEST(TakeoverMgr, ObservesAComboAnotherClientHoldsAndEndsWithItsLastEntry) {
  Peer peer({x11_testing::peer_path(), "--grab-ctrl-k"});
  ASSERT_EQ(peer.wait_line("grabbed"), "");
  Counter counter;
  TakeoverMgr& mgr = TakeoverMgr::instance();
  int error = 0;
  const uint64_t id = mgr.add('K', kModControl, false, 7, counter.target(), error);
  ASSERT_NE(id, 0u) << error;
  EXPECT_TRUE(mgr.thread_running());

  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  EXPECT_EQ(counter.after_keys(), 1);
  // The other client still gets the keys: the X server offers no way to keep them from it.
  EXPECT_NE(peer.wait_line("key "), "<timeout>");

  // A second press while the key is down is dropped without repeat.
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "keydown", "k", "keydown", "k", "keyup", "k", "keyup", "ctrl"}));
  EXPECT_EQ(counter.after_keys(), 2);
  // An extra modifier is another combination.
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+k"}));
  EXPECT_EQ(counter.after_keys(), 2);

  mgr.remove(id);
  EXPECT_FALSE(mgr.thread_running());
  const uint64_t again = mgr.add('K', kModControl, true, 8, counter.target(), error);
  EXPECT_GT(again, id);
  EXPECT_TRUE(mgr.thread_running());
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "keydown", "k", "keydown", "k", "keyup", "k", "keyup", "ctrl"}));
  EXPECT_EQ(counter.after_keys(), 4) << "with repeat every press fires";
  mgr.stop();
  EXPECT_FALSE(mgr.thread_running());
}

TEST(TakeoverMgr, CombosWithAltOrWinTapTheMaskingKey) {
  const uint8_t mask = masking_keycode();
  ASSERT_NE(mask, 0);
  Peer peer({x11_testing::peer_path()});
  ASSERT_NE(peer.wait_line("window "), "<timeout>");
  Counter counter;
  int error = 0;
  ASSERT_NE(TakeoverMgr::instance().add('K', kModAlt, false, 1, counter.target(), error), 0u);
  ASSERT_NE(TakeoverMgr::instance().add('J', kModControl, false, 2, counter.target(), error), 0u);

  ASSERT_TRUE(xdotool({"key", "ctrl+j"}));
  EXPECT_EQ(counter.after_keys(), 1);
  ASSERT_TRUE(xdotool({"key", "alt+k"}));
  EXPECT_EQ(counter.after_keys(), 2);
  // A tap for Ctrl+J would have reached the server before the Alt+K keys were sent, so the
  // first tap the peer sees comes straight after K when only Alt+K taps.
  const std::vector<int> seen = raw_presses_until(peer, mask);
  ASSERT_GE(seen.size(), 2u) << "Alt+K taps the masking key";
  EXPECT_EQ(seen.end()[-2], keycode_of('K')) << "Ctrl alone needs no masking";
  TakeoverMgr::instance().stop();
}

}  // namespace
