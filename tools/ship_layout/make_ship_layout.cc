// make_ship_layout <source-folder> <executable-folder> [--entry NAME] [--backend NAME]
// Turns a folder of script files into the verified script tree beside an executable and
// prints the tree's folder.
#include <cstdio>
#include <string>

#include "ship_layout_maker.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <source-folder> <executable-folder> [--entry NAME] [--backend NAME]\n", argv[0]);
    return 2;
  }
  ShipLayoutOptions options;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--entry") {
      options.entry = argv[i + 1];
    } else if (flag == "--backend") {
      options.backend = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::filesystem::path tree;
  std::string error;
  if (!make_ship_layout(argv[1], argv[2], options, &tree, &error)) {
    std::fprintf(stderr, "make_ship_layout: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", tree.c_str());
  return 0;
}
