// Prints the desktop theme as the program sees it, for tests that vary the environment.
#include <cstdio>

#include "platform/theme/system_theme.h"

int main() {
  std::printf("%s\n", query_system_theme().c_str());
  return 0;
}
