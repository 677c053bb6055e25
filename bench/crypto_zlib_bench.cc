// crypto and zlib throughput: SHA-256 over 64 MiB and gzip/gunzip of 64 MiB of text in
// this system's Node layer and in Node.js 20, side by side (crypto_zlib_bench.js runs in
// both). Prints MB/s and the ratio ours / node.
//
//   crypto_zlib_bench [size-in-bytes] [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nodecompat/install/node_compat_install.h"
#include "engine/qjs.h"

namespace {

// Runs the same script in an engine context of this process and then in a node child, and prints
// the two results row by row. Both sides find the size and the rounds in the globals benchSize and
// benchRounds, which must be set before the script runs. The script's value has to be the text of
// a JSON object that maps a row name to a number.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Prints the value the script ends with, the counterpart of what eval returns in our engine.
// Stderr is dropped, so without node the result is an empty string.
std::string node_figures(size_t size, int rounds) {
  const std::string command = "node -e \"globalThis.benchSize = " + std::to_string(size) +
                              "; globalThis.benchRounds = " + std::to_string(rounds) +
                              "; console.log(require('vm').runInThisContext(require('fs').readFileSync('" +
                              CRYPTO_ZLIB_BENCH_JS + "', 'utf8')))\" 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : (64u << 20);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  NodeCompat::Qjs::install_node_compat(context, 0, nullptr, std::filesystem::current_path(), false);
  context->eval("globalThis.benchSize = " + std::to_string(size) + "; globalThis.benchRounds = " +
                    std::to_string(rounds) + ";",
                "<setup>");
  const auto ours = nlohmann::json::parse(context->eval(read_text(CRYPTO_ZLIB_BENCH_JS), "<bench>").as<std::string>());
  const std::string node_text = node_figures(size, rounds);
  // Empty output becomes an empty object, so the rows still print, with "-" for node.
  const auto node = node_text.empty() ? nlohmann::json::object() : nlohmann::json::parse(node_text);
  std::printf("crypto and zlib, %zu bytes, best of %d (MB/s)\n", size, rounds);
  std::printf("%-26s %10s %10s %8s\n", "", "ours", "node", "ratio");
  for (const auto& [name, value] : ours.items()) {
    const double a = value.get<double>();
    if (node.contains(name)) {
      const double b = node[name].get<double>();
      // Above 1 means ours is faster: 300 against 200 MB/s prints 1.50x.
      std::printf("%-26s %10.0f %10.0f %7.2fx\n", name.c_str(), a, b, a / b);
    } else {
      std::printf("%-26s %10.0f %10s\n", name.c_str(), a, "-");
    }
  }
  // Done while the context is still held; it and the runtime are released when main returns.
  NodeCompat::Qjs::uninstall_node_compat(context);
  return 0;
}
