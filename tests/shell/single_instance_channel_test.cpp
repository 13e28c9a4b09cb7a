// The single-instance channel on its own: its wire form, where it lives, and the two ends of a
// hand-over, including what a start finds when the last instance left things behind.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/plugins/single_instance.h"
#include "support/environment.h"

namespace {

// Run once, just before the next bind() of this process: the moment at which a folder replaced
// under the channel shows whether the socket is bound where it was checked.
std::atomic<std::function<void()>*> g_before_bind{nullptr};

}  // namespace

// In place of the C library's, for this test binary.
extern "C" int bind(int fd, const sockaddr* address, socklen_t size) noexcept {
  // The hook is swapped out for nullptr atomically, so it runs for at most one bind(), the first
  // one after it was stored, even if several threads bind at once.
  if (auto* hook = g_before_bind.exchange(nullptr)) (*hook)();
  // Goes straight to the system call: this definition replaces the C library's bind, so calling
  // ::bind here would call this function again.
  return static_cast<int>(::syscall(SYS_bind, fd, address, size));
}

namespace platform::plugins::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAckTimeout = 10s;

// Encodes v as four bytes, lowest first; for example 5 gives the bytes 05 00 00 00. It builds the
// expected length prefix and the hand-made payloads below.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// ---- Wire form -----------------------------------------------------------------------------

TEST(HandOverWireForm, CarriesEveryTextWhole) {
  // The texts contain '|', empty strings, a newline, a NUL and arbitrary high bytes, so an
  // encoding that splits on a delimiter or stops at a NUL would fail to round-trip. The NUL case
  // passes an explicit length of 10, since the literal alone would end at the NUL.
  const std::vector<HandOver> cases = {
      {{}, ""},
      {{"/usr/bin/casewarden"}, "/home/user"},
      {{"/usr/bin/casewarden", "casewarden://open/a|b?q=1|2"}, "/home/a|b"},
      {{"prog", "", "", "with\nnewline"}, ""},
      {{"prog", std::string("nul\0inside", 10), "\xC3\xBC", "\xFF\xFE"}, "/tmp"},
  };
  for (const auto& hand_over : cases) {
    // A frame is a four-byte length of the payload followed by the payload. For a 20-byte payload
    // the first four bytes are u32(20). The decoder is given only the payload, without that
    // prefix.
    const std::string frame = encode_hand_over(hand_over);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame.substr(0, 4), u32(static_cast<std::uint32_t>(frame.size() - 4)));
    auto decoded = decode_hand_over(std::string_view(frame).substr(4));
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, hand_over);
  }
}

TEST(HandOverWireForm, RefusesAnythingButOneExactPayload) {
  // The payload of a valid frame with its prefix stripped, used to build the cases that add one
  // byte or drop one.
  const std::string valid = encode_hand_over({{"prog", "casewarden://x"}, "/home"}).substr(4);
  // The cases read the payload as a u32 count of texts, then each text as a u32 length and its
  // bytes. "no texts" shows that a count of zero is refused even though an empty argument list
  // round-trips above. "too large" holds one text of exactly kMaxHandOverBytes, so with its eight
  // header bytes the payload goes past that limit.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"short count", "\x01\x00"},
      {"no texts", u32(0)},
      {"count beyond the bytes", u32(3) + u32(0)},
      {"huge count", u32(0xFFFFFFFFu) + u32(0)},
      {"text beyond the bytes", u32(1) + u32(5) + "abc"},
      {"huge text", u32(1) + u32(0xFFFFFFFFu) + "abc"},
      {"bytes after the texts", valid + "x"},
      {"cut short", valid.substr(0, valid.size() - 1)},
      {"too large", u32(1) + u32(static_cast<std::uint32_t>(kMaxHandOverBytes)) + std::string(kMaxHandOverBytes, 'a')},
  };
  for (const auto& [name, payload] : cases) {
    // The case name is streamed so that a failure shows which payload was wrongly accepted.
    EXPECT_FALSE(decode_hand_over(payload)) << name;
  }
}

