/*
 * Runs the crash_helper program as a child process and judges the crash manager by the exit code
 * and by the files the child leaves in its crash folder. Environment variables place that folder
 * below a temporary directory, so dumps from elsewhere can't enter the counts. Text files pass
 * through text_lines, which checks their encoding, and key=value files go on through key_values,
 * which keeps the key order so that it can be compared too. The tests cover real failures, ends
 * without a crash, the removal of earlier dumps, the choice of folder and the naming of dumps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string CRASH_HELPER = testing_support::build_path("tests/diagnostics/crash_helper");

const std::string kBom = "\xEF\xBB\xBF";
// A regular expression for a time with milliseconds, kept as text so that it can be matched alone
// or joined into the longer history pattern.
const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// The lines of a text file of the crash folder; fails unless it has the byte-order mark and
// every line ends with CR LF.
std::vector<std::string> text_lines(const fs::path& file) {
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.substr(0, 3), kBom) << file;
  std::vector<std::string> lines;
  // A missing mark has already failed the check above; starting at 0 then still yields the lines,
  // so later checks report on real content.
  std::size_t at = bytes.rfind(kBom, 0) == 0 ? 3 : 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      // A non-fatal failure, because gtest's ASSERT macros can't be used in a function that
      // returns a value. The unfinished last line is left out of the result.
      ADD_FAILURE() << file << ": last line has no CR LF";
      break;
    }
    lines.push_back(bytes.substr(at, end - at));
    EXPECT_EQ(lines.back().find('\n'), std::string::npos) << file << ": bare LF";
    at = end + 2;
  }
  return lines;
}

// The keys stay in file order, duplicates included, so a test can check the layout; the map serves
// lookups, and a repeated key keeps its last value.
struct KeyValues {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
};

KeyValues key_values(const fs::path& file) {
  KeyValues kv;
  for (const auto& line : text_lines(file)) {
    // Only the first '=' splits, so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c". A line without one becomes a key with an empty value.
    const auto eq = line.find('=');
    kv.keys.push_back(line.substr(0, eq));
    kv.values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return kv;
}

// A set makes the comparison independent of the order in which the directory lists its entries.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The extension is compared with case, so "old.DMP" would not count, and a directory named like a
// dump would.
std::vector<fs::path> dumps_in(const fs::path& folder) {
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
  return dumps;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
// 0100600 becomes 0600. If stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The complete key list, in order, of a session file without a crash; after a crash the same five
// come first and more follow.
const std::vector<std::string> kSessionKeys = {"state", "time", "pid", "crash_dir", "latest_report"};

// gtest builds a new fixture for each test, so dir_ starts fresh per test but is shared by the
// runs within one.
class CrashCapture : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "crash_helper" / "crash"; }
  testing_support::ProcessResult run(const std::string& mode, Env env = {}) const {
    // emplace leaves an existing entry alone, so a caller that passes its own LOCALAPPDATA keeps
    // it.
    env.emplace("LOCALAPPDATA", dir_.path().string());
    return run_process({CRASH_HELPER, mode}, env);
  }
  TempDir dir_;
};

TEST_F(CrashCapture, EachFailureLeavesDumpReportsHistoryAndSessionState) {
  struct Case {
    const char* mode;
    const char* origin;
    const char* code;
    const char* type;       // "" when the report has no exception_type
    bool on_other_thread;   // the failing thread is not the main thread
    const char* frame;      // a function the dump's backtrace must name ("" for none)
  };
  // "two" has both threads fault together, yet the checks below are the same as for a single
  // failure: one dump and one history line.
  const Case cases[] = {
      {"null", "signal", "0xE000010B", "", false, "crash_null_dereference"},
      {"abort", "signal", "0xE0000106", "", false, "main"},
      {"throw", "terminate", "0xE0000001", "crash_helper::TypedFailure", false, "main"},
      {"purecall", "purecall", "0xE0000002", "", false, "__cxa_pure_virtual"},
      {"overflow", "signal", "0xE000010B", "", true, "recurse"},
      {"two", "signal", "0xE000010B", "", true, "crash_null_dereference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case needs its own directory, since the counts of one dump and one history line would
    // not hold in a shared folder.
    TempDir dir;
    const auto r = run_process({CRASH_HELPER, c.mode}, {{"LOCALAPPDATA", dir.path().string()}});
    // A mode that failed to crash would fall through to the helper's final check and return 2, so
    // 3 also shows that the failure took place.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    const fs::path folder = dir / "crash_helper/crash";
    EXPECT_EQ(mode_of(folder), 0700u);

    const auto dumps = dumps_in(folder);
    ASSERT_EQ(dumps.size(), 1u);
    const fs::path dump = dumps[0];
    // The files of one crash share this stem and differ in their suffix: .dmp, _meta.txt and
    // _fail.txt.
    const std::string stem = (folder / dump.stem()).string();
    const std::string dump_bytes = read_file(dump);
    EXPECT_EQ(dump_bytes.rfind("PLIMDUMP 1\n", 0), 0u);
    EXPECT_NE(dump_bytes.find("\n[maps]\n"), std::string::npos);
    EXPECT_NE(dump_bytes.find("\n[backtrace]\n"), std::string::npos);
    EXPECT_NE(dump_bytes.find(c.frame), std::string::npos) << "backtrace names " << c.frame;
    // "[end]\n" is six bytes long and must close the file, so a dump cut off midway fails here.
    EXPECT_EQ(dump_bytes.substr(dump_bytes.size() - 6), "[end]\n") << "dump is complete";
    // The match refers into dump_bytes instead of copying from it, so that string has to outlive
    // window.
    std::smatch window;
    ASSERT_TRUE(std::regex_search(dump_bytes, window, std::regex(R"(\n\[stack\] sp=0x[0-9A-F]{16} start=0x[0-9A-F]{16} size=(\d+)\n)")));
    EXPECT_GT(std::stoul(window[1]), 0u) << "stack window";
    EXPECT_FALSE(fs::exists(stem + "_fail.txt")) << read_file(stem + "_fail.txt");

    const fs::path meta = stem + "_meta.txt";
    // latest.txt must equal the report of this crash byte for byte.
    EXPECT_EQ(read_file(meta), read_file(folder / "latest.txt"));
    const KeyValues report = key_values(meta);
    std::vector<std::string> keys = {"status", "time", "origin", "pid", "thread_id", "exception_code",
                                     "exception_address"};
    // The optional key belongs between exception_address and dump_written, so it is added before
    // the rest of the list.
    if (*c.type) keys.push_back("exception_type");
    for (const char* k : {"dump_written", "dump_size", "dump_path", "meta_path", "fail_path"}) keys.push_back(k);
    EXPECT_EQ(report.keys, keys);
    // A mutable copy, because operator[] can't be used on the const report. A missing key reads as
    // an empty string and fails its comparison instead of throwing.
    auto v = report.values;
    EXPECT_EQ(v["status"], "dump_written");
    EXPECT_TRUE(std::regex_match(v["time"], std::regex(kTime))) << v["time"];
    EXPECT_EQ(v["origin"], c.origin);
    EXPECT_EQ(v["exception_code"], c.code);
    if (*c.type) {
      EXPECT_EQ(v["exception_type"], c.type);
    }
    EXPECT_TRUE(std::regex_match(v["exception_address"], std::regex("0x[0-9A-F]{16}")));
    // Both sides are booleans: the address must be zero exactly when the origin is not a signal.
    // "throw" and "purecall" therefore expect zero, "null" and "abort" a nonzero address.
    EXPECT_EQ(v["exception_address"] == "0x0000000000000000", std::string(c.origin) != "signal");
    EXPECT_EQ(v["thread_id"] != v["pid"], c.on_other_thread) << "Linux main thread id equals the pid";
    EXPECT_EQ(v["dump_written"], "1");
    EXPECT_EQ(v["dump_size"], std::to_string(fs::file_size(dump)));
    EXPECT_EQ(v["dump_path"], dump.string());
    EXPECT_EQ(v["meta_path"], meta.string());
    EXPECT_EQ(v["fail_path"], stem + "_fail.txt");

    const auto history = text_lines(folder / "history.log");
    ASSERT_EQ(history.size(), 1u);
    // The pid, thread id and size come from the report just read, so the history line must agree
    // with it. A failure without a type shows "-".
    const std::string history_pattern = kTime + " status=dump_written origin=" + c.origin + " pid=" + v["pid"] +
                                        " tid=" + v["thread_id"] + " code=" + c.code + " addr=0x[0-9A-F]{16} type=" +
                                        (*c.type ? c.type : "-") + " dump_written=1 dump_size=" + v["dump_size"] +
                                        " dump_err=0x00000000 wait=0x00000000 dump=" + dump.string();
    EXPECT_TRUE(std::regex_match(history[0], std::regex(history_pattern))) << history[0];

    const KeyValues session = key_values(folder / "session_state.txt");
    // The session file repeats the crash fields after its five usual keys, again with
    // exception_type only for a typed failure.
    keys = kSessionKeys;
    for (const char* k : {"origin", "thread_id", "exception_code", "exception_address"}) keys.push_back(k);
    if (*c.type) keys.push_back("exception_type");
    for (const char* k : {"dump_path", "meta_path", "fail_path"}) keys.push_back(k);
    EXPECT_EQ(session.keys, keys);
    auto s = session.values;
    EXPECT_EQ(s["state"], "crashing");
    EXPECT_EQ(s["crash_dir"], folder.string());
    EXPECT_EQ(s["latest_report"], (folder / "latest.txt").string());
    EXPECT_EQ(s["thread_id"], v["thread_id"]);

    for (const auto& name : names_in(folder)) EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  }
}

TEST_F(CrashCapture, NormalRunAndStopSignalLeaveNoCrash) {
  // Both runs share one folder, so the second must replace the "clean_shutdown" state of the
  // first. SIGTERM is 15 on Linux, which makes the expected code 143; it is raised before the
  // helper reaches shutdown(), hence the state stays "running".
  const std::pair<const char*, int> cases[] = {{"clean", 0}, {"sigterm", 128 + SIGTERM}};
  for (const auto& [mode, exit_code] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run(mode).exit_code, exit_code);
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"session_state.txt"});
    const KeyValues session = key_values(folder() / "session_state.txt");
    EXPECT_EQ(session.keys, kSessionKeys);
    EXPECT_EQ(session.values.at("state"), exit_code == 0 ? "clean_shutdown" : "running");
    EXPECT_EQ(session.values.at("pid").empty(), false);
  }
}

// Seeds the folder with dumps of known age, then lets a clean run install the manager. Only the
// newest dump and its two companion files may remain; files that are not dumps stay.
TEST_F(CrashCapture, InstallKeepsOnlyTheNewestEarlierDump) {
  struct Case {
    std::vector<std::pair<std::string, int>> dumps;  // name and age in seconds
    std::string kept;
  };
  const Case cases[] = {
      {{{"a.dmp", 300}, {"c.dmp", 100}, {"b.dmp", 200}}, "c"},
      {{{"x.dmp", 50}, {"y.dmp", 50}, {"w.dmp", 60}}, "y"},  // equal times: the larger name stays
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path folder = dir / "crash_helper/crash";
    // session_state.txt is the one expected name that is not seeded, because the run itself
    // creates it.
    std::set<std::string> expected = {"old.DMP", "notes.txt", "history.log", "session_state.txt",
                                      c.kept + ".dmp", c.kept + "_meta.txt", c.kept + "_fail.txt"};
    // Read once per case, so that equal ages give exactly equal file times and the tie between x
    // and y is real.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, age] : c.dumps) {
      const std::string stem = fs::path(name).stem().string();
      for (const std::string& file : {name, stem + "_meta.txt", stem + "_fail.txt"}) dir.write(folder / file, "x");
      // Set after the writes, since writing a file would reset its time.
      fs::last_write_time(folder / name, now - std::chrono::seconds(age));
    }
    for (const char* other : {"old.DMP", "notes.txt", "history.log"}) dir.write(folder / other, "keep");
    // A directory must survive even though its name ends in .dmp.
    fs::create_directory(folder / "dir.dmp");
    expected.insert("dir.dmp");

    const auto r = run_process({CRASH_HELPER, "clean"}, {{"LOCALAPPDATA", dir.path().string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(names_in(folder), expected) << "kept " << c.kept;
    EXPECT_EQ(read_file(folder / "history.log"), "keep");
  }
}

TEST_F(CrashCapture, FolderFollowsLocalAppDataThenXdgState) {
  const std::string root = dir_.path().string();
  // The order of preference is LOCALAPPDATA, XDG_STATE_HOME, then .local/state under HOME. The
  // third case shows that an empty LOCALAPPDATA is passed over and does not count as a folder.
  const std::pair<Env, std::string> cases[] = {
      {{{"LOCALAPPDATA", root + "/local"}}, root + "/local/crash_helper/crash"},
      {{{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", root + "/state"}}, root + "/state/crash_helper/crash"},
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", root + "/state2"}}, root + "/state2/crash_helper/crash"},
      {{{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", root + "/home"}},
       root + "/home/.local/state/crash_helper/crash"},
  };
  for (const auto& [env, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(run_process({CRASH_HELPER, "clean"}, env).exit_code, 0);
    EXPECT_EQ(key_values(fs::path(expected) / "session_state.txt").values["crash_dir"], expected);
    EXPECT_EQ(mode_of(expected), 0700u);
  }
}

TEST_F(CrashCapture, DumpIsNamedAfterTheExecutableUpToItsFirstDot) {
  // Two dots in the name tell the first from the last: the expected folder and prefix are "my",
  // not "my.tool".
  const fs::path exe = dir_ / "my.tool.bin";
  fs::copy_file(CRASH_HELPER, exe);
  const auto r = run_process({exe.string(), "abort"}, {{"LOCALAPPDATA", dir_.path().string()}});
  EXPECT_EQ(r.exit_code, 3);
  const auto dumps = dumps_in(dir_ / "my/crash");
  ASSERT_EQ(dumps.size(), 1u);
  // The pid in the dump's name must be the one the report gives.
  const std::string pid = key_values(dir_ / "my/crash/latest.txt").values["pid"];
  EXPECT_TRUE(std::regex_match(dumps[0].filename().string(), std::regex(R"(my_\d{8}_\d{6}_\d{3}_pid)" + pid + R"(\.dmp)")))
      << dumps[0];
}

}  // namespace
