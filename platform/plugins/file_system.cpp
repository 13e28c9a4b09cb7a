// The file-system facility: a page opens and writes files within the path scopes of its grant.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "platform/core/descriptors.h"
#include "platform/plugins/abilities.h"
#include "platform/plugins/command_args.h"
#include "platform/shell/application_core.h"
#include "platform/values/base64.h"

namespace platform::plugins {

namespace {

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

// The Base64 text of the call, taken out of its arguments for a worker to decode.
Result<std::string> take_data(nlohmann::json& args) {
  auto data = args.find("data");
  if (data == args.end() || !data->is_string()) return invalid("data", "expected a Base64 string");
  return std::move(data->get_ref<std::string&>());
}

// The bytes of a Base64 text (standard alphabet, padded).
Result<std::vector<unsigned char>> decode_data(const std::string& text) {
  auto bytes = decode_base64(text);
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

// Reads or writes all of the range at offset; false with errno set when that fails.
template <typename Transfer, typename Byte>
bool transfer_at(Transfer transfer, int fd, Byte* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = transfer(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes at the file's offset, or at its end when it appends. A write that fails, a full disk
// say, is undone: the bytes it overwrote are put back and the file cut to its old length, which
// takes no new space. Only the overwritten range is kept aside, so this holds no more than the
// call brought; a file that may be written but not read gets its length back, not its bytes.
Result<void> write_undoably(int fd, const std::vector<unsigned char>& bytes, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"failed to write " + std::string(what) + ": " + errno_text(errno)};
  const bool appends = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
  const off_t offset = appends ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return Error{"failed to write " + std::string(what) + ": " + errno_text(errno)};
  std::vector<unsigned char> overwritten;
  if (offset < st.st_size) {
    overwritten.resize(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(st.st_size - offset)));
    if (!transfer_at(::pread, fd, overwritten.data(), overwritten.size(), offset)) overwritten.clear();
  }
  auto written = write_all(fd, bytes, what);
  if (written) return success();
  // pwrite on a file opened to append would append: nothing is overwritten there anyway.
  if (!overwritten.empty()) transfer_at(::pwrite, fd, overwritten.data(), overwritten.size(), offset);
  if (::ftruncate(fd, st.st_size) == 0) ::lseek(fd, offset, SEEK_SET);
  return written;
}

// How a file is to be opened.
struct OpenRequest {
  int access;  // O_RDONLY, O_WRONLY or O_RDWR, possibly with O_APPEND
  bool create;
  bool create_new;
  bool truncate;
  mode_t mode;
  // Opened for reading too where the file allows it, so that a failed write can be undone.
  bool read_back = false;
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
// `created` tells whether the call made the file.
Result<int> open_regular(const std::string& path, const OpenRequest& request, bool* created = nullptr) {
  const int flags = request.access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const bool widen = request.read_back && (request.access & O_ACCMODE) == O_WRONLY;
  const int wide_flags = widen ? (flags & ~O_ACCMODE) | O_RDWR : flags;
  if (created) *created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!request.create_new) {
      int reference = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      if (reference >= 0) {
        struct stat st {};
        if (::fstat(reference, &st) != 0 || !S_ISREG(st.st_mode)) {
          ::close(reference);
          return open_error(path, "not a regular file");
        }
        const std::string reopened = "/proc/self/fd/" + std::to_string(reference);
        int fd = ::open(reopened.c_str(), wide_flags);
        if (fd < 0 && widen && errno == EACCES) fd = ::open(reopened.c_str(), flags);
        const int error = errno;
        ::close(reference);
        if (fd < 0) return open_error(path, errno_text(error));
        return keep_if_regular(fd, path, &st, request.truncate);
      }
      const int error = errno;
      if (error != ENOENT || !request.create) return open_error(path, errno_text(error));
    }
    int fd = ::open(path.c_str(), wide_flags | O_CREAT | O_EXCL, request.mode);
    if (fd >= 0) {
      if (created) *created = true;
      return keep_if_regular(fd, path, nullptr, false);
    }
    const int error = errno;
    if (error != EEXIST || request.create_new) return open_error(path, errno_text(error));
    // Made by someone else since it was looked for: look again. A link that leads nowhere stays
    // so, and is not followed to make a file where it points.
  }
  return open_error(path, "the link leads nowhere");
}

// Removes the file a failed call made, unless something else has taken its name meanwhile.
void remove_made(int fd, const std::string& path) {
  struct stat made {}, named {};
  if (::fstat(fd, &made) == 0 && ::lstat(path.c_str(), &named) == 0 && made.st_dev == named.st_dev &&
      made.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
}

// Writes the new content of an existing file aside, in a new hidden file in the same folder, with
// the file's owner and permission bits, makes it durable and renames it into place: the old
// content stays whole until the new one is. Nothing when it cannot be done that way: the file has
// other hard links (which would keep the old content), the folder takes no new file, the owner
// cannot be kept, or the name has come to mean another file.
std::optional<Result<void>> write_aside(int fd, const std::vector<unsigned char>& bytes, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 1) return std::nullopt;
  // Where the file really is: a symbolic link is written through to its target, as in place.
  char target[PATH_MAX];
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (length <= 0 || target[0] != '/') return std::nullopt;
  const std::filesystem::path real(std::string(target, static_cast<std::size_t>(length)));
  const std::string name = real.filename();
  int folder = ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  std::string aside;
  int out = -1;
  std::random_device random;
  for (int attempt = 0; attempt < 4 && out < 0; ++attempt) {
    // Cut so that the hidden name stays within a file name's 255 bytes.
    aside = "." + name.substr(0, 200) + ".casewarden-" + std::to_string(random());
    out = ::openat(folder, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    ::close(folder);
    return std::nullopt;
  }
  auto discard = [&] {
    ::close(out);
    ::unlinkat(folder, aside.c_str(), 0);
    ::close(folder);
  };
  struct stat made {};
  if (::fstat(out, &made) != 0 ||
      ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(out, st.st_uid, st.st_gid) != 0) ||
      ::fchmod(out, st.st_mode & 0777) != 0) {
    discard();
    return std::nullopt;
  }
  const std::string what = "file " + path;
  Result<void> done = write_all(out, bytes, what);
  if (done && ::fsync(out) != 0) done = Error{"failed to write " + what + ": " + errno_text(errno)};
  // Only over the file that was opened: one put there meanwhile is not the page's to replace, and
  // the opened file is written in place, wherever it is now.
  struct stat now {};
  if (done && (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
               now.st_ino != st.st_ino)) {
    discard();
    return std::nullopt;
  }
  if (done && ::renameat(folder, aside.c_str(), folder, name.c_str()) != 0) {
    done = Error{"failed to write " + what + ": " + errno_text(errno)};
  }
  if (!done) {
    discard();
    return done;
  }
  ::fsync(folder);
  ::close(out);
  ::close(folder);
  return done;
}

// fs|write_file: a write that fails leaves the file as it was. A file the call made is removed;
// an existing one is replaced whole (write_aside) or, where it cannot be, written in place and
// undone on failure; an append is undone on failure.
Result<void> write_whole_file(const std::string& path, const OpenRequest& request,
                              const std::vector<unsigned char>& bytes) {
  bool created = false;
  auto fd = open_regular(path, request, &created);
  if (!fd) return fd.error();
  const std::string what = "file " + path;
  Result<void> written = success();
  if (created) {
    written = write_all(*fd, bytes, what);
  } else if (request.access & O_APPEND) {
    written = write_undoably(*fd, bytes, what);
  } else if (auto aside = write_aside(*fd, bytes, path)) {
    written = *aside;
  } else {
    written = write_undoably(*fd, bytes, what);
    if (written && ::ftruncate(*fd, static_cast<off_t>(bytes.size())) != 0) {
      written = Error{"failed to write " + what + ": " + errno_text(errno)};
    }
  }
  if (!written && created) remove_made(*fd, path);
  if (::close(*fd) != 0 && written) written = Error{"failed to write " + what + ": " + errno_text(errno)};
  return written;
}

// A file a page opened; closed when its document is gone and no write of it is under way.
struct OpenFile {
  OpenFile(int d, std::string w, shell::DocumentId doc, std::string p, std::string f)
      : fd(d), window_label(std::move(w)), document(doc), pool(std::move(p)), path(std::move(f)) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd;
  std::string window_label;
  shell::DocumentId document;
  std::string pool;  // what the bound on open files counts it in
  std::string path;
};

class FileSystemPlugin final : public shell::Plugin {
 public:
  explicit FileSystemPlugin(std::optional<DirectoryEnvironment> environment) : environment_(std::move(environment)) {}