// ---- Where the channel lives ---------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "casewarden-si-unit-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why it is given the string's own buffer. It
    // makes the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ChannelPaths, UseAPrivateRuntimeDirectoryOrElseAPrivateFolderOfTheirOwn) {
  const std::string id = "nl.casewarden.app";
  struct Case {
    const char* name;
    mode_t runtime_mode;
    bool runtime_set;
    bool in_runtime;  // else in the private folder under the state folder
  };
  // Only the 0700 case counts as private. Group or world access, or an unset variable, must send
  // the channel to the private folder under the state folder.
  for (const Case& c : {Case{"private", 0700, true, true}, Case{"open to the group", 0750, true, false},
                        Case{"open to all", 0777, true, false}, Case{"unset", 0700, false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), c.runtime_mode);
    // With nullopt the runtime variable is left unset for this case.
    testsupport::ScopedEnvironment xdg("XDG_RUNTIME_DIR", c.runtime_set ? std::optional(runtime.string()) : std::nullopt);
    // The trailing slash checks that the folder comes out as dir/state/nl.casewarden.app-instance,
    // compared as a string, with no doubled separator.
    testsupport::ScopedEnvironment state("XDG_STATE_HOME", dir.path().string() + "/state/");
    testsupport::ScopedEnvironment tmp("TMPDIR", dir.path().string());
    auto paths = resolve_paths(id);
    ASSERT_TRUE(paths) << paths.error().display();
    // Whichever folder is chosen, the socket, lock and gate sit directly in it, each named after
    // the identifier.
    const fs::path expected = c.in_runtime ? runtime : dir.path() / "state" / (id + "-instance");
    EXPECT_EQ(paths->directory, expected.string());
    EXPECT_EQ(paths->socket, (expected / (id + ".sock")).string());
    EXPECT_EQ(paths->lock, (expected / (id + ".lock")).string());
    EXPECT_EQ(paths->gate, (expected / (id + ".gate")).string());
    struct stat st {};
    ASSERT_EQ(::lstat(paths->directory.c_str(), &st), 0);
    // The folder it settled on is mode 0700 in every case, whether it was the runtime directory or
    // a folder it made.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "run")) << "nothing made in a runtime directory that is not private";
  }
}

