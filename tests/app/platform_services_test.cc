/*
 * Drives PlimPlatformServices through its two entry points: handle_command, which answers at once
 * through output parameters, and handle_async_command, which answers a folder request later
 * through a completion. An accepted request waits until pump_ui calls the job factory; the
 * completion given to that factory then turns a path, or its absence, into a JSON answer.
 * FakePicker takes the place of the native dialog, so a test decides when and how often that
 * completion runs, while Answers records the replies as text. The order of request, pump_ui,
 * completion and shutdown is what the FolderPicker tests vary.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/platform_services.h"
#include "app_test_helpers.h"
#include "common/plim_manifest.h"

using core::bridge::InvokeResult;
using nlohmann::json;

namespace {

// Flattens a result so that whole exchanges compare as lists of strings: success("null") reads "ok
// null", and failure("timeout", "too slow") reads "timeout: too slow".
std::string describe(const InvokeResult& r) { return r.ok ? "ok " + r.result : r.code + ": " + r.message; }

TEST(InvokeResult, Factories) {
  const InvokeResult ok = InvokeResult::success("null");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.result, "null");
  EXPECT_TRUE(ok.code.empty() && ok.message.empty());
  const plim::PlimScriptResult failed = InvokeResult::failure("timeout", "too slow");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.result.empty());
  EXPECT_EQ(failed.code, "timeout");
  EXPECT_EQ(failed.message, "too slow");
}

TEST(PlatformCommands, Table) {
  PlimManifest manifest;
  manifest.version = "2.4.1";
  int exits = 0;
  std::vector<bool> keep_alive;
  PlimPlatformServices services(manifest);
  services.set_exit_handler([&] { ++exits; });
  services.set_keep_alive_handler([&](bool v) { keep_alive.push_back(v); });

  struct Case {
    const char* name;
    json payload;
    const char* result;  // null: declined
  };
  // The payloads 5 and "ignored" show that a getter does not look at its payload. Names are
  // case-sensitive, so "App.getName" is declined, and the folder dialog is declined here because
  // it is served by handle_async_command.
  const Case cases[] = {
      {"app.getName", nullptr, "\"PlimApp\""},
      {"app.getVersion", 5, "\"2.4.1\""},
      {"app.getId", nullptr, "\"com.plim.app\""},
      {"app.getPlatform", nullptr, "\"linux\""},
      {"window.getSize", nullptr, "{\"height\":640,\"width\":960}"},
      {"window.getTitle", "ignored", "\"PlimApp\""},
      {"app.exit", nullptr, "true"},
      {"window.close", nullptr, "true"},
      {"app.setKeepAlive", true, "true"},
      {"app.keepAlive", false, "true"},
      {"app.setKeepAlive", 1, nullptr},
      {"app.keepAlive", "true", nullptr},
      {"app.getLocale", nullptr, nullptr},
      {"App.getName", nullptr, nullptr},
      {"dialog.openDirectory", json::object(), nullptr},
  };
  for (const Case& c : cases) {
    app_testing::LogLines log;
    // Both outputs start with a marker: a declined command must leave them alone, while a handled
    // one must replace the result and clear the error.
    std::string result = "before", error = "before";
    const bool handled = services.handle_command(c.name, c.payload, &result, &error);
    EXPECT_EQ(handled, c.result != nullptr) << c.name;
    EXPECT_EQ(result, c.result ? c.result : "before") << c.name;
    EXPECT_EQ(error, c.result ? "" : "before") << c.name;
    // The search text lacks its first letter so that it matches both "setKeepAlive" and
    // "keepAlive". A declined payload logs the app.setKeepAlive message under either name; the
    // other declined commands log nothing.
    const bool bad_keep_alive = std::string(c.name).find("eepAlive") != std::string::npos && !c.result;
    EXPECT_EQ(log.text(), c.result ? "debug [PlimPlatform] handled cmd: " + std::string(c.name) + "\n"
                          : bad_keep_alive ? "error [PlimPlatform] app.setKeepAlive requires boolean payload\n"
                                           : "")
        << c.name;
  }
  // The rows share one services object, so calls add up: app.exit and window.close each reach the
  // exit handler once.
  EXPECT_EQ(exits, 2);
  // The payloads 1 and "true" are not converted to a boolean and never reach the handler.
  EXPECT_EQ(keep_alive, (std::vector<bool>{true, false}));

  // With no handlers installed an exit command still counts as handled, and either output pointer
  // may be null.
  PlimPlatformServices bare(manifest);
  std::string result;
  EXPECT_TRUE(bare.handle_command("app.exit", nullptr, &result, nullptr)) << "no exit handler installed";
  EXPECT_EQ(result, "true");
  EXPECT_TRUE(bare.handle_command("app.getId", nullptr, nullptr, nullptr));
}

// A picker job factory that keeps each launched job's completion for the test to call.
struct FakePicker {
  std::vector<PlimPlatformServices::PickerCompletion> completions;
  // Counts calls of the function returned as the job, which is how the services close a dialog
  // that is still open.
  int closed = 0;
  // Read when a job is launched, not when factory() is called, so a test can switch it after the
  // services are built.
  bool throws = false;

  PlimPlatformServices::PickerJobFactory factory() {
    // The lambdas hold a pointer to this object, so it must outlive the services. The throw comes
    // before push_back, so a failed launch leaves no completion behind.
    return [this](PlimPlatformServices::PickerCompletion done) -> PlimPlatformServices::PickerJob {
      if (throws) throw std::runtime_error("no display");
      completions.push_back(std::move(done));
      return [this] { ++closed; };
    };
  }
};

// The completion writes into this object, so it must outlive any request that is still waiting.
struct Answers {
  std::vector<std::string> list;
  PlimPlatformServices::Completion completion() {
    return [this](InvokeResult r) { list.push_back(describe(r)); };
  }
};

class FolderPicker : public ::testing::Test {
 protected:
  // Declared before the services, which answer a waiting request when they end.
  PlimManifest manifest;
  FakePicker picker;
  Answers answers;
  std::unique_ptr<PlimPlatformServices> services = std::make_unique<PlimPlatformServices>(manifest, picker.factory());

  // The return value says that the command was taken, not that it succeeded: a refused request
  // also returns true and puts its reason in answers.
  bool request(const json& payload = json::object()) {
    return services->handle_async_command("dialog.openDirectory", payload, answers.completion());
  }
};

TEST_F(FolderPicker, RefusedRequests) {
  // A false return means no answer will come, which the count of exactly four answers below
  // confirms.
  EXPECT_FALSE(services->handle_async_command("app.getName", json::object(), answers.completion()));
  EXPECT_FALSE(services->handle_async_command("dialog.openDirectory", json::object(), nullptr));
  for (const json& payload : {json(nullptr), json::array(), json("{}"), json{{"title", "x"}}}) EXPECT_TRUE(request(payload));
  EXPECT_EQ(answers.list, std::vector<std::string>(4, "handler_threw: dialog.openDirectory requires an empty object"));
  // A refused request must not stay queued, so pumping launches nothing.
  services->pump_ui();
  EXPECT_TRUE(picker.completions.empty());
}

TEST_F(FolderPicker, Answers) {
  struct Case {
    std::optional<std::string> path;
    std::string answer;
  };
  const std::string invalid = "handler_threw: native directory picker returned an invalid path";
  // The length limit counts the leading slash: 1 + 4095 = 4096 bytes pass and 4097 fail. The
  // explicit length 8 keeps the zero byte inside "/tmp/a\0b", which a plain literal would cut at
  // six characters. The byte 0xff is never valid in UTF-8, so that absolute path fails with a
  // different message.
  const Case cases[] = {
      {std::nullopt, "ok {\"cancelled\":true,\"path\":null}"},
      {"/home/user/Pictures", "ok {\"cancelled\":false,\"path\":\"/home/user/Pictures\"}"},
      {"/" + std::string(4095, 'a'), "ok {\"cancelled\":false,\"path\":\"/" + std::string(4095, 'a') + "\"}"},
      {"/" + std::string(4096, 'a'), invalid},
      {"relative/folder", invalid},
      {"", invalid},
      {std::string("/tmp/a\0b", 8), invalid},
      {"/tmp/\xff", "handler_threw: native directory picker returned an invalid result"},
  };
  for (const Case& c : cases) {
    answers.list.clear();
    ASSERT_TRUE(request());
    EXPECT_TRUE(picker.completions.empty()) << "the dialog starts only in pump_ui";
    services->pump_ui();
    ASSERT_EQ(picker.completions.size(), 1u);
    picker.completions[0](c.path);
    // Emptied so that index 0 is the next row's job. That the next request is accepted also shows
    // the picker returns to idle after an invalid path.
    picker.completions.clear();
    EXPECT_EQ(answers.list, std::vector<std::string>{c.answer}) << c.path.value_or("<cancelled>");
  }
}

TEST_F(FolderPicker, OneRequestAtATime) {
  ASSERT_TRUE(request());
  ASSERT_TRUE(request());
  EXPECT_EQ(answers.list, std::vector<std::string>{"handler_threw: a directory picker is already open"});
  services->pump_ui();
  services->pump_ui();
  ASSERT_EQ(picker.completions.size(), 1u) << "a launched job is not launched again";
  // The picker is busy both before launch, as the second request showed, and after it, as this one
  // shows.
  ASSERT_TRUE(request());
  picker.completions[0](std::string("/srv"));
  picker.completions[0](std::string("/other"));  // a second completion finds nobody waiting
  EXPECT_EQ(answers.list, (std::vector<std::string>{"handler_threw: a directory picker is already open",
                                                    "handler_threw: a directory picker is already open",
                                                    "ok {\"cancelled\":false,\"path\":\"/srv\"}"}));
}

TEST_F(FolderPicker, LateCompletionOfAnOlderRequestIsDropped) {
  ASSERT_TRUE(request());
  services->pump_ui();
  // Copied out, because the second launch appends to the vector and may move its elements.
  auto first = picker.completions.at(0);
  first(std::nullopt);
  ASSERT_TRUE(request());
  // The newer request is waiting but not launched at this point. The old completion must neither
  // answer it nor use it up, or "/now" would find nobody waiting.
  first(std::string("/late"));
  EXPECT_EQ(answers.list, std::vector<std::string>{"ok {\"cancelled\":true,\"path\":null}"});
  services->pump_ui();
  picker.completions.at(1)(std::string("/now"));
  EXPECT_EQ(answers.list.back(), "ok {\"cancelled\":false,\"path\":\"/now\"}");
}

TEST_F(FolderPicker, FactoryFailure) {
  picker.throws = true;
  ASSERT_TRUE(request());
  // The exception must not escape pump_ui; it becomes an answer with a fixed text, without the "no
  // display" of the exception.
  services->pump_ui();
  EXPECT_EQ(answers.list, std::vector<std::string>{"handler_threw: native directory picker could not open"});
  picker.throws = false;
  ASSERT_TRUE(request()) << "the picker is idle again";
}

TEST_F(FolderPicker, ShutdownWithARequestPending) {
  ASSERT_TRUE(request());
  services->pump_ui();
  services->shutdown();
  EXPECT_EQ(picker.closed, 1) << "the launched job is closed";
  EXPECT_EQ(answers.list, std::vector<std::string>{"runtime_unavailable: native directory picker shut down"});
  // The request was already answered by shutdown, so this late path is dropped.
  picker.completions.at(0)(std::string("/after"));
  ASSERT_TRUE(request());
  EXPECT_EQ(answers.list.back(), "handler_threw: native directory picker is shutting down");
  services->shutdown();
  EXPECT_EQ(picker.closed, 1);
  // One answer came from the first shutdown and one from the refused request; the second shutdown
  // adds none.
  EXPECT_EQ(answers.list.size(), 2u);

  // Waiting, not yet launched, and released by the destructor.
  Answers other;
  auto second = std::make_unique<PlimPlatformServices>(manifest, picker.factory());
  ASSERT_TRUE(second->handle_async_command("dialog.openDirectory", json::object(), other.completion()));
  second.reset();
  EXPECT_EQ(other.list, std::vector<std::string>{"runtime_unavailable: native directory picker shut down"});
}

TEST_F(FolderPicker, CompletionAfterTheServicesAreGoneDoesNothing) {
  ASSERT_TRUE(request());
  services->pump_ui();
  auto completion = picker.completions.at(0);
  services.reset();
  // Destroying the services answers the pending request, so the list is emptied to show only what
  // the late completion does.
  answers.list.clear();
  completion(std::string("/gone"));
  EXPECT_TRUE(answers.list.empty());
}

}  // namespace
