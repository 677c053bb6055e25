#include "analytics/client_id_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "support/special_files.h"
#include "support/temp_dir.h"
#include "tracker_test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using tracker_testing::LogCapture;
using tracker_testing::ScopedEnv;
using tracker_testing::TestTracker;

const std::regex kIdForm("[1-9][0-9]*\\.[1-9][0-9]*");

// The default place is APPDATA/app; a script's storage folder is "store".
struct Folders {
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", (tmp / "appdata").string()};
  fs::path defaultId() const { return tmp / "appdata/app/analytics_client_id"; }
  fs::path storedId() const { return tmp / "store/analytics_client_id"; }
};

std::optional<std::string> content(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

TEST(ClientIdStore, LoadOrCreate) {
  const std::string kNew = "<new>";  // a freshly generated id
  const struct {
    std::string name;
    bool existingUser, storageFolder;
    std::map<std::string, std::string> files;  // "id", "marker", "default" (the id at the default place)
    std::string id;                            // the id returned
    std::optional<std::string> idFile, marker;  // afterwards; kNew stands for the returned id
  } cases[] = {
      {"first start", false, false, {}, kNew, kNew + "\n", kNew + "\n"},
      {"restart after an interrupted first start", false, false, {{"marker", "111.222\n"}}, "111.222",
       "111.222\n", "111.222\n"},
      {"existing user, default storage", true, false, {}, kNew, kNew + "\n", std::nullopt},
      {"existing user migrates the default id", true, true, {{"default", "9.9\r\n"}}, "9.9", "9.9\n", std::nullopt},
      {"existing user, nothing to migrate", true, true, {}, kNew, kNew + "\n", std::nullopt},
      {"pending marker beats migration", true, true, {{"marker", "5.5"}, {"default", "9.9"}}, "5.5", "5.5\n",
       "5.5\n"},
      {"stored id with CR LF is used as is", false, false, {{"id", "77.88\r\nrest"}}, "77.88", "77.88\r\nrest",
       std::nullopt},
      {"blank first line is no id", false, false, {{"id", " \t\r\nxyz\n"}}, kNew, kNew + "\n", kNew + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    TestTracker t;
    t.idFilePath = c.storageFolder ? folders.storedId() : TrackerMgr::clientIdPath();
    t.existingUser = c.existingUser;
    for (const auto& [which, text] : c.files) {
      const fs::path path = which == "default" ? folders.defaultId()
                            : which == "id"    ? t.idFilePath
                                               : tracker::firstOpenMarkerPath(t.idFilePath);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    }
    const std::string id = t.loadOrCreateClientId();
    if (c.id == kNew) {
      EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
    } else {
      EXPECT_EQ(id, c.id);
    }
    auto expect = [&](const std::optional<std::string>& e) -> std::optional<std::string> {
      if (e && e->starts_with(kNew)) return id + e->substr(kNew.size());
      return e;
    };
    EXPECT_EQ(content(t.idFilePath), expect(c.idFile));
    EXPECT_EQ(content(tracker::firstOpenMarkerPath(t.idFilePath)), expect(c.marker));
  }
}

TEST(ClientIdStore, UnreadableAndUnwritableFilesTurnReportingOff) {
  Folders folders;
  fs::create_directories(folders.storedId().parent_path());
  {
    // A link to itself cannot be resolved, not even by root.
    TestTracker t;
    t.idFilePath = folders.storedId();
    fs::create_symlink(t.idFilePath.filename(), t.idFilePath);
    LogCapture log;
    EXPECT_EQ(t.loadOrCreateClientId(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Tracker] client id file unreadable (Too many levels of "
                                                    "symbolic links); reporting disabled for this run."});
    EXPECT_FALSE(fs::exists(tracker::firstOpenMarkerPath(t.idFilePath)));
    fs::remove(t.idFilePath);
  }
  {
    // An unreadable marker: no id and no line.
    TestTracker t;
    t.idFilePath = folders.storedId();
    const fs::path marker = tracker::firstOpenMarkerPath(t.idFilePath);
    fs::create_symlink(marker.filename(), marker);
    LogCapture log;
    EXPECT_EQ(t.loadOrCreateClientId(), "");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(t.idFilePath));
    fs::remove(marker);
  }
  {
    // The folder of the id file is a file: nothing can be stored.
    TestTracker t;
    std::ofstream(folders.tmp / "blocker") << "x";
    t.idFilePath = folders.tmp / "blocker/analytics_client_id";
    LogCapture log;
    EXPECT_EQ(t.loadOrCreateClientId(), "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[Tracker] persist client id failed (io error); app_first_open NOT scheduled."});
  }
}

// What another program leaves at the id file's name is refused at once, with the line of
// an unreadable id file: a FIFO is never waited on, and neither a link to a device that
// never ends nor a file past the id bound is taken in beyond kMaxIdFileBytes.
TEST(ClientIdStore, IdFileThatIsNoSmallRegularFileTurnsReportingOff) {
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases;
  for (const auto& [label, kind] : testing_support::odd_files())
    cases.push_back({label, [kind](const fs::path& at) { testing_support::place_odd_file(kind, at); }});
  cases.push_back({"one byte past the bound", [](const fs::path& at) {
                     std::ofstream(at) << std::string(tracker::kMaxIdFileBytes, ' ') << "x";
                   }});
  for (const auto& [label, place] : cases) {
    SCOPED_TRACE(label);
    Folders folders;
    fs::create_directories(folders.storedId().parent_path());
    TestTracker t;
    t.idFilePath = folders.storedId();
    place(t.idFilePath);
    const auto placed = fs::symlink_status(t.idFilePath).type();
    LogCapture log;
    EXPECT_EQ(t.loadOrCreateClientId(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Tracker] client id file unreadable (io error); reporting "
                                                    "disabled for this run."});
    EXPECT_EQ(fs::symlink_status(t.idFilePath).type(), placed);
    EXPECT_FALSE(fs::exists(tracker::firstOpenMarkerPath(t.idFilePath)));
  }
  // At the bound the id is read.
  Folders folders;
  fs::create_directories(folders.storedId().parent_path());
  std::ofstream(folders.storedId()) << "12.34\n" << std::string(tracker::kMaxIdFileBytes - 6, ' ');
  std::error_code error;
  EXPECT_EQ(tracker::readFirstLine(folders.storedId(), error), "12.34");
  EXPECT_FALSE(error);
}

