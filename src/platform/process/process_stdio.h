#pragma once

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

// Blocking reads of standard input and writes of standard output and error.
namespace NodeCompat {

// The largest read one read_stdin call makes, whatever size a script asks for, so that
// no script makes the host allocate gigabytes at once.
inline constexpr uint64_t kMaxStdinRead = 1u << 20;

// One read of descriptor 0 of at most min(size, kMaxStdinRead) bytes; an empty vector is
// the end of the input. A descriptor other than 0, or a size of 0, is EINVAL; a failed
// read gives its errno (an interrupted one is repeated).
std::optional<std::vector<uint8_t>> read_stdin(int32_t fd, uint64_t size, std::error_code& ec);

// Writes all `length` bytes to descriptor 1 or 2 (anything else, or null data with a
// length, is EINVAL). A failed write gives its errno and stops; what was written stays
// written. A descriptor left non-blocking by whoever started us is waited on, not
// reported as EAGAIN.
bool write_stdio(int32_t fd, const uint8_t* data, uint64_t length, std::error_code& ec);

}  // namespace NodeCompat