TEST(ChannelPaths, FallBackToTheStateFolderUnderHomeAndNeverToTemporaryFolders) {
  const std::string id = "nl.casewarden.app";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  // What another user could have made in a shared temporary folder.
  const fs::path squatted = dir.path() / (id + "-" + std::to_string(::geteuid()));
  fs::create_directory(squatted);
  ::chmod(squatted.c_str(), 0777);
  testsupport::ScopedEnvironment xdg("XDG_RUNTIME_DIR", std::nullopt);
  testsupport::ScopedEnvironment tmp("TMPDIR", dir.path().string());
  // An unset, an empty and a relative XDG_STATE_HOME are all ignored in the same way, each falling
  // back to HOME/.local/state.
  for (const char* state : {static_cast<const char*>(nullptr), "", "relative/state"}) {
    SCOPED_TRACE(state ? state : "XDG_STATE_HOME unset");
    testsupport::ScopedEnvironment state_home("XDG_STATE_HOME", state ? std::optional<std::string>(state) : std::nullopt);
    testsupport::ScopedEnvironment home_variable("HOME", home.string());
    auto paths = resolve_paths(id);
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(paths->directory, (home / ".local/state" / (id + "-instance")).string());
    // Folders it had to make are private too.
    for (const fs::path& made : {home / ".local", home / ".local/state", fs::path(paths->directory)}) {
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
  EXPECT_TRUE(fs::is_empty(squatted));

  // Without a home there is no private folder to fall back to.
  testsupport::ScopedEnvironment state_home("XDG_STATE_HOME", std::nullopt);
  testsupport::ScopedEnvironment no_home("HOME", std::nullopt);
  EXPECT_FALSE(resolve_paths(id));
}

TEST(ChannelPaths, RefuseAPrivateFolderThatIsNotPrivate) {
  const std::string id = "nl.casewarden.app";
  const std::string own = id + "-instance";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  std::vector<Case> cases = {
      {"open to others", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }},
      {"a link to a private folder",
       [](const fs::path& p) {
         // The link's target is private, yet the entry is refused: the check has to look at the
         // link itself, not at where it leads.
         fs::create_directory(p.string() + ".real");
         ::chmod((p.string() + ".real").c_str(), 0700);
         fs::create_directory_symlink(p.string() + ".real", p);
       }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
  };
  // Only root can chown to another uid, so that case runs only when the test runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [](const fs::path& p) {
                       fs::create_directory(p);
                       ::chmod(p.c_str(), 0700);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // XDG_STATE_HOME is the temp folder, so the arranged entry sits exactly where the channel's
    // own folder would go.
    c.arrange(dir.path() / own);
    testsupport::ScopedEnvironment xdg("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnvironment state("XDG_STATE_HOME", dir.path().string());
    EXPECT_FALSE(resolve_paths(id));
  }
}

TEST(ChannelPaths, RefuseAnIdentifierThatIsNotAFileName) {
  TempDir dir;
  testsupport::ScopedEnvironment xdg("XDG_RUNTIME_DIR", dir.path().string());
  ::chmod(dir.path().c_str(), 0700);
  // The identifier becomes a file name, so these are refused: an empty name, the two dot names, a
  // separator, and an embedded NUL. The NUL one is given an explicit length of 3 so the NUL is
  // kept.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(resolve_paths(id)) << id;
  }
  // Even the socket's file name alone, 200 characters plus ".sock", is beyond the 108 bytes of a
  // socket address. A long folder can be got round, but a long name cannot.
  EXPECT_FALSE(resolve_paths(std::string(200, 'x')));  // no room in a socket address
}

// ---- Both ends -----------------------------------------------------------------------------

// A runtime directory and what the running instance received.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    const std::string stem = (dir_.path() / "app").string();
    // The members follow the order of Paths: the folder, then lock, gate and socket.
    paths_ = Paths{dir_.path().string(), stem + ".lock", stem + ".gate", stem + ".sock"};
  }

  // Starts a receiver that records each hand-over and answers it with `answer` (nullopt: drops
  // the answer unsent).
  std::unique_ptr<Receiver> running(std::optional<bool> answer = true) {
    // Every fixture test starts from an empty folder, so this first claim must become Primary.
    StartResult start = claim_or_hand_over(paths_, {{"first"}, "/"}, kAckTimeout);
    EXPECT_EQ(start.kind, StartKind::Primary) << start.reason;
    // Returns null when the claim fails, so callers that ASSERT_TRUE on the receiver stop there.
    if (!start.receiver) return nullptr;
    // received_ is filled under mutex_ because received() may read it from another thread while
    // the callback writes.
    start.receiver->start([this, answer](HandOver hand_over, Receiver::Acknowledge acknowledge) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(hand_over));
      }
      // With nullopt, acknowledge is never called, so the second start has to give up on the
      // timeout.
      if (answer) acknowledge(*answer);
    });
    return std::move(start.receiver);
  }

  std::vector<HandOver> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // A home folder of 150 characters (no runtime or state folder set): the channel's folder in it
  // is too deep for a socket address.
  fs::path long_home() {
    // With a base of 40 characters, 110 'h's are added, giving a 150-character home. min keeps the
    // subtraction from wrapping when the base is already longer than 150.
    const std::string base = dir_.path().string() + "/";
    const fs::path home = base + std::string(150 - std::min<std::size_t>(base.size(), 150), 'h');
    fs::create_directory(home);
    return home;
  }
  // Only HOME is set, so the channel lands in HOME/.local/state. The environment is restored when
  // the ScopedEnvironment objects go out of scope at return.
  static Result<Paths> resolve_under(const fs::path& home) {
    testsupport::ScopedEnvironment xdg("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnvironment state("XDG_STATE_HOME", std::nullopt);
    testsupport::ScopedEnvironment home_variable("HOME", home.string());
    return resolve_paths("nl.casewarden.app");
  }

  TempDir dir_;
  Paths paths_;
  std::mutex mutex_;
  std::vector<HandOver> received_;
};

TEST_F(Channel, SecondStartHandsItsArgumentsToTheRunningInstance) {
  auto receiver = running();
  const HandOver mine{{"/usr/bin/casewarden", "casewarden://open/a|b?q=1|2"}, "/home/user/a|b"};
  StartResult second = claim_or_hand_over(paths_, mine, kAckTimeout);
  EXPECT_EQ(second.kind, StartKind::HandedOver) << second.reason;
  // Only the second start's texts arrive: the primary's own "first" is never handed to its
  // receiver.
  EXPECT_EQ(received(), std::vector<HandOver>{mine});
}

