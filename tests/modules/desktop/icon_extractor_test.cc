#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "clipboard_fixture.h"
#include "modules/desktop/clipboard_module.h"
#include "support/special_files.h"

namespace {

using namespace std::chrono_literals;
using namespace clipboard_testing;

// Pumps frames until the script expression `done` holds (a minute only against a hang).
bool pump_until(Clipboard& c, const std::string& done) {
  return testing_support::eventually([&] {
    pump_clipboard_events();
    return c.run(done) == "true";
  });
}

std::string identify(const std::string& file) { return sh("identify -format '%m %wx%h' '" + file + "' 2>&1"); }

TEST(ExtractIcon, WritesThePngOfTheFilesTypeOffTheScriptThread) {
  Clipboard c;
  const std::string text = c.dir.write("notes.txt", "some text\n").string();
  c.run("globalThis.results = {};"
        "globalThis.done = k => ok => { results[k] = ok; };");
  const struct {
    const char* key;
    std::string destination;
    const char* size;
    const char* want;  // identify's answer, or "" when the job must fail
  } jobs[] = {
      {"big", c.file("big.png"), "48", "PNG 48x48"},
      {"small", c.file("small.png"), "16.9", "PNG 16x16"},
      {"largest", c.file("largest.png"), "256", "PNG 256x256"},
      {"nofolder", c.file("missing/icon.png"), "48", ""},
  };
  for (const auto& job : jobs)
    ASSERT_EQ(c.run("clipboard.extractIcon(" + js_string(text) + ", " + js_string(job.destination) + ", " + job.size +
                    ", done('" + job.key + "'))"),
              "true")
        << job.key;
  ASSERT_EQ(c.run("clipboard.extractIcon(" + js_string(c.file("absent.txt")) + ", " + js_string(c.file("absent.png")) +
                  ", 32, done('absent'))"),
            "true");
  ASSERT_TRUE(pump_until(c, "Object.keys(results).length === 5"));
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.key);
    EXPECT_EQ(c.run(std::string("results.") + job.key), *job.want ? "true" : "false");
    if (*job.want) {
      EXPECT_EQ(identify(job.destination), job.want);
    }
    // Nothing is left behind, neither under the name nor half-written beside it.
    EXPECT_FALSE(std::filesystem::exists(job.destination + ".part"));
  }
  EXPECT_FALSE(std::filesystem::exists(c.file("missing")));
  EXPECT_EQ(c.run("results.absent"), "false");
  EXPECT_FALSE(std::filesystem::exists(c.file("absent.png")));
}

// The icon of a FIFO, a socket, a device or a link to the FIFO is that of its type (the
// source is looked at, never read); a ".part" file that is one of them is never written
// through: the job fails and the special file stays as it was. Every job reports.
TEST(ExtractIcon, SpecialFilesNeverHoldTheWorker) {
  Clipboard c;
  const testing_support::SpecialFiles special(c.dir, ".png.part");
  const std::string text = c.dir.write("a.txt", "a").string();
  c.run("globalThis.results = [];");
  size_t jobs = 0;
  for (const auto& [label, path] : special.cases()) {
    const std::string destination = path.substr(0, path.size() - 5);  // its ".part" is the special file
    ASSERT_EQ(c.run("clipboard.extractIcon(" + js_string(path) + ", " + js_string(c.file(label + ".png")) +
                    ", 32, ok => results.push(['source " + label + "', ok]))"),
              "true");
    ASSERT_EQ(c.run("clipboard.extractIcon(" + js_string(text) + ", " + js_string(destination) +
                    ", 32, ok => results.push(['part " + label + "', ok]))"),
              "true");
    jobs += 2;
  }
  ASSERT_TRUE(pump_until(c, "results.length === " + std::to_string(jobs)));
  for (const auto& [label, path] : special.cases())
    EXPECT_EQ(c.run("results.find(r => r[0] === 'part " + label + "')[1]"), "false") << label;
  EXPECT_TRUE(std::filesystem::is_fifo(c.file("fifo.png.part")));
}

TEST(ExtractIcon, RefusesBadArgumentsAndAFullQueue) {
  Clipboard c;
  const std::string text = js_string(c.dir.write("a.txt", "a").string());
  const std::string out = js_string(c.file("a.png"));
  const std::string refused[] = {
      text + ", " + out + ", 15, () => {}",  text + ", " + out + ", 257, () => {}",
      text + ", " + out + ", '48', () => {}", text + ", " + out + ", 48",
      text + ", " + out + ", 48, 'cb'",      "'', " + out + ", 48, () => {}",
      text + ", '', 48, () => {}",           "1, " + out + ", 48, () => {}",
      text + ", " + out + ", NaN, () => {}",
  };
  for (const std::string& args : refused) EXPECT_EQ(c.run("clipboard.extractIcon(" + args + ")"), "false") << args;

  // Far more calls than the worker can finish meanwhile: once 64 wait, calls are refused;
  // every accepted job still reports.
  c.run("globalThis.reported = 0; globalThis.accepted = [];"
        "for (let i = 0; i < 300; i++) accepted.push(clipboard.extractIcon(" + text + ", " + js_string(c.file("q")) +
        " + i + '.png', 48, ok => { if (ok) reported++; }));");
  EXPECT_EQ(c.run("accepted.slice(0, 64).every(x => x)"), "true");
  EXPECT_EQ(c.run("accepted.includes(false)"), "true");
  EXPECT_TRUE(pump_until(c, "reported === accepted.filter(x => x).length"));
}

TEST(ExtractIcon, ReleasedCallbacksAreNotCalled) {
  Clipboard c;
  const std::string text = js_string(c.dir.write("a.txt", "a").string());
  c.run("globalThis.called = false;");
  ASSERT_EQ(c.run("clipboard.extractIcon(" + text + ", " + js_string(c.file("r.png")) + ", 32, () => { called = true; })"),
            "true");
  clear_clipboard_callbacks();
  // A second job as a marker: the one worker takes jobs in order and results are delivered
  // in the order they finished, so once the marker's callback ran, the first job's result
  // has been delivered too.
  ASSERT_EQ(c.run("globalThis.marker = false; clipboard.extractIcon(" + text + ", " + js_string(c.file("m.png")) +
                  ", 32, () => { marker = true; })"),
            "true");
  ASSERT_TRUE(pump_until(c, "marker"));
  EXPECT_TRUE(std::filesystem::exists(c.file("r.png")));
  EXPECT_EQ(c.run("called"), "false");
}

}  // namespace
