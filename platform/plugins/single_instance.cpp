// One running instance per user. The first start holds a lock file and listens on a local socket
// beside it; a later start hands its arguments and working directory over the socket, waits for
// the answer and ends. A third file, the gate, is held while a start looks at the lock and while
// the running instance sets up or removes its socket, so a start that finds the lock held always
// finds the socket listening.
#include "platform/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/core/fatal.h"
#include "platform/core/log.h"
#include "platform/plugins/plugins.h"
#include "platform/shell/application_core.h"

namespace platform::plugins {

namespace single_instance {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "single_instance";
// A sender of our own writes its whole message at once; a peer that dawdles longer is dropped.
constexpr std::chrono::milliseconds kReadTimeout{2000};
// The receiver answers each hand-over it reads with one of these bytes, and the sender treats
// anything other than kHandled as a refusal.
constexpr char kHandled = 'A';
constexpr char kRefused = 'R';

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes little-endian, so 5 becomes bytes 05 00 00 00; get_u32 reads the same order back.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads the first four bytes only; every caller checks that at least four are there.
std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// Strict check: rejects stray continuation bytes, lead bytes for five or more bytes, cut-short
// sequences, overlong forms, values above U+10FFFF and surrogates.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // Fewer than extra bytes follow the lead byte, so the sequence is cut short.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // kSmallest holds the least value each length may encode. For example, C0 80 decodes to 0,
    // which is below 0x80, so it is rejected as overlong.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

enum class Wait { Ready, TimedOut, Woken, Failed };

// Waits for `events` on fd until the deadline; a readable `wake` (or -1 for none) ends it early.
Wait wait_for(int fd, short events, Clock::time_point deadline, int wake) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR restarts and the 60-second cap on a
    // single poll never stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Only the first entry is polled when there is no wake descriptor.
    int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // A poll that timed out loops back to the deadline check, which then reports TimedOut.
    if (n == 0) continue;
    // The wake descriptor is checked first, so a stop takes priority even when data is also ready.
    if (wake >= 0 && fds[1].revents != 0) return Wait::Woken;
    // Hang-up and error count as ready, so the recv or send that follows runs and reports the
    // failure itself.
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return Wait::Ready;
    if (fds[0].revents & POLLNVAL) return Wait::Failed;
  }
}

