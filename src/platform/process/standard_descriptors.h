#pragma once

namespace platform::process {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the parent left closed. Until
// then the first descriptor the process opens (a signalfd, a log, a lock file) takes the
// lowest free number: the stdin reader would read signals as input, and console output
// would go into that file. Each program entry calls it first, before anything is opened;
// it aborts when /dev/null cannot take the number, as running on would bring that back.
void open_closed_standard_descriptors();

}  // namespace platform::process