  std::string_view name() const override { return "fs"; }

  Result<void> initialize(shell::ApplicationHandle& app, const nlohmann::json*) override {
    if (!environment_) environment_ = DirectoryEnvironment::of_process(app.config().configuration.app_identifier);
    return success();
  }

  bool handle_command(shell::ApplicationHandle& app, std::string_view command, shell::CommandContext context,
                      shell::PageReply reply) override {
    if (command == "write_file") {
      write_file(app, context, reply);
    } else if (command == "open") {
      open(app, context, reply);
    } else if (command == "write") {
      write(app, context, reply);
    } else {
      return false;
    }
    return true;
  }

  void cleanup() override { open_files_.clear(); }

  void document_gone(const std::string& window_label, std::optional<shell::DocumentId> document) override {
    auto of_it = [&](const std::string& window, shell::DocumentId doc) {
      return window == window_label && (!document || doc == *document);
    };
    std::erase_if(open_files_, [&](auto& entry) { return of_it(entry.second->window_label, entry.second->document); });
    for (auto& [where, opening] : opening_) {
      if (of_it(where.first, where.second)) opening.gone = true;
    }
  }

 private:
  // Opens under way for a document, and whether it went meanwhile.
  struct Opening {
    std::size_t under_way = 0;
    bool gone = false;
    std::string pool;
  };

