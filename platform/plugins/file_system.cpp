// The file-system facility: a page opens and writes files within the path scopes of its grant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/core/descriptors.h"
#include "platform/plugins/abilities.h"
#include "platform/plugins/command_args.h"
#include "platform/values/base64.h"

namespace platform::plugins {

namespace {

// Files a page opens stay open until its document goes away (only local pages may close them
// earlier); this many at a time for all the documents of one origin in a window, so that more
// frames or channels do not buy more.
constexpr std::size_t kMaxOpenFiles = 256;

std::string errno_text(int error) { return std::strerror(error); }

Result<bool> flag(const nlohmann::json& options, const char* name, bool fallback) {
  const auto* value = find(options, name);
  if (!value) return fallback;
  if (!value->is_boolean()) return invalid(std::string("options.") + name, "expected a boolean");
  return value->get<bool>();
}

// A whole number from 0 up, however the JSON reader stored it.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

Result<mode_t> file_mode(const nlohmann::json& options) {
  const auto* value = find(options, "mode");
  if (!value) return static_cast<mode_t>(0666);
  auto mode = whole_number(*value);
  // Permission bits only: a page never makes a set-id or sticky file.
  if (!mode || *mode > 0777) return invalid("options.mode", "expected permission bits from 0 to 0o777");
  return static_cast<mode_t>(*mode);
}

Result<const nlohmann::json*> options_of(const nlohmann::json& args) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const auto* options = find(args, "options");
  if (!options) return &kNone;
  if (!options->is_object()) return invalid("options", "expected an object");
  return options;
}

// The bytes of a Base64 text (standard alphabet, padded).
Result<std::vector<unsigned char>> decode_data(const nlohmann::json& args) {
  const auto* data = find(args, "data");
  if (!data || !data->is_string()) return invalid("data", "expected a Base64 string");
  auto bytes = decode_base64(data->get_ref<const std::string&>());
  if (!bytes) return invalid("data", "expected a Base64 string");
  return std::move(bytes).value();
}

Result<void> write_all(int fd, const std::vector<unsigned char>& bytes, std::string_view what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"failed to write " + std::string(what) + ": " + errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return success();
}

// How a file is to be opened.
struct OpenRequest {
  int access;  // O_RDONLY, O_WRONLY or O_RDWR, possibly with O_APPEND
  bool create;
  bool create_new;
  bool truncate;
  mode_t mode;
};

Error open_error(const std::string& path, const std::string& reason) {
  return Error{"failed to open file " + path + ": " + reason};
}

// Checks what was opened, then truncates it if asked; `expected` is the file that was checked
// before, which it must still be.
Result<int> keep_if_regular(int fd, const std::string& path, const struct stat* expected, bool truncate) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))) {
    ::close(fd);
    return open_error(path, "not a regular file");
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int error = errno;
    ::close(fd);
    return open_error(path, errno_text(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Opens only regular files, and nothing else even for a moment: opening a pipe would wake a
// reader waiting on it, opening a device may make it act. An existing path is first taken as a
// bare reference (O_PATH opens nothing), checked, and then reopened through that reference, so a
// pipe swapped in after the check is never the one opened. A missing file is made with O_EXCL,
// which never opens what is already there. Truncation waits until the file is known.
Result<int> open_regular(const std::string& path, const OpenRequest& request) {
  const int flags = request.access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!request.create_new) {
      int reference = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      if (reference >= 0) {
        struct stat st {};
        if (::fstat(reference, &st) != 0 || !S_ISREG(st.st_mode)) {
          ::close(reference);
          return open_error(path, "not a regular file");
        }
        int fd = ::open(("/proc/self/fd/" + std::to_string(reference)).c_str(), flags);
        const int error = errno;
        ::close(reference);
        if (fd < 0) return open_error(path, errno_text(error));
        return keep_if_regular(fd, path, &st, request.truncate);
      }
      const int error = errno;
      if (error != ENOENT || !request.create) return open_error(path, errno_text(error));
    }
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, request.mode);
    if (fd >= 0) return keep_if_regular(fd, path, nullptr, false);
    const int error = errno;
    if (error != EEXIST || request.create_new) return open_error(path, errno_text(error));
    // Made by someone else since it was looked for: look again. A link that leads nowhere stays
    // so, and is not followed to make a file where it points.
  }
  return open_error(path, "the link leads nowhere");
}

