/*
 * Turns a downloaded update package into an installer file plus a command line, then starts that
 * installer detached. detect_package_kind picks zip, NSIS or MSI from the leading bytes.
 * prepare_installer makes a private folder and either writes the package there as one file or
 * unpacks a zip into it, checking entry names and link targets, and then takes an .exe or .msi
 * from the folder's top level. It builds the parameter text with the escape functions, and a guard
 * removes the folder on any failed return. launch_detached finds the program on PATH, splits the
 * parameter text back by Windows C runtime rules, and double-forks into a new session, learning of
 * a failed exec through a close-on-exec pipe.
 */
#include "platform/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/core/descriptors.h"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNoBinary = "binary for the current target not found in the archive";
// UTF-8 encoding of U+FFFD, appended in place of each ill-formed sequence.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// A package shorter than the prefix never matches, so an empty package matches no kind.
bool starts_with_bytes(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subsequence.
std::string to_text_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += in[i++];
      continue;
    }
    // Bounds for the first continuation byte only. Later continuation bytes always take
    // 0x80..0xBF.
    std::size_t continuation = 0;
    unsigned char first_low = 0x80;
    unsigned char first_high = 0xBF;
    // Bytes 0x80..0xC1 and 0xF5..0xFF can never lead a sequence and fall through to the single
    // replacement below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead == 0xE0) {
      continuation = 2;
      // Raising the low bound for 0xE0 and 0xF0 rejects overlong forms. Lowering the high bound
      // for 0xED excludes surrogates, and for 0xF4 it keeps code points at or below U+10FFFF.
      first_low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      continuation = 2;
    } else if (lead == 0xED) {
      continuation = 2;
      first_high = 0x9F;
    } else if (lead == 0xF0) {
      continuation = 3;
      first_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      continuation = 3;
    } else if (lead == 0xF4) {
      continuation = 3;
      first_high = 0x8F;
    } else {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    // After the loop `end` is one past the last byte that was accepted. For "\xE2\x82A", the byte
    // 0x82 passes and 'A' fails, so end is 2.
    std::size_t end = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < continuation; ++k, ++end) {
      const unsigned char low = k == 0 ? first_low : 0x80;
      const unsigned char high = k == 0 ? first_high : 0xBF;
      if (end >= in.size() || static_cast<unsigned char>(in[end]) < low ||
          static_cast<unsigned char>(in[end]) > high) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(in.substr(i, end - i));
    } else {
      out += kReplacementCharacter;
    }
    // Resuming at `end` re-reads the byte that broke the sequence as a new lead. In "\xE2\x82A"
    // one U+FFFD replaces the two bytes and 'A' is kept.
    i = end;
  }
  return out;
}

// The C runtime's quoting: backslashes are literal except directly before a quote.
std::string quote_argument(std::string_view argument, bool enclose) {
  // n backslashes before a quote become 2n+1 followed by the quote, so the parser gets back n
  // backslashes and a literal quote. For example, a\"b becomes a\\\"b.
  std::string out;
  out.reserve(argument.size() + 2);
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

bool has_blank(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

// Takes the error number as a parameter because callers may have run close since the failure, and
// close can change errno.
Error errno_error(std::string_view what, const fs::path& path, int error_number) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(error_number)};
}

Result<fs::path> create_update_folder(std::string_view product_name, std::string_view version,
                                      const fs::path& temp_dir) {
  std::string name;
  // mkdtemp requires the pattern to end in exactly six X characters, and it creates the folder
  // with mode 0700.
  name.append(product_name).append("-").append(version).append("-updater-XXXXXX");
  std::string pattern = (temp_dir / name).string();
  // mkdtemp fills in the six characters and fails rather than reuse an existing folder.
  if (::mkdtemp(pattern.data()) == nullptr) return errno_error("cannot create a folder in", temp_dir, errno);
  return fs::path(pattern);
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  // With O_EXCL, an existing file or link at the path makes the open fail. O_NOFOLLOW refuses a
  // link as the last component.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("cannot create", path, errno);
  std::size_t written = 0;
  // Short writes are resumed, and EINTR retries without counting anything.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return errno_error("cannot write", path, error_number);
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close is reported as a failed write, since the data may not have reached the file.
  if (::close(fd) != 0) return errno_error("cannot write", path, errno);
  return success();
}