TEST_F(Channel, SecondStartGoesOnAloneWhenTheHandOverIsNotAcknowledged) {
  for (std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    // Cleared without the lock, because the previous receiver was stopped and nothing else writes
    // at this point.
    received_.clear();
    auto receiver = running(answer);
    StartResult second = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
    EXPECT_EQ(second.kind, StartKind::Alone);
    EXPECT_EQ(received().size(), 1u);
    // Stopping frees the channel so the next loop's running() can claim Primary again.
    receiver->stop();
  }
}

TEST_F(Channel, StoppingRemovesTheSocketAndLetsTheNextStartRun) {
  auto receiver = running();
  ASSERT_TRUE(fs::is_socket(paths_.socket));
  // The socket is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(paths_.socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  receiver->stop();
  // symlink_status makes this fail for a dangling link too, not only for a regular entry.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.socket)));
  StartResult next = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
  EXPECT_EQ(next.kind, StartKind::Primary) << next.reason;
}

// A socket address holds 108 bytes: a home folder of 150 characters does not fit, and still
// hands over, through a folder that passes the same checks.
TEST_F(Channel, AHomeFolderOfAnyLengthHandsOver) {
  // Leaves room for long_home to reach exactly 150 characters.
  ASSERT_LT(dir_.path().string().size() + 1, 150u);
  const fs::path home = long_home();
  auto paths = resolve_under(home);
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_EQ(paths->socket, (home / ".local/state/nl.casewarden.app-instance/nl.casewarden.app.sock").string());
  // The socket path cannot fit in sun_path, so binding and connecting it directly would fail. The
  // hand-over below shows the channel reaches it another way.
  ASSERT_GE(paths->socket.size(), sizeof(sockaddr_un::sun_path));
  paths_ = *paths;
  auto receiver = running();
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(fs::is_socket(paths_.socket));
  const HandOver mine{{"prog", "casewarden://x"}, home.string()};
  StartResult second = claim_or_hand_over(paths_, mine, kAckTimeout);
  EXPECT_EQ(second.kind, StartKind::HandedOver) << second.reason;
  EXPECT_EQ(received(), std::vector<HandOver>{mine});
  receiver->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.socket)));

  // Opened to others meanwhile, the folder is refused at the socket too.
  ::chmod(paths_.directory.c_str(), 0755);
  StartResult start = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
  EXPECT_EQ(start.kind, StartKind::Alone);
  // Opening the folder to others is detected again when the socket is used, not only when the
  // paths are resolved.
  EXPECT_EQ(start.reason, "refusing " + paths_.directory + ": open to other users");
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.socket)));
}

// The private folder of a long path replaced just before the bind (only the user's own programs
// can): the socket is made private, and later removed, in the folder it was bound in, which is
// the folder that was checked; what is at the path now is left alone.
TEST_F(Channel, AFolderReplacedBeforeTheBindLeavesTheNewFolderAlone) {
  auto paths = resolve_under(long_home());
  ASSERT_TRUE(paths) << paths.error().display();
  ASSERT_GE(paths->socket.size(), sizeof(sockaddr_un::sun_path));
  paths_ = *paths;
  const fs::path folder = paths_.directory;
  const fs::path moved = paths_.directory + "-old";
  const fs::path name = fs::path(paths_.socket).filename();
  // Returns 0 when nothing is at the path.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0u;
  };
  // Runs inside the receiver's bind(). It moves the checked folder aside, then puts a new private
  // folder at the same path holding a 0644 regular file under the socket's name.
  std::function<void()> replace = [&] {
    fs::rename(folder, moved);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / name) << "not the channel";
    ::chmod((folder / name).c_str(), 0644);
  };
  g_before_bind.store(&replace);
  auto receiver = running();
  // The bind hook clears the pointer once it runs, so nullptr here means a bind happened. The
  // exchange also disarms the hook for later binds.
  const bool replaced = g_before_bind.exchange(nullptr) == nullptr;
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(replaced) << "no bind";
  // The socket was bound, and made 0600, in the moved folder, while the file in the new folder
  // kept its 0644 mode.
  EXPECT_EQ(mode(moved / name), S_IFSOCK | 0600u);
  EXPECT_EQ(mode(folder / name), S_IFREG | 0644u);
  receiver->stop();
  // Stop removed the socket from the moved folder and left the new folder's file alone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved / name)));
  std::ifstream in(folder / name);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not the channel");
}

