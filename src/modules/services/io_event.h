#pragma once

#include "platform/files/file_handle.h"

namespace Yelt::Process {

// An eventfd that tells a pipe thread blocked in poll to stop: once signalled it stays
// readable. Throws std::system_error when none can be made.
platform::FileHandle make_stop_event();
void signal_stop_event(const platform::FileHandle& event);

}  // namespace Yelt::Process
