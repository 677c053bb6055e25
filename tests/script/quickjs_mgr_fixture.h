#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine_fixture.h"
#include "script/quickjs_mgr.h"

namespace script_testing {

// tests/script/js, the folder of the entry fixtures.
std::filesystem::path fixtures_dir();

// One script world built by its own manager from an entry file, with the engine log
// captured from before the build. The manager installs the real Node layer; exits that
// scripts request are recorded, never taken.
class World {
 public:
  struct Options {
    bool cli = false;
    std::filesystem::path root = fixtures_dir();
    std::filesystem::path verified_root;
  };
  explicit World(const std::string& entry) : World(entry, Options()) {}
  World(const std::string& entry, const Options& options);

  // Runs a global script: its completion value as text, or "throws Name: message".
  std::string eval(const std::string& code);
  // Pumps the loop until `done` answers true (a minute only against a hang).
  template <typename F>
  bool pump_until(F done);
  // Runs every pending job: one pump stops at its turn's time budget, which a slow
  // machine reaches before the queue is empty.
  void drain_jobs() {
    while (mgr.pump_pending_jobs()) {
    }
  }

  engine_testing::EngineLogCapture log;
  QuickjsMgr mgr;
  bool ready = false;  // what before_init answered
};

bool pump_turn(QuickjsMgr& mgr);

template <typename F>
bool World::pump_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) pump_turn(mgr);
  return done();
}

}  // namespace script_testing
