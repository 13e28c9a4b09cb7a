// The single-instance facility's parts: where its lock and socket live, the hand-over's wire
// form, and both ends of the channel between a second start and the running instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace platform::plugins::single_instance {

// Owns a file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a second start hands to the running instance.
struct HandOver {
  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;       // empty when unknown or not valid UTF-8
  bool operator==(const HandOver&) const = default;
};

// Largest payload accepted; far above any command line the system allows.
inline constexpr std::size_t kMaxHandOverBytes = 4 * 1024 * 1024;

// Frame: payload length (u32, little endian), then the payload: the number of texts (u32), then
// each text as its length (u32) and its bytes; the working directory first, then the arguments.
// Every byte of an argument, "|" included, arrives as it was sent.
std::string encode_hand_over(const HandOver& hand_over);
// The payload without its length prefix; anything but an exact, complete payload is refused.
Result<HandOver> decode_hand_over(std::string_view payload);

// The new start's own hand-over: the process arguments and the working directory.
HandOver this_start();

struct Paths {
  std::string directory;
  std::string lock;    // held by the running instance as long as it receives starts
  std::string gate;    // held briefly while a start looks at the lock and while the socket is set up or removed
  std::string socket;  // where the running instance listens
};

// A real directory (not a link), owned by the effective user, with no access for group or others.
Result<void> check_private_directory(const std::string& path);

// Names the files after the application identifier, in $XDG_RUNTIME_DIR when that is set and
// private; otherwise in "<$XDG_STATE_HOME or ~/.local/state>/<identifier>-instance", made with
// mode 0700 when missing and refused when it is not private.
Result<Paths> resolve_paths(std::string_view app_identifier);

// The running instance's end: holds the lock and listens on the socket.
class Receiver {
 public:
  // Answers the second start: true once the hand-over has been handled. Dropping it without a
  // call closes the connection, which the second start takes as no answer.
  using Acknowledge = std::function<void(bool handled)>;
  // Called on the receiver's thread for every well-formed hand-over of a peer of the same user.
  using Dispatch = std::function<void(HandOver, Acknowledge)>;

  // `socket_folder`: the folder a socket path too long for an address was bound through (none
  // for a shorter one); the socket is removed through it as well.
  Receiver(Paths paths, Fd lock, Fd listener, Fd socket_folder = Fd());
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts accepting on a thread of the receiver's own; at most once, and not after stop().
  void start(Dispatch dispatch);
  // Stops accepting, removes the socket and releases the lock; later starts find no instance.
  void stop();

  const Paths& paths() const { return paths_; }

 private:
  void serve();
  void serve_connection(Fd connection);
  int socket_at() const;

  Paths paths_;
  Fd lock_;
  Fd listener_;
  Fd socket_folder_;
  std::string socket_name_;  // in socket_folder_, or the whole path
  Fd wake_read_;
  Fd wake_write_;
  std::uint64_t socket_inode_ = 0;
  Dispatch dispatch_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::thread thread_;
};

enum class StartKind {
  Primary,     // this start holds the lock and listens: it is the running instance
  HandedOver,  // a running instance took the hand-over and has handled it
  Alone,       // no running instance took it: an ordinary start that receives no later starts
};

struct StartResult {
  StartKind kind = StartKind::Alone;
  std::unique_ptr<Receiver> receiver;  // Primary only; not yet accepting
  std::string reason;                  // Alone: why
};

// Takes the lock and listens, or hands `mine` to the instance that holds it and waits up to
// ack_timeout for its answer.
StartResult claim_or_hand_over(const Paths& paths, const HandOver& mine, std::chrono::milliseconds ack_timeout);

}  // namespace platform::plugins::single_instance