class FileSystemPlugin final : public shell::Plugin {
 public:
  explicit FileSystemPlugin(std::optional<DirectoryEnvironment> environment) : environment_(std::move(environment)) {}
  ~FileSystemPlugin() override { close_all(); }

  std::string_view name() const override { return "fs"; }

  Result<void> initialize(shell::ApplicationHandle& app, const nlohmann::json*) override {
    if (!environment_) environment_ = DirectoryEnvironment::of_process(app.config().configuration.app_identifier);
    return success();
  }

  bool handle_command(shell::ApplicationHandle& app, std::string_view command, shell::CommandContext context,
                      shell::PageReply reply) override {
    if (command == "write_file") {
      reply(write_file(app, context));
    } else if (command == "open") {
      reply(open(app, context));
    } else if (command == "write") {
      reply(write(context));
    } else {
      return false;
    }
    return true;
  }

  void cleanup() override { close_all(); }

  void document_gone(const std::string& window_label, std::optional<shell::DocumentId> document) override {
    std::erase_if(open_files_, [&](auto& entry) {
      const OpenFile& file = entry.second;
      if (file.window_label != window_label || (document && file.document != *document)) return false;
      ::close(file.fd);
      return true;
    });
  }

 private:
  struct OpenFile {
    int fd;
    std::string window_label;
    shell::DocumentId document;
    std::string origin;  // of the page that opened it
    std::string path;
  };

  std::vector<std::shared_ptr<const PathScope>> scopes(const shell::ApplicationHandle& app,
                                                       const shell::CallGrant& grant) const {
    const auto& permissions = app.config().permission_grant;
    auto convert = [this](const shell::ScopeLists& lists) { return PathScope::from_lists(lists, *environment_); };
    std::vector<std::shared_ptr<const PathScope>> result;
    for (const auto& scope : grant.command_scopes) {
      if (auto form = permissions.command_scope_as<PathScope>(scope.id, convert)) result.push_back(std::move(form));
    }
    if (grant.plugin_scope) {
      if (auto form = permissions.plugin_scope_as<PathScope>(name(), convert)) result.push_back(std::move(form));
    }
    return result;
  }

  // The normalised path, admitted by the scopes both as written and where it really leads.
  Result<std::string> checked_path(const shell::ApplicationHandle& app, const shell::CommandContext& context) const {
    const auto* value = find(context.args, "path");
    if (!value) return invalid("path", "expected a string");
    auto path = normalize_page_path(*value, "path");
    if (!path) return path.error();
    auto granted = scopes(app, context.grant);
    if (!scopes_admit(granted, *path)) return Error{"forbidden path: " + *path};
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(*path, ec);
    if (ec) return Error{"failed to resolve path " + *path + ": " + ec.message()};
    if (real.string() != *path && !scopes_admit(granted, real.string())) return Error{"forbidden path: " + *path};
    return path;
  }

  Result<nlohmann::json> write_file(const shell::ApplicationHandle& app, const shell::CommandContext& context) {
    if (!context.args.is_object()) return invalid("args", "expected an object");
    auto path = checked_path(app, context);
    if (!path) return path.error();
    auto options = options_of(context.args);
    if (!options) return options.error();
    auto append = flag(**options, "append", false);
    auto create = flag(**options, "create", true);
    auto create_new = flag(**options, "createNew", false);
    auto mode = file_mode(**options);
    for (const auto* r : {&append, &create, &create_new}) {
      if (!*r) return r->error();
    }
    if (!mode) return mode.error();
    // Decoded before the file is touched: bad data changes nothing.
    auto bytes = decode_data(context.args);
    if (!bytes) return bytes.error();

    auto fd = open_regular(*path, OpenRequest{O_WRONLY | (*append ? O_APPEND : 0), *create || *create_new,
                                              *create_new, !*append, *mode});
    if (!fd) return fd.error();
    auto written = write_all(*fd, *bytes, "file " + *path);
    if (::close(*fd) != 0 && written) return Error{"failed to write file " + *path + ": " + errno_text(errno)};
    if (!written) return written.error();
    return nlohmann::json(nullptr);
  }

