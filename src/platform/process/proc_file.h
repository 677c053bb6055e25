#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The whole text of a small kernel file (/proc, /sys). Such files report a size of 0, so
// this reads until the end; nullopt when the file cannot be opened or read, or passes
// 4 MiB.
std::optional<std::string> read_proc_file(const char* path);

// The lines of a text, without their line feeds.
std::vector<std::string_view> split_lines(std::string_view text);

// The number after "<key>:" on the line that starts with `key` in a "key: value" file
// such as /proc/meminfo or /proc/self/io (the first number of the rest of the line);
// nullopt when no line has that key or no number follows it.
std::optional<unsigned long long> proc_field(std::string_view text, std::string_view key);

}  // namespace platform
