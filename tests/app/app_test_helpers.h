#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace app_testing {

// Collects the engine logger's records as "<level> <message>" lines while it lives.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Sets (or with no value, removes) one environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process with pipes to its standard input and output, for children that must
// keep running while the test acts. Killed and reaped at the end unless waited for.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output without the line end; empty at the end of the output.
  std::string read_line();
  void close_stdin();
  int wait();  // the exit status, or 128 + signal number
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace app_testing