// Reads exactly out.size() bytes; false on end of stream, error, timeout or wake.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int wake) {
  std::size_t done = 0;
  while (done < size) {
    if (wait_for(fd, POLLIN, deadline, wake) != Wait::Ready) return false;
    // The socket is non-blocking, so EAGAIN simply waits again. A return of 0 means the peer
    // closed before sending everything.
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (wait_for(fd, POLLOUT, deadline, -1) != Wait::Ready) return false;
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

// Best effort, non-blocking and unchecked: the peer may already be gone, and this byte is the last
// thing sent on the connection.
void send_byte(int fd, char byte) { (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

// Gets the uid recorded by the kernel for the process at the other end of a Unix socket.
Result<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return Error{errno_text("SO_PEERCRED")};
  return credentials.uid;
}

// A regular file of ours in the private directory, created when missing; links are not followed.
Result<Fd> open_private_file(const std::string& path) {
  // O_NOFOLLOW fails on a symlink at the last component. Mode 0600 applies only when the file is
  // created, so ownership of an existing file is checked below instead.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error{errno_text("cannot open " + path)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{errno_text("cannot inspect " + path)};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error{"refusing " + path + ": not a file of this user"};
  return fd;
}

// Blocks until the lock is granted, retrying after a signal; any other error returns false with
// errno set.
bool lock_file(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A private folder is a directory owned by the effective user with no group or other permission
// bits set.
Result<void> check_private_status(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return Error{"refusing " + path + ": not a directory"};
  if (st.st_uid != ::geteuid()) return Error{"refusing " + path + ": owned by another user"};
  if ((st.st_mode & 077) != 0) return Error{"refusing " + path + ": open to other users"};
  return success();
}

// A socket's address holds fewer bytes than a deep home folder needs. A longer path is reached
// through a descriptor of its folder, as "/proc/self/fd/<n>/<name>", which binds and connects
// like the path itself; the folder opened passes the private folder's checks again, and what is
// done to the socket's name goes through the same descriptor, so what is checked is what is bound.
struct SocketAddress {
  sockaddr_un address{};
  Fd folder;         // the folder a long path goes through; the receiver keeps it to remove its socket
  std::string name;  // the socket's name in `folder`; the whole path when there is none
  // With no folder, AT_FDCWD makes the *at calls treat name as the whole path.
  int at() const { return folder ? folder.get() : AT_FDCWD; }
};

// A path that fits in sun_path is used as it stands. A longer one is split at its last '/'; the
// folder is opened with O_PATH and must pass the private checks before the /proc/self/fd form is
// built. If even that form does not fit, the path is refused.
Result<SocketAddress> socket_address(const std::string& path) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  result.name = path;
  constexpr std::size_t kRoom = sizeof result.address.sun_path;
  std::string reachable = path;
  const std::size_t slash = path.rfind('/');
  if (path.size() >= kRoom && slash != std::string::npos) {
    // A socket placed directly in "/" keeps "/" as its folder.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    result.folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!result.folder) return Error{errno_text("cannot open " + folder)};
    struct stat st {};
    if (::fstat(result.folder.get(), &st) != 0) return Error{errno_text("cannot inspect " + folder)};
    if (auto checked = check_private_status(st, folder); !checked) return checked.error();
    result.name = path.substr(slash + 1);
    reachable = "/proc/self/fd/" + std::to_string(result.folder.get()) + "/" + result.name;
  }
  if (reachable.size() >= kRoom) return Error{"socket path too long: " + path};
  // Copies the terminating NUL too; the size check above leaves room for it.
  std::memcpy(result.address.sun_path, reachable.c_str(), reachable.size() + 1);
  return result;
}

// Anything at the socket's place must be a socket of this user; an old one of ours is removed.
Result<void> check_socket(const SocketAddress& socket, const std::string& path, bool must_exist) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW examines a link itself, so a symlink at the socket's place fails the
  // S_ISSOCK test below.
  if (::fstatat(socket.at(), socket.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A listener may find nothing there yet, but a sender needs the socket to exist.
    if (errno == ENOENT && !must_exist) return success();
    return Error{errno_text("cannot inspect " + path)};
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Error{"refusing " + path + ": not a socket of this user"};
  return success();
}

struct Listening {
  Fd socket;
  Fd folder;  // see SocketAddress
};

// Runs while the caller holds both the gate and the lock. A leftover socket of this user, such as
// one from an instance that ended without stop(), is removed first, because bind fails on an
// existing name.
Result<Listening> listen_on(const std::string& path) {
  auto address = socket_address(path);
  if (!address) return address.error();
  const int at = address->at();
  const char* name = address->name.c_str();
  if (auto checked = check_socket(*address, path, false); !checked) return checked.error();
  if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return Error{errno_text("cannot remove " + path)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{errno_text("socket")};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address) != 0) {
    return Error{errno_text("cannot bind " + path)};
  }
  // The mode is set through the same folder and name as the bind. If setting it or listen fails,
  // the new socket file is removed so no dead name is left behind.
  if (::fchmodat(at, name, 0600, 0) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    Error error{errno_text("cannot listen on " + path)};
    ::unlinkat(at, name, 0);
    return error;
  }
  // The folder descriptor travels with the socket so that stop() can later remove the name through
  // it.
  return Listening{std::move(fd), std::move(address->folder)};
}

// Two checks guard the connection: before connecting, the name must be this user's socket; after
// connecting, the listening process must run as this user. The descriptor is then made
// non-blocking for the polled reads and writes.
Result<Fd> connect_to(const std::string& path) {
  auto address = socket_address(path);
  if (!address) return address.error();
  if (auto checked = check_socket(*address, path, true); !checked) return checked.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{errno_text("socket")};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address) != 0) {
    return Error{errno_text("cannot connect to " + path)};
  }
  auto uid = peer_uid(fd.get());
  if (!uid) return uid.error();
  if (*uid != ::geteuid()) return Error{"refusing " + path + ": its listener belongs to another user"};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error{errno_text("fcntl")};
  return fd;
}