using ArchiveHandle = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Error archive_failure(struct archive* a) {
  const char* text = archive_error_string(a);
  // Falls back to a fixed text when libarchive has no message or an empty one.
  return Error{text != nullptr && *text != '\0' ? text : "the archive cannot be read"};
}

Error refused_entry(std::string_view name, std::string_view why) {
  return Error{"refused archive entry \"" + std::string(name) + "\": " + std::string(why)};
}

// Entry names are taken relative to the folder only; the disk writer sees them with the folder's
// absolute path in front, so its own absolute-path check cannot be used and this one stands in.
Result<void> check_entry_name(std::string_view name) {
  const fs::path path(name);
  // Any ".." component is refused, even one that would stay inside, such as "a/../b".
  if (name.empty()) return refused_entry(name, "empty path");
  if (path.is_absolute()) return refused_entry(name, "path is absolute");
  for (const auto& part : path) {
    if (part == "..") return refused_entry(name, "path contains \"..\"");
  }
  return success();
}

bool stays_inside(const fs::path& folder, const fs::path& path) {
  // Compares whole path components, not characters: for folder /tmp/x, the path /tmp/xy/f gives
  // false. Both arguments must already be resolved, or a link in either one defeats the check.
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Catches links that only escape in combination (a link through another link placed later).
Result<void> check_links_on_disk(const fs::path& folder) {
  std::error_code ec;
  // The recursive iterator does not follow links to directories by default, so each link is looked
  // at once, as a link.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const std::string name = it->path().lexically_relative(folder).string();
    // Resolved from its target: a dangling link is otherwise taken as a plain name.
    fs::path resolved = fs::read_symlink(it->path(), ec);
    if (!ec) resolved = fs::weakly_canonical(it->path().parent_path() / resolved, ec);
    if (ec) return refused_entry(name, "link cannot be resolved: " + ec.message());
    // On the first escaping link, the link is deleted and the walk stops. The caller's guard then
    // removes the whole folder.
    if (!stays_inside(folder, resolved)) {
      fs::remove(it->path(), ec);
      return refused_entry(name, "link points outside the folder");
    }
  }
  // Reached when listing or advancing the iterator failed, which ends the loop with `ec` set.
  if (ec) return errno_error("cannot list", folder, ec.value());
  return success();
}

Result<void> unpack_zip(std::span<const std::uint8_t> package, const fs::path& folder) {
  ArchiveHandle reader(archive_read_new(), archive_read_free);
  ArchiveHandle writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return Error{"cannot allocate the archive reader"};
  // Only the zip format is enabled, so any other container fails at the first header.
  archive_read_support_format_zip(reader.get());
  // No PERM, OWNER, ACL or XATTR: modes come from below, set-id bits and owners never from the archive.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // The reader reads the caller's bytes in place, so `package` must stay alive until the loop
  // ends.
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return archive_failure(reader.get());
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader.get(), &entry);
    if (header == ARCHIVE_EOF) break;
    // Warnings are tolerated; only ARCHIVE_FAILED and ARCHIVE_FATAL stop the unpacking.
    if (header < ARCHIVE_WARN) return archive_failure(reader.get());

    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes empty and is then refused by check_entry_name.
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (auto checked = check_entry_name(name); !checked) return checked.error();
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      if (auto checked = check_entry_name(hardlink); !checked) return checked.error();
      // A hard-link target gets the same checks as a name and is moved under the folder, just as
      // the entry path is below.
      archive_entry_copy_hardlink(entry, (folder / hardlink).c_str());
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(entry);
      const fs::path target = raw_target != nullptr ? raw_target : "";
      // The target is taken from the link's own directory. For entry "a/l", the target "../b"
      // reaches "b" and is accepted, while "../../x" reaches "../x" and is refused.
      const fs::path reached = (fs::path(name).parent_path() / target).lexically_normal();
      if (target.empty() || target.is_absolute() || (!reached.empty() && *reached.begin() == "..")) {
        return refused_entry(name, "link points outside the folder");
      }
    } else if (type == AE_IFDIR) {
      // Archive permission bits are replaced by these values. Directories get 0700.
      archive_entry_set_perm(entry, 0700);
    } else {
      // A file keeps only the archive's owner bits and is always readable and writable by its
      // owner: 0755 becomes 0700, 0644 becomes 0600, and 0000 becomes 0600.
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0700) | 0600);
    }
    // The absolute path under the resolved folder is what the disk writer creates.
    archive_entry_copy_pathname(entry, (folder / name).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return archive_failure(writer.get());
    // Blocks are written at the offset the reader gives for each one.
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return archive_failure(reader.get());
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        return archive_failure(writer.get());
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return archive_failure(writer.get());
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return archive_failure(writer.get());
  // The checks above see each link on its own. This pass over the finished tree catches a
  // combination of links that escapes.
  return check_links_on_disk(folder);
}

