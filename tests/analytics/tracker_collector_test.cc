// The tracker end to end: the script runner with the host's modules posts to a local HTTPS
// collector whose certificate comes from a test authority named by SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::build_path;
using testing_support::source_path;
using testing_support::TempDir;

const std::string kSecret = "s3cr&t value";
const std::string kEncodedSecret = "s3cr%26t%20value";

class Collector {
 public:
  // `flags` as collector.py reads them: FAIL_FIRST_OPEN_ONCE, ANSWER=<kind>.
  Collector(const TempDir& tmp, const std::string& certName, const std::vector<std::string>& flags = {})
      : portFile_(tmp / "port"), record_(tmp / "record.jsonl") {
    std::vector<std::string> args = {"/usr/bin/python3", source_path("tests/analytics/collector.py"),
                                     (tmp / "certs" / (certName + ".crt")).string(),
                                     (tmp / "certs" / (certName + ".key")).string(), portFile_.string(),
                                     record_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) testing_support::eventually([&] { return fs::exists(portFile_); });
  }
  ~Collector() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string port() const { return fs::exists(portFile_) ? testing_support::read_file(portFile_) : ""; }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  const fs::path& record() const { return record_; }

 private:
  fs::path portFile_, record_;
  pid_t pid_ = -1;
};

class TrackerCollector : public testing::Test {
 protected:
  void SetUp() override {
    const auto made = testing_support::run_process(
        {"/bin/sh", source_path("tests/support/net/make_test_certs.sh"), (tmp / "certs").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  testing_support::ProcessResult runScript(const Collector& collector, const std::string& script) {
    return runScript(collector, script, tmp.path());
  }
  // `home` holds the run's certificates and APPDATA. With `hostOut` the host writes its
  // output to that file, where the script can read it while it runs (HOST_OUT).
  testing_support::ProcessResult runScript(const Collector& collector, const std::string& script,
                                           const fs::path& home, const std::optional<fs::path>& hostOut = {}) {
    std::vector<std::string> argv = {build_path("tests/runner/script-runner-host"), "--host-modules",
                                     source_path("tests/analytics/scripts/" + script)};
    if (hostOut) {
      argv = {"/bin/sh", "-c", R"(exec "$0" "$1" "$2" > "$3")", argv[0], argv[1], argv[2], hostOut->string()};
    }
    // Memory a sanitizer holds back after it was freed, to catch late uses, is none the host
    // keeps: a small hold leaves the host's figures about what it does keep.
    std::optional<std::string> asan_options;
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
      asan_options = std::string(options) + ":quarantine_size_mb=8";
    }
    auto run = testing_support::run_process(
        argv, {{"SORN_ANALYTICS_COLLECTOR", "localhost:" + collector.port()},
               {"ASAN_OPTIONS", asan_options},
               {"SSL_CERT_FILE", (home / "certs/ca.crt").string()},
               {"APPDATA", (home / "appdata").string()},
               {"COLLECTOR_RECORD", collector.record().string()},
               {"HOST_OUT", hostOut ? std::optional(hostOut->string()) : std::nullopt},
               {"TEST_SECRET", kSecret},
               {"LANG", "de_DE.UTF-8"},
               {"LC_ALL", std::nullopt},
               {"LC_MESSAGES", std::nullopt},
               {"DISPLAY", std::nullopt}});
    if (hostOut) run.out = testing_support::read_file(*hostOut);
    return run;
  }

  static void expectNoSecret(const testing_support::ProcessResult& run) {
    for (const std::string& text : {run.out, run.err}) {
      EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
      EXPECT_EQ(text.find("api_secret"), std::string::npos) << text;
    }
  }

  TempDir tmp;
};

TEST_F(TrackerCollector, FirstOpenIsRetriedUntilDeliveredAndEventsCarryTheirParams) {
  Collector collector(tmp, "leaf", {"FAIL_FIRST_OPEN_ONCE"});
  ASSERT_FALSE(collector.port().empty());
  const auto run = runScript(collector, "tracker_delivery.js");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("requests sent"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[Tracker] app_first_open not delivered; marker kept for retry."), std::string::npos);
  EXPECT_NE(run.out.find("[Tracker] send failed (HTTP 500)."), std::string::npos);
  EXPECT_NE(run.out.find("[Tracker] delivered (HTTP 204)."), std::string::npos);
  expectNoSecret(run);

  const std::string id = testing_support::read_file(tmp / "appdata/app/analytics_client_id");
  ASSERT_FALSE(id.empty());
  std::map<std::string, std::vector<json>> byName;  // event name -> [event, request]
  std::vector<int> firstOpenStatus;
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 9u);
  for (const json& r : requests) {
    EXPECT_EQ(r["path"], "/mp/collect");
    EXPECT_EQ(r["query"], "measurement_id=G-TEST%201%26x&api_secret=" + kEncodedSecret);
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["User-Agent"],
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
              "Safari/537.36 Plim/Test");
    const json& body = r["body"];
    EXPECT_EQ(body["client_id"].get<std::string>() + "\n", id);
    EXPECT_FALSE(body.contains("validation_behavior"));
    EXPECT_EQ(body["user_properties"], json::parse(R"({"a":{"value":"x"},"tier":{"value":"7"}})"));
    for (const json& event : body["events"]) {
      EXPECT_TRUE(event["params"]["session_id"].is_string());
      EXPECT_FALSE(event["params"].contains("debug_mode"));
      byName[event["name"]].push_back(event);
      if (event["name"] == "app_first_open") firstOpenStatus.push_back(r["status"]);
    }
  }
  std::sort(firstOpenStatus.begin(), firstOpenStatus.end());
  EXPECT_EQ(firstOpenStatus, (std::vector<int>{204, 500}));

  const json& first = byName["first"].at(0)["params"];
  EXPECT_EQ(first["n"].dump(), "5");
  EXPECT_EQ(first["f"].dump(), "2.5");
  EXPECT_EQ(first["list"].dump(), R"([1,"a",[true]])");
  EXPECT_EQ(first["nested"].dump(), R"({"z":null})");
  EXPECT_EQ(first["language"], "de-DE");
  EXPECT_TRUE(first.contains("os_info") && first.contains("ipv4"));
  EXPECT_FALSE(first.contains("screen_resolution"));
  const json& again = byName["first-again"].at(0)["params"];
  for (const char* key : {"n", "f", "list"}) {
    EXPECT_FALSE(again.contains(key));
  }
  const json& page = byName["page_view"].at(0)["params"];
  EXPECT_EQ(page["page_location"], "app://app/settings");
  EXPECT_EQ(page["page_title"], "Plim Test - settings");
  EXPECT_EQ(byName["batch-a"].at(0)["params"].dump(), R"({"k":1,"session_id":")" +
                                                          first["session_id"].get<std::string>() + "\"}");
  EXPECT_EQ(byName["undefined"].size(), 1u);
  // Engagement: at least 250 ms when leaving the active state, at least 100 ms flushed by the
  // session start. Each report carries no more than the span the script measured around the
  // calls that counted it, so time counted once is never reported again. Both sides read the
  // monotonic clock in whole milliseconds, hence the 2 ms.
  const auto spans_line = run.out.find("spans ");
  ASSERT_NE(spans_line, std::string::npos) << run.out;
  const json spans = json::parse(run.out.substr(spans_line + 6, run.out.find('\n', spans_line) - spans_line - 6));
  const auto within = [&](int64_t engaged, int64_t at_least, const char* span) {
    return engaged >= at_least && engaged <= spans[span].get<double>() + 2;
  };
  ASSERT_EQ(byName["app_engagement"].size(), 2u);
  const int64_t a = byName["app_engagement"][0]["params"]["engagement_time_msec"];
  const int64_t b = byName["app_engagement"][1]["params"]["engagement_time_msec"];
  EXPECT_TRUE((within(a, 240, "first") && within(b, 90, "second")) ||
              (within(b, 240, "first") && within(a, 90, "second")))
      << a << " and " << b << " ms for the spans " << spans.dump();
  ASSERT_EQ(byName["app_session_start"].size(), 1u);
  EXPECT_LE(byName["app_session_start"][0]["params"].value("engagement_time_msec", 0),
            spans["session"].get<double>() + 2)
      << spans.dump();
  EXPECT_FALSE(fs::exists(tmp / "appdata/app/analytics_client_id.first_open_pending"));
}