  // The bound on open files counts the window's top page on its own, every other page by origin.
  static std::string pool_of(const shell::CommandContext& context) {
    return context.top_document ? std::string("the window's top page") : "pages of " + shell::origin_key(context.origin);
  }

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

  void write_file(shell::ApplicationHandle& app, shell::CommandContext& context, const shell::PageReply& reply) {
    if (!context.args.is_object()) return reply(invalid("args", "expected an object"));
    auto path = checked_path(app, context);
    if (!path) return reply(path.error());
    auto options = options_of(context.args);
    if (!options) return reply(options.error());
    auto append = flag(**options, "append", false);
    auto create = flag(**options, "create", true);
    auto create_new = flag(**options, "createNew", false);
    auto mode = file_mode(**options);
    for (const auto* r : {&append, &create, &create_new}) {
      if (!*r) return reply(r->error());
    }
    if (!mode) return reply(mode.error());
    auto data = take_data(context.args);
    if (!data) return reply(data.error());
    // Never truncated on opening: the old content stays until the new is written (write_whole_file).
    const OpenRequest request{O_WRONLY | (*append ? O_APPEND : 0), *create || *create_new, *create_new, false, *mode, true};
    // Decoding and the disk take their time on a page worker, after what the page asked before.
    app.core()->run_page_work(context, [reply, request, path = *path, text = std::move(data).value()]() mutable {
      reply([&]() -> Result<nlohmann::json> {
        // Decoded before the file is touched: bad data changes nothing.
        auto bytes = decode_data(text);
        std::string().swap(text);
        if (!bytes) return bytes.error();
        auto written = write_whole_file(path, request, *bytes);
        if (!written) return written.error();
        return nlohmann::json(nullptr);
      }());
    }, reply);
  }

