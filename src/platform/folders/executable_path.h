#pragma once

#include <filesystem>

namespace platform {

// The running executable as the kernel records it (/proc/self/exe): argv[0] is often a
// bare name found through PATH. Empty when it cannot be read.
std::filesystem::path executable_path();

// The folder of executable_path(); empty when that is empty.
std::filesystem::path executable_dir();

}  // namespace platform
