/*
 * Checks that racing first calls to GetInstance build a single object and that the default hooks
 * can be called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/singleton.h"

namespace {

// Counts constructor runs across the whole process, so both tests share it.
std::atomic<int> constructions{0};

class Counted : public MgrSingleton<Counted> {
 public:
  Counted() { ++constructions; }
};

TEST(Singleton, OneInstanceEvenUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  // Each thread writes its own preallocated slot, so seen needs no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = Counted::GetInstance(); });
  for (auto& t : threads) t.join();
  for (Counted* p : seen) EXPECT_EQ(p, Counted::GetInstance());
  EXPECT_EQ(constructions.load(), 1);
}

TEST(Singleton, DefaultHooks) {
  Counted* c = Counted::GetInstance();
  EXPECT_TRUE(c->init());
  EXPECT_TRUE(c->before_init());
  EXPECT_TRUE(c->post_shutdown());
  c->update(0.016f);
  c->render();
  c->shutdown();
}

}  // namespace
