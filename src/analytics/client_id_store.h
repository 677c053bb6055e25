#pragma once

// The analytics client id on disk and its first-open marker. Both files hold one id and a
// line feed; they are read as their first line with blanks, tabs, CR and LF trimmed, so an
// empty, blank or missing file reads as no id. The marker ("<id file>.first_open_pending")
// names the id whose first open is still to be reported.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tracker {

inline constexpr const char* kClientIdFileName = "analytics_client_id";
inline constexpr const char* kFirstOpenMarkerSuffix = ".first_open_pending";
// The largest id or marker file read. An id is some twenty characters; the bound leaves
// room for ids set by hand while keeping a file that never ends from being taken in.
inline constexpr uint64_t kMaxIdFileBytes = 4096;

// Creates `folder` when missing, its parents as usual and the folder itself 0700; failures
// are left for the writes into it to meet. A folder that exists keeps its mode.
void makePrivateFolder(const std::filesystem::path& folder);

std::filesystem::path firstOpenMarkerPath(const std::filesystem::path& idFile);

// The trimmed first line. A missing file (or folder) is no error; a file whose status
// cannot be read gives that system error; one that cannot be opened or read, is not a
// regular file or is larger than kMaxIdFileBytes gives the input/output error.
std::string readFirstLine(const std::filesystem::path& path, std::error_code& error);

// Stores `id` in the id file, and first in the marker when `withMarker`, both 0600 (the
// folder is made with makePrivateFolder). Each file is replaced whole (temporary file,
// flushed to disk, renamed over it), so a crash leaves the old content or the new, never an
// empty or torn file. False with the input/output error when a file cannot be written; a
// failed marker leaves the id file untouched.
bool writeClientIdFiles(const std::filesystem::path& idFile, const std::string& id, bool withMarker,
                        std::error_code& error);

// Whether the marker beside `idFile` holds exactly `id`. A missing marker does not match.
bool firstOpenMarkerMatches(const std::filesystem::path& idFile, const std::string& id, std::error_code& error);

// Removes the marker when it names `id`. A missing marker, or one naming another id, is
// success; a marker whose status cannot be read is success with the error set.
bool clearFirstOpenMarker(const std::filesystem::path& idFile, const std::string& id, std::error_code& error);

// "<random 1..2147483647>.<unix seconds>", from a freshly seeded MT19937.
std::string generateClientId();

// The text logged for an error: "io error" for the input/output error of the generic
// category, the category's message otherwise.
std::string errorText(const std::error_code& error);

}  // namespace tracker