  Result<nlohmann::json> open(const shell::ApplicationHandle& app, const shell::CommandContext& context) {
    if (!context.args.is_object()) return invalid("args", "expected an object");
    auto path = checked_path(app, context);
    if (!path) return path.error();
    auto options = options_of(context.args);
    if (!options) return options.error();
    auto write = flag(**options, "write", false);
    auto append = flag(**options, "append", false);
    auto truncate = flag(**options, "truncate", false);
    auto create = flag(**options, "create", false);
    auto create_new = flag(**options, "createNew", false);
    for (const auto* r : {&write, &append, &truncate, &create, &create_new}) {
      if (!*r) return r->error();
    }
    auto read = flag(**options, "read", !*write && !*append);
    if (!read) return read.error();
    auto mode = file_mode(**options);
    if (!mode) return mode.error();

    const bool writes = *write || *append;
    if (!*read && !writes) return invalid("options", "one of read, write and append must be true");
    if ((*create || *create_new) && !writes) return invalid("options", "create and createNew need write or append");
    if (*truncate && (!*write || *append)) return invalid("options", "truncate needs write without append");
    // A file that nothing could close again is not opened.
    if (!context.document) {
      return Error{"failed to open file " + *path + ": the calling page is not known to the application"};
    }
    const std::string origin = context.origin.text();
    const auto held = std::count_if(open_files_.begin(), open_files_.end(), [&](const auto& entry) {
      return entry.second.window_label == context.window_label && entry.second.origin == origin;
    });
    if (static_cast<std::size_t>(held) >= kMaxOpenFiles) {
      return Error{"failed to open file " + *path + ": too many open files (pages of " + origin + " hold " +
                   std::to_string(kMaxOpenFiles) + ", the most one origin may)"};
    }
    if (!descriptors_to_spare_for_pages(1)) {
      return Error{"failed to open file " + *path + ": too many open files (the application keeps its last ones)"};
    }

    int access = *read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (*append) access |= O_APPEND;
    auto fd = open_regular(*path, OpenRequest{access, *create || *create_new, *create_new, *truncate, *mode});
    if (!fd) return fd.error();
    std::uint32_t rid = next_rid_++;
    open_files_.emplace(rid, OpenFile{*fd, context.window_label, *context.document, origin, *path});
    return nlohmann::json(rid);
  }

  Result<nlohmann::json> write(const shell::CommandContext& context) {
    if (!context.args.is_object()) return invalid("args", "expected an object");
    const auto* value = find(context.args, "rid");
    auto rid = value ? whole_number(*value) : std::nullopt;
    if (!rid) return invalid("rid", "expected a resource id");
    auto it = open_files_.find(*rid);
    // A page reaches only the files its own document opened.
    if (it == open_files_.end() || it->second.window_label != context.window_label ||
        !context.document || it->second.document != *context.document) {
      return Error{"invalid resource id " + std::to_string(*rid)};
    }
    auto bytes = decode_data(context.args);
    if (!bytes) return bytes.error();
    auto written = write_all(it->second.fd, *bytes, "file " + it->second.path);
    if (!written) return written.error();
    return nlohmann::json(bytes->size());
  }

  void close_all() {
    for (auto& [rid, file] : open_files_) ::close(file.fd);
    open_files_.clear();
  }

  std::optional<DirectoryEnvironment> environment_;
  std::map<std::uint64_t, OpenFile> open_files_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_file_system_plugin(std::optional<DirectoryEnvironment> environment) {
  return std::make_unique<FileSystemPlugin>(std::move(environment));
}

std::unique_ptr<shell::Plugin> make_file_system_plugin() { return make_file_system_plugin(std::nullopt); }

}  // namespace platform::plugins
