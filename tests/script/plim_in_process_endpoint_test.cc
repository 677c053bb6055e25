/*
 * Drives PlimInProcessEndpoint against a FakeBackend that counts calls, can hold invocations open
 * and answers as each test sets it. An endpoint is made for one generation, becomes ready through
 * prepare, which fixes the instance name, and then passes on invokes and events that carry the
 * same identity. The owner calls follow a set order: owner_init, owner_update, owner_shutdown,
 * owner_post_shutdown. Stopping or destroying the endpoint cuts the event path from the backend,
 * and the tests check that late calls change nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "script/plim_in_process_endpoint.h"
#include "script/script_backend_select.h"
#include "script_fakes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using plim::PlimInProcessEndpoint;
using plim::PlimScriptResult;
using script_testing::FakeBackend;

// The one result a completion received, if any.
struct Outcome {
  std::optional<PlimScriptResult> result;
  int calls = 0;
  // The callback keeps a pointer to this Outcome, which must outlive the call. Calls are counted
  // apart from the result because a second answer would simply overwrite the first and go
  // unnoticed.
  plim::PlimScriptCompletion completion() {
    return [this](PlimScriptResult r) {
      ++calls;
      result = std::move(r);
    };
  }
};

// Prepare has to answer exactly once and before it returns; both a late and a repeated answer fail
// the count.
PlimScriptResult prepare(PlimInProcessEndpoint& endpoint, const plim::PlimScriptPrepareRequest& request) {
  Outcome outcome;
  endpoint.prepare(request, outcome.completion());
  EXPECT_EQ(outcome.calls, 1);
  return outcome.result.value_or(PlimScriptResult{});
}

// Use only where the backend answers during the call, since the callback points at a local. With
// no answer the helper returns a success with a marker text, so a test that expects a real result
// must compare the text and not just ok.
PlimScriptResult invoke(PlimInProcessEndpoint& endpoint, const plim::PlimScriptInvokeRequest& request) {
  Outcome outcome;
  endpoint.invoke(request, outcome.completion());
  return outcome.result.value_or(PlimScriptResult::success("<no answer yet>"));
}

std::shared_ptr<PlimInProcessEndpoint> make(uint64_t generation, IScriptBackend* backend, bool verified = false) {
  return std::make_shared<PlimInProcessEndpoint>(generation, backend, verified);
}

TEST(InProcessEndpoint, PrepareIdentityAndBackendChecks) {
  // Only the names "quickjs" and "nodejs" are accepted; "v8" is treated like having no backend.
  FakeBackend quickjs("quickjs"), nodejs("nodejs"), other("v8");
  struct Case {
    const char* name;
    IScriptBackend* backend;
    bool stop_first;
    plim::PlimScriptPrepareRequest request;
    const char* code;  // empty: success
    const char* message;
  } cases[] = {
      {"quickjs", &quickjs, false, {"app", 5, ""}, "", ""},
      {"nodejs", &nodejs, false, {"app", 5, ""}, "", ""},
      {"stopped", &quickjs, true, {"app", 5, ""}, "runtime_unavailable", "In-process script endpoint is stopped"},
      {"no backend", nullptr, false, {"app", 5, ""}, "backend_not_built", "In-process script backend is not available"},
      {"unknown backend", &other, false, {"app", 5, ""}, "backend_not_built",
       "In-process script backend is not available"},
      {"empty instance", &quickjs, false, {"", 5, ""}, "envelope_missing_field",
       "In-process script prepare identity is invalid"},
      {"generation + 1", &quickjs, false, {"app", 6, ""}, "envelope_missing_field",
       "In-process script prepare identity is invalid"},
      {"generation - 1", &quickjs, false, {"app", 4, ""}, "envelope_missing_field",
       "In-process script prepare identity is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own endpoint because stop and prepare leave lasting state. The backends
    // are shared, which lets the counts after the loop speak for all rows.
    auto endpoint = make(5, c.backend);
    if (c.stop_first) endpoint->stop();
    const PlimScriptResult result = prepare(*endpoint, c.request);
    EXPECT_EQ(result.ok, std::string(c.code).empty());
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    if (result.ok) {
      // Prepare has no value to return, so a success carries the JSON text null and not an empty
      // string.
      EXPECT_EQ(result.result, "null");
    }
    EXPECT_EQ(endpoint->is_ready(), result.ok);
  }
  EXPECT_EQ(make(1, nullptr)->backend_name(), "unavailable");
  EXPECT_EQ(make(1, &nodejs)->backend_name(), "nodejs");
  EXPECT_EQ(quickjs.count("before_init"), 0);  // only verified loading prepares the backend itself
  EXPECT_TRUE(quickjs.verified_root.empty());     // nor restricts where its code comes from
}

// After a prepare with instance "app" and generation 5, every invoke and page event must
// carry exactly that identity.
TEST(InProcessEndpoint, InvokeAndEventIdentityMatrix) {
  FakeBackend backend;
  // Answering inside the call lets the invoke helper read the result at once. Joining name and
  // payload shows that both arrive unchanged, as in "h:{}".
  backend.on_invoke = [](const std::string& name, const std::string& payload, IScriptBackend::InvokeDone& done) {
    done(true, name + ":" + payload, "");
  };
  auto endpoint = make(5, &backend);
  // This identity is correct, so the refusal comes from the endpoint's state: nothing is invoked
  // before prepare.
  EXPECT_EQ(invoke(*endpoint, {"app", 5, "1", "h", ""}).message, "In-process script endpoint is not running");
  endpoint->deliver_event({"app", 5, "early", ""});
  ASSERT_TRUE(prepare(*endpoint, {"app", 5, ""}).ok);

  struct Case {
    const char* name;
    std::string instance;
    uint64_t generation;
    std::string id;
    std::string handler;
    bool accepted;
    bool event_accepted;  // events carry no id
  } cases[] = {
      {"matching", "app", 5, "1", "h", true, true},
      {"other instance", "App", 5, "1", "h", false, false},
      {"empty instance", "", 5, "1", "h", false, false},
      {"generation + 1", "app", 6, "1", "h", false, false},
      {"generation - 1", "app", 4, "1", "h", false, false},
      {"empty id", "app", 5, "", "h", false, true},
      {"empty name", "app", 5, "1", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlimScriptResult result = invoke(*endpoint, {c.instance, c.generation, c.id, c.handler, "{}"});
    if (c.accepted) {
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(result.result, "h:{}");
    } else {
      EXPECT_EQ(result.code, "envelope_missing_field");
      EXPECT_EQ(result.message, "In-process script invoke identity is invalid");
    }
    // Cleared for each row so that the size below is 1 or 0 for that row alone.
    backend.events.clear();
    endpoint->deliver_event({c.instance, c.generation, c.handler, "{}"});
    EXPECT_EQ(backend.events.size(), c.event_accepted ? 1u : 0u);
  }
  // One call for the whole table: the refused rows and the invoke before prepare were answered by
  // the endpoint without reaching the backend.
  EXPECT_EQ(backend.count("invoke_async"), 1);
  endpoint->stop();
  EXPECT_EQ(invoke(*endpoint, {"app", 5, "1", "h", ""}).message, "In-process script endpoint is not running");
}

TEST(InProcessEndpoint, BackendAnswersBecomeResultsOnce) {
  FakeBackend backend;
  auto endpoint = make(1, &backend);
  ASSERT_TRUE(prepare(*endpoint, {"app", 1, ""}).ok);

  // The backend has no on_invoke here, so it keeps the done callbacks in held and the test decides
  // when and how often each is called.
  Outcome failed, succeeded;
  endpoint->invoke({"app", 1, "1", "h", ""}, failed.completion());
  endpoint->invoke({"app", 1, "2", "h", ""}, succeeded.completion());
  ASSERT_EQ(backend.held.size(), 2u);
  // The text argument has two meanings: it becomes the message of a failure and the result of a
  // success.
  backend.held[0](false, "boom", "handler_threw");
  backend.held[0](true, "again", "");  // a second answer is ignored
  backend.held[1](true, "null", "");
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.result->ok);
  EXPECT_EQ(failed.result->code, "handler_threw");
  EXPECT_EQ(failed.result->message, "boom");
  EXPECT_EQ(succeeded.calls, 1);
  EXPECT_TRUE(succeeded.result->ok);
  EXPECT_EQ(succeeded.result->result, "null");
}

TEST(InProcessEndpoint, BackendThatThrowsGivesHandlerThrewOnce) {
  struct Case {
    const char* name;
    bool answer_first;
  } cases[] = {{"throws before answering", false}, {"throws after answering", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    // Throws in both rows. If done was called first, that answer stands and the exception must not
    // produce another one; if not, the endpoint has to turn the exception into the single failure.
    backend.on_invoke = [&](const std::string&, const std::string&, IScriptBackend::InvokeDone& done) {
      if (c.answer_first) done(true, "1", "");
      throw std::runtime_error("backend");
    };
    auto endpoint = make(1, &backend);
    ASSERT_TRUE(prepare(*endpoint, {"app", 1, ""}).ok);
    Outcome outcome;
    endpoint->invoke({"app", 1, "1", "h", ""}, outcome.completion());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result->ok, c.answer_first);
    if (!c.answer_first) {
      EXPECT_EQ(outcome.result->message, "In-process script handler raised an exception");
    }
  }
}

class VerifiedLoad : public ::testing::Test {
 protected:
  // Keeps the endpoint in the fixture, so a test can still ask for its state after the prepare.
  PlimScriptResult load(const std::string& entry) {
    endpoint = make(9, &backend, true);
    return prepare(*endpoint, {"app", 9, entry});
  }
  // Members are destroyed in reverse order, so the endpoint goes first. That order is needed
  // because its destructor clears the emitter on the backend, and the files stay in place until
  // both are gone.
  testing_support::TempDir dir;
  FakeBackend backend;
  std::shared_ptr<PlimInProcessEndpoint> endpoint;
};

TEST_F(VerifiedLoad, RejectedEntries) {
  // Each path is wrong in just one respect. The link points to a valid file, so it is refused for
  // being a link, and the directory has a .js name, so it is refused for its kind and not its
  // extension.
  const fs::path main_js = dir.write("tree/main.js", "export {}");
  fs::create_symlink(main_js, dir / "link.js");
  fs::create_directory(dir / "folder.js");
  struct Case {
    const char* name;
    std::string entry;
    const char* code;
    const char* message;
  } cases[] = {
      {"empty", "", "entry_failed", "In-process script verified artifact path is required"},
      {"relative", "tree/main.js", "entry_path_outside_root",
       "In-process script verified artifact must be an absolute regular non-symlink file"},
      {"symbolic link to a file", (dir / "link.js").string(), "entry_path_outside_root",
       "In-process script verified artifact must be an absolute regular non-symlink file"},
      {"directory", (dir / "folder.js").string(), "entry_path_outside_root",
       "In-process script verified artifact must be an absolute regular non-symlink file"},
      {"missing", (dir / "tree/none.js").string(), "entry_path_outside_root",
       "In-process script verified artifact must be an absolute regular non-symlink file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlimScriptResult result = load(c.entry);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(endpoint->is_ready());
  }
  // The path is checked before the backend is involved, so none of these rows may start a load.
  EXPECT_EQ(backend.count("before_init"), 0);
}

TEST_F(VerifiedLoad, BackendThatFailsToLoadGivesEntryFailed) {
  dir.write("tree/main.js", "export {}");
  // The path itself is valid here, so the failure can only come from the backend's own answer.
  backend.before_init_answer = false;
  const PlimScriptResult result = load((dir / "tree/main.js").string());
  EXPECT_EQ(result.code, "entry_failed");
  EXPECT_EQ(result.message, "In-process script verified bundle load failed");
  EXPECT_FALSE(endpoint->is_ready());
  endpoint->owner_shutdown();  // never prepared: the backend is not shut down
  EXPECT_EQ(backend.count("shutdown"), 0);
}

TEST_F(VerifiedLoad, LoadGivesTheBackendTheCanonicalRootAndEntry) {
  dir.write("tree/main.js", "export {}");
  // Only the last part of the path must not be a link; a linked parent directory is resolved. So
  // alias/./main.js becomes the root tree, in canonical form, plus the entry main.js. The same
  // root is also set as the verified root, which restricts where code may come from.
  fs::create_directory_symlink(dir / "tree", dir / "alias");
  const PlimScriptResult result = load((dir / "alias/./main.js").string());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.result, "null");
  EXPECT_EQ(backend.script_root, fs::canonical(dir / "tree"));
  EXPECT_EQ(backend.verified_root, fs::canonical(dir / "tree"));
  EXPECT_EQ(backend.entry_script, "main.js");
  EXPECT_EQ(backend.count("before_init"), 1);
  EXPECT_TRUE(endpoint->is_ready());
}

TEST(InProcessEndpoint, OwnerLoopRunsEachLifecycleStepOnce) {
  FakeBackend backend;
  auto endpoint = make(1, &backend);
  EXPECT_FALSE(endpoint->owner_init());  // not started
  ASSERT_TRUE(prepare(*endpoint, {"app", 1, ""}).ok);

  endpoint->owner_update(0.1f);  // before init: nothing
  EXPECT_EQ(backend.count("update"), 0);
  // A failed init leaves the endpoint uninitialised, so the owner may try again. Of the four
  // owner_init calls only two reach the backend: the failing one and the first that succeeds. The
  // call before prepare and the one after success are answered by the endpoint.
  backend.init_answer = false;
  EXPECT_FALSE(endpoint->owner_init());
  backend.init_answer = true;
  EXPECT_TRUE(endpoint->owner_init());  // tried again
  EXPECT_TRUE(endpoint->owner_init());  // already initialised
  EXPECT_EQ(backend.count("init"), 2);

  endpoint->owner_update(0.1f);
  EXPECT_FALSE(endpoint->owner_take_exit_request());
  // The mark becomes an exit request during the next update, not at once. Taking the request also
  // clears it, so the owner sees it one time.
  backend.context_marked = true;
  endpoint->owner_update(0.1f);
  EXPECT_TRUE(endpoint->owner_take_exit_request());
  EXPECT_FALSE(endpoint->owner_take_exit_request());
  EXPECT_EQ(backend.count("update"), 2);

  endpoint->owner_shutdown();
  // The repeated call must not reach the backend, as the count of 1 below confirms.
  endpoint->owner_shutdown();
  endpoint->owner_update(0.1f);  // shut down: no more updates
  EXPECT_EQ(backend.count("shutdown"), 1);
  EXPECT_EQ(backend.count("update"), 2);
  // The backend's failure is handed to the caller, but the endpoint gives up its prepared state
  // all the same. The second call therefore returns true without asking the backend again, and a
  // later owner_shutdown does nothing.
  backend.post_shutdown_answer = false;
  EXPECT_FALSE(endpoint->owner_post_shutdown());
  EXPECT_TRUE(endpoint->owner_post_shutdown());  // no longer prepared
  endpoint->owner_shutdown();
  EXPECT_EQ(backend.count("post_shutdown"), 1);
  EXPECT_EQ(backend.count("shutdown"), 1);
}

TEST(InProcessEndpoint, PassThroughOwnerOperations) {
  FakeBackend backend;
  auto with = make(1, &backend);
  // This endpoint was also never prepared, so these operations depend on neither state and only
  // need a backend.
  with->stop();  // they reach the backend even when stopped
  EXPECT_TRUE(with->owner_is_running());
  EXPECT_TRUE(with->owner_pump_pending_jobs());
  EXPECT_TRUE(with->owner_pump_due_timers());
  EXPECT_EQ(with->owner_next_timeout_ms(), 7);
  EXPECT_TRUE(with->owner_has_ref_handles());
  with->owner_run_loop();
  with->owner_backend_hook();
  with->owner_stop_workers();
  for (const char* op : {"run_loop", "backend_hook", "stop_workers", "pump_due_timers"}) EXPECT_EQ(backend.count(op), 1) << op;

  // Without a backend each query has a neutral answer: false, or the largest int64 as the next
  // timeout. owner_post_shutdown returns true because there is nothing left to finish.
  auto without = make(1, nullptr);
  EXPECT_FALSE(without->owner_is_running());
  EXPECT_FALSE(without->owner_pump_pending_jobs());
  EXPECT_FALSE(without->owner_pump_due_timers());
  EXPECT_EQ(without->owner_next_timeout_ms(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(without->owner_has_ref_handles());
  EXPECT_TRUE(without->owner_post_shutdown());
  without->owner_run_loop();
}

TEST(InProcessEndpoint, ScriptEventsCarryTheEndpointIdentityUntilStopped) {
  FakeBackend backend;
  auto endpoint = make(4, &backend);
  std::vector<plim::PlimScriptEvent> got;
  // Setting the sink binds the emitter at once, before prepare, so early script events are not
  // lost. The instance is known only from prepare, which is why the first event carries an empty
  // one.
  endpoint->set_event_sink([&](plim::PlimScriptEvent event) { got.push_back(std::move(event)); });
  ASSERT_TRUE(backend.emitter);
  backend.emitter("before prepare", "1");
  ASSERT_TRUE(prepare(*endpoint, {"app", 4, ""}).ok);
  EXPECT_EQ(backend.count("set_event_emitter"), 2);  // bound again by prepare
  backend.emitter("saved", "2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].instance, "");
  EXPECT_EQ(got[1].instance, "app");
  EXPECT_EQ(got[1].generation, 4u);
  EXPECT_EQ(got[1].name, "saved");
  EXPECT_EQ(got[1].payload, "2");

  // A copy stands for a backend that still holds the emitter after being told to clear it. Events
  // sent through it must be dropped by the endpoint's own stopped state.
  IScriptBackend::EventEmitter kept = backend.emitter;
  endpoint->stop();
  endpoint->stop();
  EXPECT_EQ(backend.count("clear_event_emitter"), 1);
  kept("after stop", "");
  // Stop is final: a new sink neither binds the emitter again, so the count stays at 2, nor
  // receives events from the old copy.
  endpoint->set_event_sink([&](plim::PlimScriptEvent event) { got.push_back(std::move(event)); });
  kept("after a new sink", "");
  endpoint->deliver_event({"app", 4, "page", ""});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(backend.events.empty());
  EXPECT_EQ(backend.count("set_event_emitter"), 2);

  endpoint.reset();
  // The copied emitter outlives the endpoint, so it must not depend on the endpoint still
  // existing; the call has to do nothing.
  kept("after destruction", "");
  EXPECT_EQ(got.size(), 2u);
}

TEST(InProcessEndpoint, DestroyingAnEndpointClearsTheEmitter) {
  FakeBackend backend;
  auto endpoint = make(1, &backend);
  ASSERT_TRUE(prepare(*endpoint, {"app", 1, ""}).ok);
  // No stop comes first, so it is the destructor that has to clear the emitter; otherwise the
  // backend would keep one for an endpoint that is gone.
  endpoint.reset();
  EXPECT_EQ(backend.count("clear_event_emitter"), 1);
  EXPECT_FALSE(backend.emitter);
}

}  // namespace