// Builds the result for a start that goes on without the single-instance channel; reason says why.
StartResult alone(std::string reason) { return StartResult{StartKind::Alone, nullptr, std::move(reason)}; }

}  // namespace

// ---- Fd ------------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  // Self-move does nothing. Otherwise this object closes its descriptor and takes other's, leaving
  // other at -1.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

// Closes the descriptor held, if any, before holding the new one.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- Wire form -----------------------------------------------------------------------------

std::string encode_hand_over(const HandOver& hand_over) {
  // The payload is a u32 count of texts, followed by each text as a u32 length and its bytes,
  // working directory first. The frame prefixes the payload with the payload's own u32 length. For
  // example, directory "/w" and argument "a" give a 15-byte payload (4 + 4+2 + 4+1) and a 19-byte
  // frame starting 0F 00 00 00.
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(hand_over.arguments.size() + 1));
  auto put_text = [&](const std::string& text) {
    put_u32(payload, static_cast<std::uint32_t>(text.size()));
    payload += text;
  };
  put_text(hand_over.working_directory);
  for (const auto& argument : hand_over.arguments) put_text(argument);
  std::string frame;
  frame.reserve(payload.size() + 4);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  return frame + payload;
}

// Takes the payload without its length prefix. It rejects an oversized payload, a zero count, any
// text longer than the bytes left, and leftover bytes.
Result<HandOver> decode_hand_over(std::string_view payload) {
  if (payload.size() > kMaxHandOverBytes) return Error{"hand-over too large"};
  std::size_t pos = 0;
  auto left = [&] { return payload.size() - pos; };
  if (left() < 4) return Error{"hand-over truncated"};
  const std::uint32_t count = get_u32(payload.substr(pos, 4));
  pos += 4;
  if (count == 0) return Error{"hand-over without a working directory"};
  // Each text needs at least its 4-byte length, so a count above left()/4 cannot fit. Checking
  // this before reserve keeps a huge count from sizing the allocation.
  if (count > left() / 4) return Error{"hand-over truncated"};
  HandOver hand_over;
  hand_over.arguments.reserve(count - 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (left() < 4) return Error{"hand-over truncated"};
    const std::uint32_t size = get_u32(payload.substr(pos, 4));
    pos += 4;
    if (size > left()) return Error{"hand-over truncated"};
    std::string text(payload.substr(pos, size));
    pos += size;
    if (i == 0) {
      hand_over.working_directory = std::move(text);
    } else {
      hand_over.arguments.push_back(std::move(text));
    }
  }
  if (pos != payload.size()) return Error{"bytes after the hand-over"};
  return hand_over;
}

HandOver this_start() {
  HandOver hand_over;
  hand_over.arguments = shell::process_arguments();
  std::error_code error;
  std::string directory = std::filesystem::current_path(error).string();
  // The working directory stays empty when it cannot be read or is not valid UTF-8.
  if (!error && is_valid_utf8(directory)) hand_over.working_directory = std::move(directory);
  return hand_over;
}

// ---- Where the files live ------------------------------------------------------------------

Result<void> check_private_directory(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final symlink, so a link to a directory is refused as not a directory.
  if (::lstat(path.c_str(), &st) != 0) return Error{errno_text("cannot inspect " + path)};
  return check_private_status(st, path);
}

namespace {

// Makes each missing folder of an absolute path, private to the user.
void make_folders(const std::string& path) {
  // Starts at the first '/' after the root and makes each prefix in turn, ending with the whole
  // path when find returns npos. For "/h/u/x" it tries /h, /h/u, then /h/u/x. mkdir failures such
  // as an existing folder are ignored; the private check afterwards decides.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);  // whatever the umask took away
    if (slash == std::string::npos) return;
  }
}

