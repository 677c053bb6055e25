// runtime_config_check <file> <name shown>: the build's check of the runtime configuration
// the program embeds. Prints every fault with the file's name as the user knows it and
// exits with 1, so the build stops before a configuration that the start would refuse,
// or would read without a misspelt member, is compiled in.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/runtime_config_source.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: runtime_config_check <file> <name shown in messages>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[2]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string faults = check_runtime_config_source(text, argv[2]);
  if (faults.empty()) return 0;
  std::fprintf(stderr, "%s%s: the runtime configuration was refused; correct the lines above and build again\n",
               faults.c_str(), argv[2]);
  return 1;
}
