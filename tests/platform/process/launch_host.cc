// Starts /bin/sleep through the launcher, prints the child's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/process/child_launcher.h"

int main() {
  platform::process::LaunchSpec spec{{"/bin/sleep", "100"}, "/", {}};
  platform::process::LaunchedChild child = platform::process::launch_child(spec);
  std::printf("%d\n", static_cast<int>(child.pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