// A folder in the user's own state folder ($XDG_STATE_HOME, else ~/.local/state). Unlike a name
// in /tmp, no other user can make it before us.
Result<std::string> fallback_directory(const std::string& id) {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && state[0] == '/') {
    base = state;
  } else if (home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return Error{"no private folder: XDG_RUNTIME_DIR is not private, and neither XDG_STATE_HOME nor HOME is an absolute path"};
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // For example, HOME=/home/u with no XDG_STATE_HOME and id "app" gives
  // /home/u/.local/state/app-instance.
  const std::string directory = (base == "/" ? "" : base) + "/" + id + "-instance";
  make_folders(directory);
  if (auto checked = check_private_directory(directory); !checked) return checked.error();
  return directory;
}

}  // namespace

Result<Paths> resolve_paths(std::string_view app_identifier) {
  // The identifier becomes part of a file name, so it must be one plain component: not empty, not
  // "." or "..", and with no '/' or NUL. The view of length 2 puts the NUL into the searched set.
  if (app_identifier.empty() || app_identifier == "." || app_identifier == ".." ||
      app_identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Error{"unusable application identifier"};
  }
  const std::string id(app_identifier);
  std::string directory;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only when it is absolute and passes the private checks; otherwise
  // the fallback folder is made and checked instead.
  if (runtime && runtime[0] == '/' && check_private_directory(runtime)) {
    directory = runtime;
  } else {
    auto fallback = fallback_directory(id);
    if (!fallback) return fallback.error();
    directory = std::move(fallback).value();
  }
  const std::string stem = directory + "/" + id;
  Paths paths{directory, stem + ".lock", stem + ".gate", stem + ".sock"};
  // Fails early when the socket path cannot be addressed at all, rather than at the first listen
  // or connect. The folder descriptor opened for this check is closed at once.
  if (auto address = socket_address(paths.socket); !address) return address.error();
  return paths;
}

// ---- Receiver ------------------------------------------------------------------------------

Receiver::Receiver(Paths paths, Fd lock, Fd listener, Fd socket_folder)
    : paths_(std::move(paths)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_folder_(std::move(socket_folder)),
      socket_name_(socket_folder_ ? paths_.socket.substr(paths_.socket.rfind('/') + 1) : paths_.socket) {
  // The pipe lets stop() wake the serving thread out of poll. If pipe2 fails, wake_read_ stays
  // empty and start() declines to run.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(pipe_ends[0]);
    wake_write_.reset(pipe_ends[1]);
  }
  struct stat st {};
  // Records which socket this instance bound, so stop() removes only that socket and not one
  // another instance may later place under the same name.
  if (::fstatat(socket_at(), socket_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) socket_inode_ = st.st_ino;
}

int Receiver::socket_at() const { return socket_folder_ ? socket_folder_.get() : AT_FDCWD; }

// Stopping in the destructor joins the thread before the members it uses are destroyed.
Receiver::~Receiver() { stop(); }

void Receiver::start(Dispatch dispatch) {
  std::lock_guard lock(mutex_);
  // Runs at most once: a second call, a call after stop(), or a call without a wake pipe does
  // nothing, and dispatch is dropped.
  if (stopped_ || thread_.joinable() || !wake_read_) return;
  dispatch_ = std::move(dispatch);
  thread_ = std::thread([this] { serve(); });
}

void Receiver::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // stopped_ is set under the mutex. A racing start() therefore either started the thread before
    // this point, and it is joined below, or it sees stopped_ and stays out. A second stop()
    // returns early.
    stopped_ = true;
  }
  if (wake_write_) {
    // One byte makes the wake end readable, which ends serve() and any read it is waiting on.
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Under the gate: a start waiting there then finds either this instance or none at all.
  auto gate = open_private_file(paths_.gate);
  if (gate) lock_file(gate->get(), LOCK_EX);
  // The listener closes and its socket is removed while the gate is held. The gate descriptor is
  // released only when gate leaves scope, after the lock below.
  listener_.reset();
  struct stat st {};
  if (::fstatat(socket_at(), socket_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == socket_inode_) {
    ::unlinkat(socket_at(), socket_name_.c_str(), 0);
  }
  socket_folder_.reset();
  // Closing the lock file's descriptor drops the flock, so the next start can become primary.
  lock_.reset();
}

// Runs on the receiver's thread and serves one connection at a time; a stalling sender holds up
// the loop for at most kReadTimeout.
void Receiver::serve() {
  set_current_thread_name("single-instance");
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // No timeout: only a connection, a listener error or the wake pipe ends the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Accepted connections are non-blocking, for the polled reads in serve_connection.
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) {
      serve_connection(std::move(connection));
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: pause instead of spinning on the waiting connection.
      if (wait_for(wake_read_.get(), POLLIN, Clock::now() + std::chrono::milliseconds(100), -1) == Wait::Ready) return;
    }
  }
}

