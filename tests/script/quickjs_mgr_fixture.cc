/*
 * Builds a script world around a manager for the tests, evaluates code in its context with errors
 * turned into text, and pumps its jobs one turn at a time.
 */
#include "quickjs_mgr_fixture.h"

#include <chrono>
#include <thread>

#include "nodecompat/core/exit_control.h"
#include "engine/qjs.h"
#include "support/subprocess.h"

namespace script_testing {

namespace {
void ignore_exit(int, void*) {}
}  // namespace

std::filesystem::path fixtures_dir() { return testing_support::source_path("tests/script/js"); }

World::World(const std::string& entry, const Options& options) {
  // Installed before before_init, because evaluating the entry may already request an exit.
  NodeCompat::set_exit_handler(&ignore_exit, nullptr);
  mgr.cli_mode = options.cli;
  mgr.script_root = options.root;
  mgr.script_root_explicit = !options.root.empty();
  mgr.set_verified_root(options.verified_root);
  mgr.set_entry_script(entry);
  ready = mgr.before_init();
}

std::string World::eval(const std::string& code) {
  qjs::Context& c = *mgr.context;
  try {
    return c.eval(code, "<test>").toString();
  } catch (const qjs::exception&) {
    qjs::Value error = c.getException();
    return "throws " + error.toString();
  }
}

bool pump_turn(QuickjsMgr& mgr) {
  const bool worked = mgr.pump_pending_jobs();
  // An idle turn sleeps briefly, so a loop waiting for a timer does not spin.
  if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return worked;
}

}  // namespace script_testing
