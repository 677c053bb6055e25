// Takes the single-instance lock for argv[1] in the folder argv[2], prints "acquired" or the
// refusal, then holds whatever it got until its standard input ends.
#include <cstdio>
#include <string>

#include "app/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  SingleInstanceLock lock;
  std::string message;
  const bool ok = acquire_single_instance(&lock, argv[1], {}, &message, argv[2]);
  std::printf("%s\n", ok ? "acquired" : message.c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return ok ? 0 : 1;
}