void Receiver::serve_connection(Fd connection) {
  // The sender's uid is checked before any byte is read; a refused peer is simply closed without
  // an answer.
  auto uid = peer_uid(connection.get());
  if (!uid || *uid != ::geteuid()) {
    log::error(kLogTarget, [] { return "refused a hand-over from another user"; });
    return;
  }
  // One deadline covers both the length and the payload, so a slow sender gets two seconds in
  // total, and stop() cuts the reads short through the wake pipe.
  const auto deadline = Clock::now() + kReadTimeout;
  char head[4];
  if (!read_exact(connection.get(), head, sizeof head, deadline, wake_read_.get())) return;
  const std::uint32_t size = get_u32(std::string_view(head, sizeof head));
  // The size is checked before the buffer is allocated.
  if (size > kMaxHandOverBytes) {
    log::error(kLogTarget, [] { return "refused an oversized hand-over"; });
    send_byte(connection.get(), kRefused);
    return;
  }
  std::string payload(size, '\0');
  if (!read_exact(connection.get(), payload.data(), payload.size(), deadline, wake_read_.get())) return;
  auto hand_over = decode_hand_over(payload);
  if (!hand_over) {
    log::error(kLogTarget, [&] { return "refused a malformed hand-over: " + hand_over.error().display(); });
    send_byte(connection.get(), kRefused);
    return;
  }
  // The connection moves into a shared holder so that acknowledge can be copied and called later
  // from the posted work. Calling it sends the answer and closes the connection, which the
  // sender's read is waiting on.
  auto shared = std::make_shared<Fd>(std::move(connection));
  dispatch_(std::move(hand_over).value(), [shared](bool handled) {
    send_byte(shared->get(), handled ? kHandled : kRefused);
    shared->reset();
  });
}

// ---- A start -------------------------------------------------------------------------------

StartResult claim_or_hand_over(const Paths& paths, const HandOver& mine, std::chrono::milliseconds ack_timeout) {
  // Order matters: the gate is taken first, then the lock file is tried without blocking. A winner
  // sets up its socket before gate leaves scope on return, so a loser that next gets the gate
  // finds it listening.
  auto gate = open_private_file(paths.gate);
  if (!gate) return alone(gate.error().display());
  if (!lock_file(gate->get(), LOCK_EX)) return alone(errno_text("cannot lock " + paths.gate));
  auto lock = open_private_file(paths.lock);
  if (!lock) return alone(lock.error().display());
  // Success makes this start primary, and the lock stays held for as long as the Receiver keeps
  // its descriptor.
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
    auto listening = listen_on(paths.socket);
    if (!listening) return alone(listening.error().display());
    return StartResult{StartKind::Primary,
                       std::make_unique<Receiver>(paths, std::move(lock).value(), std::move(listening->socket),
                                                  std::move(listening->folder)),
                       {}};
  }
  // Any error other than the lock being held elsewhere leaves the start unable to tell, so it goes
  // on alone.
  if (errno != EWOULDBLOCK) return alone(errno_text("cannot lock " + paths.lock));
  // The holder set its socket up under the gate, so it listens by now.
  gate->reset();
  // This start's own lock descriptor holds no lock and is closed as well.
  lock->reset();

  const std::string frame = encode_hand_over(mine);
  // Applies the receiver's payload limit before connecting, so an oversized hand-over is never
  // sent.
  if (frame.size() - 4 > kMaxHandOverBytes) return alone("hand-over too large");
  auto connection = connect_to(paths.socket);
  if (!connection) return alone(connection.error().display());
  // One ack_timeout deadline covers both sending the frame and waiting for the answer byte, which
  // arrives only after the running instance has handled the hand-over.
  const auto deadline = Clock::now() + ack_timeout;
  if (!write_all(connection->get(), frame, deadline)) return alone("the running instance did not take the hand-over");
  char answer = 0;
  if (!read_exact(connection->get(), &answer, 1, deadline, -1)) return alone("the running instance did not answer");
  // A closed connection and kRefused both make this start run on its own.
  if (answer != kHandled) return alone("the running instance refused the hand-over");
  return StartResult{StartKind::HandedOver, nullptr, {}};
}

}  // namespace single_instance