TEST_F(Channel, SocketLeftByADeadInstanceIsReplaced) {
  // What a killed instance leaves: its socket file with nobody listening, and no lock.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths_.socket.c_str());
  // The socket is bound but never listened on, and is then closed. Its file stays with nobody
  // accepting, and no lock is held.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // running() must still come out Primary, replacing the stale socket, and the hand-over that
  // follows goes through the new socket.
  auto receiver = running();
  StartResult second = claim_or_hand_over(paths_, {{"prog", "x"}, ""}, kAckTimeout);
  EXPECT_EQ(second.kind, StartKind::HandedOver) << second.reason;
}

TEST_F(Channel, HeldLockWithNobodyListeningMeansAnOrdinaryStart) {
  // flock locks belong to the open file description, so this lock conflicts with the one
  // claim_or_hand_over opens, even in the same process.
  int lock = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  StartResult start = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
  EXPECT_EQ(start.kind, StartKind::Alone);
  // A held lock with no socket means Alone, and nothing is bound in its place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.socket)));
  ::close(lock);
}

TEST_F(Channel, SomethingElseAtTheSocketPathIsLeftAloneAndTheLockFreed) {
  std::ofstream(paths_.socket) << "not a socket";
  // Two attempts, then the flock below succeeds, which shows that no attempt kept the lock after
  // refusing the regular file at the socket path.
  for (int attempt = 0; attempt < 2; ++attempt) {
    StartResult start = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
    EXPECT_EQ(start.kind, StartKind::Alone) << attempt;
  }
  std::ifstream in(paths_.socket);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
  int lock = ::open(paths_.lock.c_str(), O_RDWR);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

TEST_F(Channel, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // The pointers refer to members of paths_, so after paths_ is reassigned below, *path names the
  // new folder's lock or gate.
  for (const std::string* path : {&paths_.lock, &paths_.gate}) {
    SCOPED_TRACE(*path);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const std::string stem = (dir.path() / "app").string();
    paths_ = Paths{dir.path().string(), stem + ".lock", stem + ".gate", stem + ".sock"};
    std::ofstream(*path) << "";
    ASSERT_EQ(::chown(path->c_str(), 65534, 65534), 0);
    StartResult start = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
    EXPECT_EQ(start.kind, StartKind::Alone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.socket)));
  }
}

TEST_F(Channel, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.path().c_str(), 0755);
  // The folder is 0755 and the socket 0666 so the other user can reach the socket. Any refusal
  // must then come from the peer's identity, not from file modes.
  auto receiver = running();
  ::chmod(paths_.socket.c_str(), 0666);
  const std::string frame = encode_hand_over({{"prog", "casewarden://x"}, "/"});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths_.socket.c_str());
  pid_t child = ::fork();
  if (child == 0) {
    // 0: closed without an answer; 1: answered; 2: could not connect.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char answer;
    ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means it connected and was closed without an answer: the hand-over was not delivered and not
  // acknowledged.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(received().empty());
  // The instance goes on receiving its own user's starts.
  StartResult second = claim_or_hand_over(paths_, {{"prog"}, ""}, kAckTimeout);
  // Refusing the other user's peer leaves the receiver serving its own user's starts.
  EXPECT_EQ(second.kind, StartKind::HandedOver) << second.reason;
}

TEST_F(Channel, TwentyStartsAtOnceMakeOneInstanceAndNineteenHandOvers) {
  constexpr int kStarts = 20;
  std::vector<StartResult> results(kStarts);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      // A spin barrier, so all twenty threads reach claim_or_hand_over as close together as
      // possible.
      ready.fetch_add(1);
      while (ready.load() < kStarts) std::this_thread::yield();
      // Each thread writes only its own slot. The Primary's receiver is kept in results, so it
      // keeps serving until the test ends.
      results[i] = claim_or_hand_over(paths_, {{"prog", std::to_string(i)}, ""}, kAckTimeout);
      if (results[i].kind == StartKind::Primary) {
        results[i].receiver->start([this](HandOver hand_over, Receiver::Acknowledge acknowledge) {
          {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(hand_over));
          }
          acknowledge(true);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  int primary = 0, handed_over = 0;
  for (const auto& r : results) {
    primary += r.kind == StartKind::Primary;
    handed_over += r.kind == StartKind::HandedOver;
  }
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(handed_over, 19);
  // Every HandedOver start was acknowledged by the single receiver, so each of the nineteen is
  // recorded once.
  EXPECT_EQ(received().size(), 19u);
}

}  // namespace
}  // namespace platform::plugins::single_instance