struct FoundInstaller {
  fs::path path;
  PackageKind kind;
};

Result<FoundInstaller> find_installer(const fs::path& folder) {
  std::error_code ec;
  // Only the top level is searched. The first .exe or .msi in listing order wins, and extensions
  // are compared case-sensitively.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path extension = it->path().extension();
    if (extension == ".exe") return FoundInstaller{it->path(), PackageKind::Nsis};
    if (extension == ".msi") return FoundInstaller{it->path(), PackageKind::Msi};
  }
  if (ec) return errno_error("cannot list", folder, ec.value());
  return Error{std::string(kNoBinary)};
}

std::string installer_tool() {
  const char* system_root = std::getenv("SYSTEMROOT");
  // Without SYSTEMROOT the bare name is returned, and launch_detached then looks it up in PATH.
  if (system_root == nullptr) return "msiexec.exe";
  return (fs::path(system_root) / "System32" / "msiexec.exe").string();
}

}  // namespace

Result<PackageKind> detect_package_kind(std::span<const std::uint8_t> package) {
  // Zip prefixes are tried first. Anything that matches none of the prefixes, including an empty
  // package, is an invalid format.
  if (starts_with_bytes(package, {0x50, 0x4B, 0x03, 0x04}) || starts_with_bytes(package, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with_bytes(package, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with_bytes(package, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  if (starts_with_bytes(package, {0x4D, 0x5A})) return PackageKind::Nsis;
  if (starts_with_bytes(package, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
  return Error{std::string(kInvalidFormat)};
}

std::string escape_nsis_argument(std::string_view argument) {
  const std::string text = to_text_lossy(argument);
  // Enclosed in quotes when empty, so it still counts as an argument, or when it contains a blank,
  // tab or '/'. For example, `a b` becomes `"a b"`, while `x"y` stays unenclosed as `x\"y`.
  const bool enclose = text.empty() || text.find_first_of(" \t/") != std::string::npos;
  return quote_argument(text, enclose);
}

std::string escape_msi_argument(std::string_view argument) {
  // Traced: `a` stays `a`; `a b` becomes `""a b""`; `-x=a b` becomes `-x=""a b""`; `a"b` becomes
  // `""a""""b""`. An empty argument becomes four quote characters.
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string doubled;
  for (char c : argument) {
    if (c == '"') {
      doubled += "\"\"\"\"";
    } else {
      doubled += c;
    }
  }
  const std::size_t equals = doubled.find('=');
  // `doubled` is not empty here, because an empty argument returned earlier, so front() is valid.
  if (doubled.front() == '-' && equals != std::string::npos) {
    return doubled.substr(0, equals) + "=\"\"" + doubled.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + doubled + "\"\"";
}

Result<InstallerLaunch> prepare_installer(std::string_view product_name, std::string_view version,
                                          std::span<const std::uint8_t> package,
                                          const std::vector<std::string>& start_arguments,
                                          const fs::path& temp_dir) {
  auto kind = detect_package_kind(package);
  if (!kind) return kind.error();
  auto folder = create_update_folder(product_name, version, temp_dir);
  if (!folder) return folder.error();
  // A preparation that fails takes what it wrote with it: a full temporary folder keeps no
  // truncated installer, and stays no fuller.
  struct Discard {
    // This is a reference to the path held by `folder`, which is declared earlier and so outlives
    // the guard.
    const fs::path& folder;
    bool keep = false;
    ~Discard() {
      std::error_code ignored;
      if (!keep) fs::remove_all(folder, ignored);
    }
  } discard{*folder};

  InstallerLaunch launch;
  launch.folder = *folder;
  if (*kind == PackageKind::Zip) {
    std::error_code ec;
    // Link targets are compared in resolved form, so the folder must be resolved too, for example
    // when temp_dir runs through a link.
    const fs::path real_folder = fs::canonical(launch.folder, ec);
    if (ec) return errno_error("cannot resolve", launch.folder, ec.value());
    if (auto unpacked = unpack_zip(package, real_folder); !unpacked) return unpacked.error();
    auto found = find_installer(launch.folder);
    if (!found) return found.error();
    launch.installer = found->path;
    launch.kind = found->kind;
    // Archives made on Windows carry no execute bit; there any ".exe" can be started.
    if (launch.kind == PackageKind::Nsis) {
      fs::permissions(launch.installer, fs::perms::owner_exec, fs::perm_options::add, ec);
    }
  } else {
    launch.kind = *kind;
    std::string file_name;
    // The file name is fixed from product and version, so the downloaded package contributes only
    // the content.
    file_name.append(product_name).append("-").append(version).append("-installer");
    file_name += launch.kind == PackageKind::Nsis ? ".exe" : ".msi";
    launch.installer = launch.folder / file_name;
    // Only the NSIS file is executed directly. The MSI file is just handed to the tool.
    const mode_t mode = launch.kind == PackageKind::Nsis ? 0700 : 0600;
    if (auto written = write_new_file(launch.installer, package, mode); !written) return written.error();
  }

  if (launch.kind == PackageKind::Nsis) {
    launch.program = launch.installer.string();
    launch.parameters = "/P /R /UPDATE /ARGS";
    // Each argument is escaped on its own and joined with one blank after the fixed options.
    for (const auto& argument : start_arguments) launch.parameters += " " + escape_nsis_argument(argument);
  } else {
    launch.program = installer_tool();
    // The path is quoted when it holds a blank, or the tool would see it as two arguments.
    const std::string path = launch.installer.string();
    // LAUNCHAPPARGS opens a quote that the final '"' closes. Arguments {"a b", "c"} give
    // LAUNCHAPPARGS="""a b"" c", which split_command_line turns into the one argument
    // LAUNCHAPPARGS="a b" c.
    launch.parameters = "/i " + quote_argument(path, has_blank(path)) +
                        " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"";
    for (std::size_t i = 0; i < start_arguments.size(); ++i) {
      if (i != 0) launch.parameters += ' ';
      launch.parameters += escape_msi_argument(start_arguments[i]);
    }
    launch.parameters += '"';
  }
  discard.keep = true;
  return launch;
}

// Blanks and tabs outside quotes separate arguments, and a run of them counts as one separator.
// The text `""` yields one empty argument, because a quote alone marks an argument as started.
std::vector<std::string> split_command_line(std::string_view parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool in_quotes = false;
  std::size_t i = 0;
  while (i < parameters.size()) {
    const char c = parameters[i];
    if (!in_quotes && (c == ' ' || c == '\t')) {
      if (in_argument) {
        arguments.push_back(std::move(current));
        current.clear();
        in_argument = false;
      }
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      std::size_t end = i;
      while (end < parameters.size() && parameters[end] == '\\') ++end;
      const std::size_t count = end - i;
      // An even count 2n before a quote gives n backslashes and leaves the quote to toggle quoting
      // on the next pass. An odd count 2n+1 gives n backslashes and a literal quote. For example,
      // a\\\"b becomes a\"b.
      if (end < parameters.size() && parameters[end] == '"') {
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current += '"';
          ++end;
        }
      } else {
        // Backslashes not followed by a quote are kept as they are.
        current.append(count, '\\');
      }
      i = end;
    } else if (c == '"') {
      // Inside quotes a doubled quote is one literal quote and the quotes go on.
      if (in_quotes && i + 1 < parameters.size() && parameters[i + 1] == '"') {
        current += '"';
        i += 2;
      } else {
        in_quotes = !in_quotes;
        ++i;
      }
    } else {
      current += c;
      ++i;
    }
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

namespace {

Error start_failure(std::string_view program, int error_number) {
  return Error{"cannot start " + std::string(program) + ": " + std::strerror(error_number)};
}

// A name without a slash is looked up in PATH as execvp looks: an empty entry is the current
// folder, and an entry that has the name but cannot start it for us (not executable, a folder, a
// file system mounted noexec) is passed over for the next. The search fails with "Permission
// denied" when such an entry was passed over, else with "No such file or directory".
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return start_failure(program, ENOENT);
  // A name containing a slash is used as given, relative to the current directory if it is
  // relative.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // This directory list is used only when PATH is unset.
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  bool passed_over = false;
  while (true) {
    const std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    // With PATH "/usr/bin::/bin", the candidates are /usr/bin/x, ./x and /bin/x, in that order.
    const fs::path candidate = fs::path(directory.empty() ? "." : std::string(directory)) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      // AT_EACCESS checks with the effective ids, which are the ones exec uses.
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate.string();
      }
      passed_over = true;
    } else if (errno == EACCES) {
      passed_over = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      return start_failure(program, errno);
    }
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return start_failure(program, passed_over ? EACCES : ENOENT);
}

// A NUL byte early on marks a binary: handed to the shell it would start the shell, not itself.
bool looks_like_text(const std::string& path) {
  // A file that cannot be opened or read, or that is empty, counts as not text and is never handed
  // to the shell.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> head{};
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && std::memchr(head.data(), '\0', static_cast<std::size_t>(n)) == nullptr;
}

// A write of this size to a pipe is atomic, so the reader gets either all four bytes or none.
void report_errno(int fd, int error_number) {
  ssize_t n;
  do {
    n = ::write(fd, &error_number, sizeof error_number);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

Result<void> launch_detached(const InstallerLaunch& launch) {
  auto resolved = resolve_program(launch.program);
  if (!resolved) return resolved.error();
  const std::string path = std::move(resolved).value();
  // Checked before fork, because reading a file there is allowed but the child may only make
  // async-signal-safe calls.
  const bool shell_may_run = looks_like_text(path);

  // Everything the children need is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> words = split_command_line(launch.parameters);
  // argv[0] is the program name as given, not the resolved path.
  words.insert(words.begin(), launch.program);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string shell = "/bin/sh";
  std::string script = path;
  // The shell gets the resolved path as its script, then the arguments after argv[0], including
  // argv's trailing null. For example, {setup, /P, null} becomes {/bin/sh, /dir/setup, /P, null}.
  std::vector<char*> shell_argv = {shell.data(), script.data()};
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());

  // The started program's end of this pipe closes on a successful exec; a failed one writes its
  // errno first. Above the standard streams, which the grandchild replaces.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return start_failure(launch.program, errno);
  const int status_read = ends[0];
  // The status end is moved to 3 or above, so the grandchild's dup2 onto 0..2 cannot replace it.
  // errno is saved before the close can change it.
  const int status_write = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
  const int dup_error = errno;
  ::close(ends[1]);
  if (status_write < 0) {
    ::close(status_read);
    return start_failure(launch.program, dup_error);
  }

  // The pointers in argv and shell_argv point into the strings above, which stay alive in the
  // child until exec.
  const pid_t child = ::fork();
  if (child < 0) {
    const int fork_error = errno;
    ::close(status_read);
    ::close(status_write);
    return start_failure(launch.program, fork_error);
  }
  if (child == 0) {
    ::setsid();
    // The grandchild is adopted by init, so nobody here has to wait for the installer.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      // A failed second fork is reported through the same pipe as a failed exec.
      report_errno(status_write, errno);
      ::_exit(1);
    }
    // The intermediate child exits at once. The grandchild is not a session leader, so it cannot
    // gain a controlling terminal by opening one.
    if (grandchild != 0) ::_exit(0);
    // If /dev/null cannot be opened, the inherited standard streams stay in place.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    // The started program inherits none of our handles, as with the Windows shell; the status
    // pipe closes with the exec.
    if (status_write > 3) ::close_range(3, static_cast<unsigned>(status_write) - 1, 0);
    ::close_range(static_cast<unsigned>(status_write) + 1, ~0U, 0);
    // The signal mask and ignored dispositions survive exec, so both are reset to what a fresh
    // program expects.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    restore_descriptor_limit_in_child();
    ::execv(path.c_str(), argv.data());
    // Only ENOEXEC falls back to the shell, and only for a file that looks like text.
    const int exec_error = errno;
    if (exec_error == ENOEXEC && shell_may_run) ::execv(shell.c_str(), shell_argv.data());
    // Reached when the exec fails, and also when the shell exec fails too. The error sent is
    // always the first exec's.
    report_errno(status_write, exec_error);
    ::_exit(127);
  }
  ::close(status_write);
  int reported = 0;
  std::size_t got = 0;
  // Blocks until every copy of the write end is gone: the parent's (closed above), the
  // intermediate child's (at its exit), and the grandchild's (at a successful exec). End of file
  // without four bytes therefore means the exec succeeded.
  while (got < sizeof reported) {
    const ssize_t n = ::read(status_read, reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(status_read);
  int status = 0;
  // Reaps the intermediate child, which exits right after the second fork, so no zombie remains.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Exactly four bytes mean the start failed with that errno.
  if (got == sizeof reported) return start_failure(launch.program, reported);
  return success();
}

}  // namespace platform::updater
