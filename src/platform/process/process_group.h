#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform::process {

// Whether any process of group `pgid` is still running: a member that is not a zombie.
// A zombie leader keeps the group's id reserved but does not count as alive.
bool group_has_live_member(pid_t pgid);

// Sends SIGKILL to every process of group `pgid`. False when no process has that group
// any more (ESRCH) or the signal was refused.
bool kill_group(pid_t pgid);

// The start time of process `pid` in clock ticks after boot (field 22 of
// /proc/<pid>/stat); with the pid, it tells one process apart from a later one that
// reuses the pid. nullopt when it cannot be read.
std::optional<uint64_t> process_start_time(pid_t pid);

}  // namespace platform::process
