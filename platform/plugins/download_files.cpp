#include "platform/plugins/download_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::plugins {

namespace {

// Numbered names tried before giving up on a folder.
constexpr unsigned kMaxNumberedNames = 9999;
// A longer tail after the last dot is no extension worth keeping whole when a name is cut.
constexpr std::size_t kMaxExtensionBytes = 20;

struct Decoded {
  char32_t code;
  std::size_t length;  // 0: not UTF-8
};

Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  char32_t code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

bool dropped(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;  // control characters
  // Marks, embeddings, overrides and isolates of text direction.
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Where the extension starts: the last dot that is not the first character, a ".tar" before a
// compression's extension included; npos without one.
std::size_t extension_start(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  std::size_t tar = name.rfind(".tar", dot);
  if (tar != std::string_view::npos && tar > 0 && tar + 4 == dot) return tar;
  return dot;
}

// The length of the longest start of text of at most limit bytes that ends between characters.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::string download_file_name(std::string_view suggested) {
  std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);

  std::string name;
  for (std::size_t at = 0; at < suggested.size();) {
    Decoded d = decode_utf8(suggested, at);
    if (d.length == 0) {
      name.push_back('_');
      ++at;
      continue;
    }
    if (!dropped(d.code)) name.append(suggested.substr(at, d.length));
    at += d.length;
  }
  // A leading dot hides a file, or makes it one that programs read at their start.
  name.erase(0, name.find_first_not_of(". "));
  name.erase(name.find_last_not_of(' ') + 1);

  if (name.size() > kMaxDownloadNameBytes) {
    std::size_t ext = extension_start(name);
    std::string extension;
    if (ext != std::string::npos && name.size() - ext <= kMaxExtensionBytes) extension = name.substr(ext);
    std::string stem = name.substr(0, utf8_prefix(name, kMaxDownloadNameBytes - extension.size()));
    stem.erase(stem.find_last_not_of(' ') + 1);
    name = stem + extension;
  }
  if (name.empty()) return std::string(kFallbackDownloadName);
  return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  std::size_t ext = extension_start(name);
  if (ext == std::string_view::npos) ext = name.size();
  return std::string(name.substr(0, ext)) + " (" + std::to_string(n) + ")" + std::string(name.substr(ext));
}

Result<std::string> make_download_staging(const std::string& folder) {
  std::string pattern = folder + "/" + std::string(kStagingPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return Error{"cannot make a folder in " + folder + ": " + errno_text(errno)};
  return pattern;
}

Result<std::string> place_download(const std::string& staged, const std::string& folder, const std::string& name) {
  for (unsigned n = 0; n <= kMaxNumberedNames; ++n) {
    const std::string path = folder + "/" + (n == 0 ? name : numbered_file_name(name, n));
    // The name is claimed first: a plain rename would replace a file that took it meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error{"cannot save " + path + ": " + errno_text(errno)};
    }
    ::close(fd);
    if (::rename(staged.c_str(), path.c_str()) != 0) {
      int error = errno;
      ::unlink(path.c_str());
      return Error{"cannot save " + path + ": " + errno_text(error)};
    }
    return path;
  }
  return Error{"cannot save " + name + " in " + folder + ": every numbered name is taken"};
}

Result<void> replace_with_download(const std::string& staged, const std::string& path) {
  if (::rename(staged.c_str(), path.c_str()) != 0) return Error{"cannot save " + path + ": " + errno_text(errno)};
  return success();
}

void remove_download_staging(const std::string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
}

namespace {

// Whether the staging folder called name was left by a run that has ended. A name marks the
// process that made it; one made before names carried that mark is taken as left, as the
// single-instance lock lets no other run of the user's be under way when this one starts. A
// process that may still be running keeps its folders, even if its number is another's by now.
bool left_by_an_ended_run(std::string_view name) {
  name.remove_prefix(kStagingPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return name.size() == 6;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 99999999) return false;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Empties and removes the staging folder name in folder when it is the user's own and holds
// nothing but the engine's files: regular files, at most its partial file and the finished one.
void remove_if_only_staged(int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  DIR* listing = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() ? ::fdopendir(fd) : nullptr;
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> files;
  bool only_files = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat file {};
    only_files = only_files && files.size() < 2 &&
                 ::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
    files.emplace_back(entry_name);
  }
  if (only_files) {
    for (const auto& file : files) ::unlinkat(fd, file.c_str(), 0);
    ::unlinkat(folder, name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

}  // namespace

void remove_left_download_stagings(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kStagingPrefix) && left_by_an_ended_run(name)) left.emplace_back(name);
  }
  for (const auto& name : left) remove_if_only_staged(fd, name.c_str());
  ::closedir(listing);
}

}  // namespace platform::plugins