  void open(shell::ApplicationHandle& app, shell::CommandContext& context, const shell::PageReply& reply) {
    if (!context.args.is_object()) return reply(invalid("args", "expected an object"));
    auto path = checked_path(app, context);
    if (!path) return reply(path.error());
    auto options = options_of(context.args);
    if (!options) return reply(options.error());
    auto write = flag(**options, "write", false);
    auto append = flag(**options, "append", false);
    auto truncate = flag(**options, "truncate", false);
    auto create = flag(**options, "create", false);
    auto create_new = flag(**options, "createNew", false);
    for (const auto* r : {&write, &append, &truncate, &create, &create_new}) {
      if (!*r) return reply(r->error());
    }
    auto read = flag(**options, "read", !*write && !*append);
    if (!read) return reply(read.error());
    auto mode = file_mode(**options);
    if (!mode) return reply(mode.error());

    const bool writes = *write || *append;
    if (!*read && !writes) return reply(invalid("options", "one of read, write and append must be true"));
    if ((*create || *create_new) && !writes) return reply(invalid("options", "create and createNew need write or append"));
    if (*truncate && (!*write || *append)) return reply(invalid("options", "truncate needs write without append"));
    // A file that nothing could close again is not opened.
    if (!context.document) {
      return reply(Error{"failed to open file " + *path + ": the calling page is not known to the application"});
    }
    const std::string pool = pool_of(context);
    std::size_t held = 0;
    for (const auto& [rid, file] : open_files_) held += file->window_label == context.window_label && file->pool == pool;
    for (const auto& [where, opening] : opening_) held += where.first == context.window_label && opening.pool == pool ? opening.under_way : 0;
    if (held >= shell::kMaxOpenFilesPerOrigin) {
      return reply(Error{"failed to open file " + *path + ": too many open files (" + pool +
                         (context.top_document ? " holds " : " hold ") + std::to_string(shell::kMaxOpenFilesPerOrigin) +
                         (context.top_document ? ", the most it may)" : ", the most one origin may)")});
    }
    if (!descriptors_to_spare_for_pages(1)) {
      return reply(Error{"failed to open file " + *path + ": too many open files (the application keeps its last ones)"});
    }

    int access = *read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (*append) access |= O_APPEND;
    const OpenRequest request{access, *create || *create_new, *create_new, *truncate, *mode, true};
    const std::pair<std::string, shell::DocumentId> where{context.window_label, *context.document};
    Opening& opening = opening_[where];
    ++opening.under_way;
    opening.pool = pool;
    // Opened by a worker, after the document's earlier calls; the file is kept here.
    std::weak_ptr<shell::ApplicationCore> weak = app.core();
    shell::ApplicationCore& core = *app.core();
    app.core()->run_page_work(context, [this, &core, weak, reply, request, where, pool, path = *path] {
      auto fd = std::make_shared<Result<int>>(open_regular(path, request));
      core.backend().post([this, weak, reply, where, pool, path, fd] {
        if (!weak.lock()) {
          if (*fd) ::close(**fd);
          return;
        }
        reply(opened(where, pool, path, *fd));
      });
    }, reply);
  }

  // Main thread: an open the workers made is kept for its document, unless that went meanwhile.
  Result<nlohmann::json> opened(const std::pair<std::string, shell::DocumentId>& where, const std::string& pool,
                                const std::string& path, Result<int> fd) {
    auto opening = opening_.find(where);
    const bool gone = opening == opening_.end() || opening->second.gone;
    if (opening != opening_.end() && --opening->second.under_way == 0) opening_.erase(opening);
    if (!fd) return fd.error();
    if (gone) {
      ::close(*fd);
      return Error{"failed to open file " + path + ": the calling page is gone"};
    }
    std::uint32_t rid = next_rid_++;
    open_files_.emplace(rid, std::make_shared<OpenFile>(*fd, where.first, where.second, pool, path));
    return nlohmann::json(rid);
  }

  void write(shell::ApplicationHandle& app, shell::CommandContext& context, const shell::PageReply& reply) {
    if (!context.args.is_object()) return reply(invalid("args", "expected an object"));
    const auto* value = find(context.args, "rid");
    auto rid = value ? whole_number(*value) : std::nullopt;
    if (!rid) return reply(invalid("rid", "expected a resource id"));
    auto it = open_files_.find(*rid);
    // A page reaches only the files its own document opened.
    if (it == open_files_.end() || it->second->window_label != context.window_label || !context.document ||
        it->second->document != *context.document) {
      return reply(Error{"invalid resource id " + std::to_string(*rid)});
    }
    auto data = take_data(context.args);
    if (!data) return reply(data.error());
    // The file stays open for the write under way, even should its page go meanwhile.
    app.core()->run_page_work(context, [reply, file = it->second, text = std::move(data).value()]() mutable {
      reply([&]() -> Result<nlohmann::json> {
        auto bytes = decode_data(text);
        std::string().swap(text);
        if (!bytes) return bytes.error();
        auto written = write_undoably(file->fd, *bytes, "file " + file->path);
        if (!written) return written.error();
        return nlohmann::json(bytes->size());
      }());
    }, reply);
  }

  std::optional<DirectoryEnvironment> environment_;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open_files_;
  std::map<std::pair<std::string, shell::DocumentId>, Opening> opening_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_file_system_plugin(std::optional<DirectoryEnvironment> environment) {
  return std::make_unique<FileSystemPlugin>(std::move(environment));
}

std::unique_ptr<shell::Plugin> make_file_system_plugin() { return make_file_system_plugin(std::nullopt); }

}  // namespace platform::plugins
