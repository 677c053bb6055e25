#pragma once

// The "<name> <figure>" lines a benchmark script prints, read from a command's output.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// In the order printed; a line without a space is skipped.
inline std::vector<std::pair<std::string, double>> read_figure_lines(const std::string& command) {
  std::vector<std::pair<std::string, double>> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string s(line);
    const size_t space = s.rfind(' ');
    if (space != std::string::npos) out.emplace_back(s.substr(0, space), std::atof(s.c_str() + space + 1));
  }
  pclose(pipe);
  return out;
}

// By name; a later line of the same name wins.
inline std::map<std::string, double> read_figures(const std::string& command) {
  std::map<std::string, double> out;
  for (auto& [name, figure] : read_figure_lines(command)) out[name] = figure;
  return out;
}

}  // namespace bench