// ---- The facility --------------------------------------------------------------------------

namespace {

// How long a second start waits for the running instance to handle its hand-over before it
// goes on as an ordinary start.
constexpr std::chrono::milliseconds kAckTimeout{10'000};

class SingleInstancePlugin final : public shell::Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  // Also stops the receiver when cleanup() was not called; a second stop() returns at once.
  ~SingleInstancePlugin() override {
    if (receiver_) receiver_->stop();
  }

  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(shell::ApplicationHandle& app, const nlohmann::json*) override {
    using namespace single_instance;
    // Without usable paths the application still starts, just without the single-instance
    // behaviour.
    auto paths = resolve_paths(app.config().configuration.app_identifier);
    if (!paths) {
      log::error(kLogTarget, [&] { return "no single-instance channel: " + paths.error().display(); });
      return success();
    }
    // Blocks for up to kAckTimeout when another instance holds the lock.
    StartResult start = claim_or_hand_over(*paths, this_start(), kAckTimeout);
    switch (start.kind) {
      case StartKind::HandedOver:
        // A start that handed over runs the exit cleanup and ends the process here with status 0,
        // before the rest of start-up.
        app.run_exit_cleanup();
        std::exit(0);
      case StartKind::Alone:
        log::error(kLogTarget, [&] { return "starting without a running instance: " + start.reason; });
        return success();
      case StartKind::Primary:
        break;
    }
    // Held shared so the posted start task keeps the receiver alive until it runs.
    receiver_ = std::shared_ptr<Receiver>(std::move(start.receiver));
    // Hand-overs are taken once the event loop runs, so they come after its ready event and
    // find the windows it creates. The receiver's thread never holds the application: the
    // backend outlives the receiver, which is stopped before the plug-ins go.
    shell::Backend* backend = &app.core()->backend();
    std::weak_ptr<shell::ApplicationCore> weak_core = app.core();
    Receiver::Dispatch dispatch = [backend, weak_core, callback = callback_](HandOver hand_over,
                                                                             Receiver::Acknowledge acknowledge) {
      // dispatch is called on the receiver's thread, and the work is posted to the backend so the
      // deep-link state and the callback run there. If the application core is gone by then, the
      // task returns and no answer byte is sent.
      backend->post([weak_core, callback, hand_over = std::move(hand_over), acknowledge]() mutable {
        auto core = weak_core.lock();
        if (!core) return;
        shell::ApplicationHandle handle(core);
        // Arguments go to the deep-link state first, when present, and then to the callback
        // together with the working directory.
        if (auto state = handle.find_state<DeepLinkState>()) {
          hand_arguments_to_deep_link(handle, *state, hand_over.arguments);
        }
        if (callback) callback(handle, std::move(hand_over.arguments), std::move(hand_over.working_directory));
        // The answer is always "handled" once the task runs, whatever the callback did.
        acknowledge(true);
      });
    };
    backend->post([receiver = receiver_, dispatch = std::move(dispatch)]() mutable {
      receiver->start(std::move(dispatch));
    });
    return success();
  }

  // Stopping here releases the lock and removes the socket while the application is still whole.
  void cleanup() override {
    if (receiver_) receiver_->stop();
  }

 private:
  SecondInstanceCallback callback_;
  std::shared_ptr<single_instance::Receiver> receiver_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace platform::plugins
