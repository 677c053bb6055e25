#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/x11/takeover_mgr.h"
#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_connection.h"
#include "x11_test_support.h"

namespace {

using namespace platform::x11;
using namespace std::chrono_literals;
using x11_testing::Peer;
using x11_testing::xdotool;

struct Counter {
  std::atomic<int> fired{0};
  TakeoverTarget target() {
    return [this](int32_t) {
      ++fired;
      return true;
    };
  }
  // Waits a little beyond the first change, so a second, wrong report would be seen too.
  int settle(int expected) {
    for (int i = 0; i < 300 && fired < expected; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);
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
  EXPECT_EQ(counter.settle(1), 1);
  // The other client still gets the keys: the X server offers no way to keep them from it.
  EXPECT_NE(peer.wait_line("key "), "<timeout>");

  // A second press while the key is down is dropped without repeat.
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "keydown", "k", "keydown", "k", "keyup", "k", "keyup", "ctrl"}));
  EXPECT_EQ(counter.settle(2), 2);
  // An extra modifier is another combination.
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+k"}));
  EXPECT_EQ(counter.settle(3), 2);

  mgr.remove(id);
  EXPECT_FALSE(mgr.thread_running());
  const uint64_t again = mgr.add('K', kModControl, true, 8, counter.target(), error);
  EXPECT_GT(again, id);
  EXPECT_TRUE(mgr.thread_running());
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "keydown", "k", "keydown", "k", "keyup", "k", "keyup", "ctrl"}));
  EXPECT_EQ(counter.settle(4), 4) << "with repeat every press fires";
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
  EXPECT_EQ(counter.settle(1), 1);
  EXPECT_FALSE(peer.sees("raw " + std::to_string(mask), 300ms)) << "Ctrl alone needs no masking";
  ASSERT_TRUE(xdotool({"key", "alt+k"}));
  EXPECT_EQ(counter.settle(2), 2);
  EXPECT_TRUE(peer.sees("raw " + std::to_string(mask), 2s));
  TakeoverMgr::instance().stop();
}

}  // namespace
