// Where a downloaded file lands and under which name. The engine writes a download into a folder
// of our own beside its destination; only a finished file is moved out, so that the engine never
// touches, replaces or deletes a file of the user's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::plugins {

// Room left in a 255-byte file name for " (n)" and the engine's own suffixes.
inline constexpr std::size_t kMaxDownloadNameBytes = 200;
// What a download is called when its suggested name leaves nothing.
inline constexpr std::string_view kFallbackDownloadName = "download";

// The name a download is saved under, from the name its server or page suggested: the last path
// part only, without control characters, characters that turn the direction of text (which can
// disguise an extension), invalid UTF-8, leading dots and blanks or trailing blanks; at most
// kMaxDownloadNameBytes, the extension kept. kFallbackDownloadName when nothing is left.
std::string download_file_name(std::string_view suggested);

// The alternative of a taken name: "name (n).ext".
std::string numbered_file_name(std::string_view name, unsigned n);

// What the name of a staging folder starts with; the number of the process that made it follows.
inline constexpr std::string_view kStagingPrefix = ".casewarden-download-";

// A new private folder inside folder, for the engine to write one download in.
Result<std::string> make_download_staging(const std::string& folder);

// Moves the finished file into folder under name, or the first free "name (n).ext"; replaces
// nothing, even a file that appears meanwhile. Gives the path it now has.
Result<std::string> place_download(const std::string& staged, const std::string& folder, const std::string& name);

// Moves the finished file to path, replacing what is there: only for a path that the user chose
// in the save dialog, which asked before replacing a file.
Result<void> replace_with_download(const std::string& staged, const std::string& path);

// Removes a staging folder and whatever the engine left in it.
void remove_download_staging(const std::string& staging);

// Removes the staging folders in folder that runs which have ended left behind (killed, say): only
// the user's own folders named so, holding nothing but the engine's files. Those of a process
// that may be running are kept.
void remove_left_download_stagings(const std::string& folder);

}  // namespace platform::plugins