TEST_F(TrackerCollector, UntrustedCollectorGetsNothing) {
  Collector collector(tmp, "self");
  ASSERT_FALSE(collector.port().empty());
  const auto run = runScript(collector, "tracker_untrusted.js");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[Tracker] send failed (HTTP 0)."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[Tracker] app_first_open not delivered; marker kept for retry."), std::string::npos);
  EXPECT_TRUE(collector.requests().empty());
  // The id and its pending report are this user's alone.
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(tmp / "appdata/app"), fs::perms::owner_all);
  EXPECT_EQ(mode(tmp / "appdata/app/analytics_client_id"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(tmp / "appdata/app/analytics_client_id.first_open_pending"),
            fs::perms::owner_read | fs::perms::owner_write);
  expectNoSecret(run);
}

// Answers without bound, to requests outside validation mode and in it: the host keeps no
// more of them than a small cap, each request ends (by its time-out where the answer never
// does) and the program ends cleanly.
TEST_F(TrackerCollector, UnboundedAnswersLeaveMemoryFlat) {
  // Far below what one request held when answers were kept whole (about 190 MB), above what
  // six connections' buffers and the engine's own growth need.
  constexpr int64_t kMaxGrowth = 48 << 20;
  const struct {
    std::string answer;
    std::string plainLine, validatedLine;
  } cases[] = {
      {"huge", "[Tracker] send failed (HTTP 0).", "[Tracker] Validation failed (HTTP 0)."},
      {"endless", "[Tracker] send failed (HTTP 0).", "[Tracker] Validation failed (HTTP 0)."},
      {"garbage", "[Tracker] delivered (HTTP 200).", "[Tracker] Validation failed (HTTP 200)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir run_dir;
    fs::copy(tmp / "certs", run_dir / "certs");
    Collector collector(run_dir, "leaf", {"ANSWER=" + c.answer});
    ASSERT_FALSE(collector.port().empty());
    const auto run = runScript(collector, "tracker_bounded_answers.js", run_dir.path(), run_dir / "host.out");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto memory_line = run.out.find("memory ");
    ASSERT_NE(memory_line, std::string::npos) << run.out;
    const json memory = json::parse(run.out.substr(memory_line + 7, run.out.find('\n', memory_line) - memory_line - 7));
    EXPECT_LT(memory["peak"].get<int64_t>() - memory["before"].get<int64_t>(), kMaxGrowth) << memory.dump();
    const auto count = [&](const std::string& line) {
      int n = 0;
      for (size_t at = run.out.find(line); at != std::string::npos; at = run.out.find(line, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(c.plainLine), 3) << run.out;
    EXPECT_EQ(count(c.validatedLine), 3) << run.out;
    expectNoSecret(run);
  }
}

}  // namespace