TEST(ClientIdStore, StoredFilesAreThisUsersAlone) {
  TempDir tmp;
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  std::error_code error;
  // A folder the store makes is private; its parents are ordinary folders.
  const fs::path id = tmp / "made/store/analytics_client_id";
  ASSERT_TRUE(tracker::writeClientIdFiles(id, "1.1", true, error));
  EXPECT_EQ(mode(tmp / "made/store"), fs::perms::owner_all);
  EXPECT_EQ(mode(id), private_file);
  EXPECT_EQ(mode(tracker::firstOpenMarkerPath(id)), private_file);
  // A folder that exists keeps its mode; a temporary file left with another mode is made
  // private before it takes the id.
  fs::create_directory(tmp / "shared");
  fs::permissions(tmp / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path kept = tmp / "shared/analytics_client_id";
  std::ofstream(kept.string() + "." + std::to_string(::getpid()) + ".tmp") << "old";
  fs::permissions(kept.string() + "." + std::to_string(::getpid()) + ".tmp", fs::perms::all);
  ASSERT_TRUE(tracker::writeClientIdFiles(kept, "2.2", false, error));
  EXPECT_EQ(mode(tmp / "shared"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(mode(kept), private_file);
  EXPECT_EQ(read_file(kept), "2.2\n");
}

TEST(ClientIdStore, MarkerOperations) {
  TempDir tmp;
  const fs::path id = tmp / "analytics_client_id";
  const fs::path marker = tracker::firstOpenMarkerPath(id);
  EXPECT_EQ(marker.filename(), "analytics_client_id.first_open_pending");
  std::error_code error;
  // Missing marker: no match, clearing succeeds.
  EXPECT_FALSE(tracker::firstOpenMarkerMatches(id, "1.1", error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(tracker::clearFirstOpenMarker(id, "1.1", error));
  EXPECT_FALSE(error);
  // A marker naming another id is kept.
  std::ofstream(marker) << "2.2\n";
  EXPECT_FALSE(tracker::firstOpenMarkerMatches(id, "1.1", error));
  EXPECT_TRUE(tracker::clearFirstOpenMarker(id, "1.1", error));
  EXPECT_TRUE(fs::exists(marker));
  // The named id is removed.
  EXPECT_TRUE(tracker::firstOpenMarkerMatches(id, "2.2", error));
  EXPECT_TRUE(tracker::clearFirstOpenMarker(id, "2.2", error));
  EXPECT_FALSE(fs::exists(marker));
  // An unresolvable marker: success with the error, nothing removed.
  fs::create_symlink(marker.filename(), marker);
  EXPECT_TRUE(tracker::clearFirstOpenMarker(id, "2.2", error));
  EXPECT_EQ(error, std::error_code(ELOOP, std::system_category()));
  EXPECT_TRUE(fs::is_symlink(marker));
}

TEST(ClientIdStore, MarkerNamingAnotherIdIsNeverSent) {
  TempDir tmp;
  TestTracker t;
  t.refuseSends();
  t.measurementId = "G-1";
  t.clientId = "1.1";
  t.idFilePath = tmp / "analytics_client_id";
  std::ofstream(tracker::firstOpenMarkerPath(t.idFilePath)) << "2.2\n";
  LogCapture log;
  t.maybeSendFirstOpen();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(t.firstOpenInFlight);
}

TEST(ClientIdStore, GeneratedIdsHaveTheirForm) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 20; ++i) {
    const std::string id = tracker::generateClientId();
    ASSERT_TRUE(std::regex_match(id, kIdForm)) << id;
    const long long random = std::stoll(id.substr(0, id.find('.')));
    EXPECT_GE(random, 1);
    EXPECT_LE(random, 2147483647);
    EXPECT_NEAR(std::stoll(id.substr(id.find('.') + 1)), now, 5);
  }
}

// A writer killed at any moment leaves each file with its old id or its new one, never
// an empty or torn file.
TEST(ClientIdStore, KilledWriterLeavesWholeFiles) {
  TempDir tmp;
  const fs::path id = tmp / "analytics_client_id";
  std::error_code error;
  ASSERT_TRUE(tracker::writeClientIdFiles(id, "1000000000.1700000000", true, error));
  const std::regex whole("[0-9]{10}\\.[0-9]{10}\n");
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::error_code ignored;
      for (long n = 1000000000;; ++n) tracker::writeClientIdFiles(id, std::to_string(n) + ".1700000000", true, ignored);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(std::regex_match(read_file(id), whole)) << read_file(id);
    EXPECT_TRUE(std::regex_match(read_file(tracker::firstOpenMarkerPath(id)), whole));
  }
}

}  // namespace
