// The single-instance channel of the real program: where it lives, what it refuses, and how a
// start recovers from what an earlier instance left behind.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/second_start_support.h"

namespace second_start_test {
namespace {

// Builds the four-byte little-endian form of v, lowest byte first; for example u32(12) gives the
// bytes 0x0C, 0x00, 0x00, 0x00, which is how each test message states its lengths and counts.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Binds and listens at the given path, with a backlog of 8, so that a test can occupy the socket
// path with a listener of its own; a failed bind or listen throws.
int listening_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on " + path.string());
  }
  return fd;
}

// Sends raw bytes to the socket and returns what comes back before the connection ends.
std::string exchange(const fs::path& path, const std::string& bytes, bool close_sending) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Shutting the sending side gives the peer end of input, which is how the "cut short" and
  // "nothing" cases end their message.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  // Reads in 16-byte pieces until the peer closes, recv fails, or ten seconds pass with nothing to
  // read, so a peer that never answers yields whatever came before.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char c[16];
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) break;
    answer.append(c, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

void expect_hand_over_works(Session& session, Instance& instance) {
  // The line count is taken first and passed on, so that the wait can start past lines already
  // seen and only a focus that follows this second start counts.
  const std::size_t before = instance.lines().size();
  auto second = session.start();
  EXPECT_EQ(second->wait_exit(), 0) << session.stderr_text();
  EXPECT_TRUE(instance.wait_for_event("focus", 20s, before));
}

TEST(SingleInstance, CleanUpRemovesTheSocketAndFreesTheNextStart) {
  Session session;
  auto first = session.start_running();
  EXPECT_EQ(fs::status(session.socket()).type(), fs::file_type::socket);
  // Masking with perms::all keeps only the permission bits, and these must be exactly owner read
  // and write.
  EXPECT_EQ(fs::status(session.socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  first->send({{"op", "quit"}});
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
  // symlink_status also reports a dangling link as existing, so nothing at all may remain at the
  // path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session.socket())));
  auto next = session.start_running();
  expect_hand_over_works(session, *next);
}

TEST(SingleInstance, HeldLockWithoutAnAnsweringInstanceMeansAnOrdinaryStart) {
  struct Case {
    const char* name;
    bool listener_hangs_up;  // a listener that takes the connection and closes it unanswered
  };
  for (const Case& c : {Case{"no socket", false}, Case{"silent listener", true}}) {
    SCOPED_TRACE(c.name);
    Session session;
    // The test takes the exclusive lock itself, so the program starts while the lock is held by
    // someone who does not answer on the channel.
    int lock = ::open(session.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = -1;
    std::thread hang_up;
    if (c.listener_hangs_up) {
      listener = listening_socket(session.socket());
      // Accepts one connection and closes it at once, so a start that connects gets no answer at
      // all.
      hang_up = std::thread([listener] {
        int conn = ::accept(listener, nullptr, nullptr);
        if (conn >= 0) ::close(conn);
      });
    }
    auto start = session.start({"casewarden://x"});
    EXPECT_TRUE(start->wait_for_event("ready")) << session.stderr_text();
    EXPECT_TRUE(start->wait_for_event("window"));
    // Joined only after the window event, by which point the start is expected to have finished
    // with the listener.
    if (hang_up.joinable()) hang_up.join();
    // It does not take over the channel it could not use.
    if (c.listener_hangs_up) {
      EXPECT_EQ(fs::status(session.socket()).type(), fs::file_type::socket);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(session.socket())));
    }
    if (listener >= 0) ::close(listener);
    ::close(lock);
  }
}

TEST(SingleInstance, BadMessagesAreRefusedAndTheInstanceRunsOn) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_sending;
    std::string answer;
  };
  // As these cases build them, a message is a four-byte length, then that many payload bytes
  // holding a count and a length for each text; for example u32(9) + u32(1) + u32(0) + "z"
  // declares nine bytes, one empty text, and leaves "z" over. Each refused case expects "R", and
  // the two that end early expect no answer.
  const std::vector<Case> cases = {
      {"oversized", u32(0xFFFFFFFFu) + "xx", false, "R"},
      {"text", "hello there, instance\n", false, "R"},
      {"no texts", u32(4) + u32(0), false, "R"},
      {"count beyond the payload", u32(4) + u32(1000), false, "R"},
      {"text beyond the payload", u32(8) + u32(1) + u32(50), false, "R"},
      {"bytes after the texts", u32(9) + u32(1) + u32(0) + "z", false, "R"},
      {"cut short", u32(100) + "abc", true, ""},
      {"nothing", "", true, ""},
  };
  Session session;
  auto first = session.start_running();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes to the same running instance, so each one also checks that the earlier cases
    // left it answering.
    EXPECT_EQ(exchange(session.socket(), c.bytes, c.close_sending), c.answer);
  }
  // A well-formed message from a raw client is handled like a second start's.
  EXPECT_EQ(exchange(session.socket(), u32(12) + u32(2) + u32(0) + u32(0), false), "A");
  EXPECT_TRUE(first->wait_for_event("focus"));
  expect_hand_over_works(session, *first);
}

TEST(SingleInstance, RuntimeDirectoryThatIsNotPrivateIsPassedOverForAPrivateOne) {
  struct Case {
    const char* name;
    std::function<void(Session&)> arrange;
  };
  std::vector<Case> cases = {
      {"open to others", [](Session& s) { fs::permissions(s.runtime(), fs::perms::all, fs::perm_options::replace); }},
      {"unset", [](Session& s) { s.env()["XDG_RUNTIME_DIR"] = std::nullopt; }},
      {"relative", [](Session& s) { s.env()["XDG_RUNTIME_DIR"] = "runtime"; }},
      {"a link", [](Session& s) {
         // The link is made beside the session's temporary folder and points at the runtime
         // folder, so its target is private while the variable names a link.
         fs::path link = s.tmp().parent_path() / "link";
         fs::create_directory_symlink(s.runtime(), link);
         s.env()["XDG_RUNTIME_DIR"] = link.string();
       }},
  };
  // Only root can give the folder to another user, so that case is added just then.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [](Session& s) { ASSERT_EQ(::chown(s.runtime().c_str(), 65534, 65534), 0); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    c.arrange(session);
    auto first = session.start_running();
    // The socket must appear under the fallback folder, that folder must be 0700, and nothing may
    // appear at the usual socket path.
    const fs::path fallback = session.fallback();
    EXPECT_EQ(fs::status(fallback / (kIdentifier + ".sock")).type(), fs::file_type::socket);
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(fs::symlink_status(session.socket())));
    expect_hand_over_works(session, *first);
  }
}

// A socket address holds 108 bytes; a home folder of 150 characters still gets one window.
TEST(SingleInstance, AHomeFolderOfAnyLengthHandsOver) {
  Session session;
  const std::string base = session.tmp().string() + "/";
  // Keeps the filler count positive; with a base of 40 characters, for example, 110 'h' characters
  // are added to reach 150.
  ASSERT_LT(base.size(), 150u);
  const fs::path home = base + std::string(150 - base.size(), 'h');
  fs::create_directory(home);
  // With both XDG variables unset, the socket's place follows from HOME alone, giving the path
  // checked below, which is longer than a socket address can hold.
  session.env()["XDG_RUNTIME_DIR"] = std::nullopt;
  session.env()["XDG_STATE_HOME"] = std::nullopt;
  session.env()["HOME"] = home.string();
  auto first = session.start_running();
  const fs::path socket = home / ".local/state" / (kIdentifier + "-instance") / (kIdentifier + ".sock");
  EXPECT_EQ(fs::status(socket).type(), fs::file_type::socket) << session.stderr_text();
  expect_hand_over_works(session, *first);
}

TEST(SingleInstance, PrivateDirectoryOpenToOthersIsRefusedAndTheStartGoesOn) {
  Session session;
  session.env()["XDG_RUNTIME_DIR"] = std::nullopt;
  const fs::path fallback = session.fallback();
  fs::create_directories(fallback);
  // The fallback folder is made open to all before the start; the program must leave it empty and
  // unchanged and still show its window.
  fs::permissions(fallback, fs::perms::all, fs::perm_options::replace);
  auto first = session.start_running();
  EXPECT_TRUE(first->wait_for_event("window"));
  EXPECT_TRUE(fs::is_empty(fallback));
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::all);
}

// Picks a user id that differs from the test's own effective id.
uid_t another_user() { return ::geteuid() == 65534 ? 65533 : 65534; }

// What another user can make in a shared temporary folder before the program first runs: the
// folder the channel once fell back to. None of it stops a second start from handing over.
TEST(SingleInstance, AFolderSquattedInTheTemporaryFolderDoesNotStopTheHandOver) {
  // The name the test squats on is the identifier followed by the test's own effective user id.
  const std::string squat_name = kIdentifier + "-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> squat;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"open to all", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all, fs::perm_options::replace);
         return true;
       }},
      {"a link to a folder elsewhere", [](const fs::path& p) {
         fs::create_directory(p.string() + ".elsewhere");
         fs::create_directory_symlink(p.string() + ".elsewhere", p);
         return true;
       }},
      {"a file", [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "x"); }},
      {"owned by another user", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
         // Without root chown fails, so the case reports false and is left out.
         return ::chown(p.c_str(), another_user(), another_user()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.env()["XDG_RUNTIME_DIR"] = std::nullopt;
    if (!c.squat(session.tmp() / squat_name)) {
      std::cout << "[ NOTE     ] left out \"" << c.name << "\": giving a folder to another user needs root\n";
      continue;
    }
    auto first = session.start_running();
    EXPECT_EQ(fs::status(session.fallback() / (kIdentifier + ".sock")).type(), fs::file_type::socket);
    expect_hand_over_works(session, *first);
  }
}

// The same in the machine's own /tmp, with no TMPDIR, when the test can make the folder there
// without spoiling anything that is already in it.
TEST(SingleInstance, AFolderSquattedInTmpDoesNotStopTheHandOver) {
  const fs::path squatted = "/tmp/" + kIdentifier + "-" + std::to_string(::geteuid());
  std::error_code ec;
  // With an error code, create_directory returns false instead of throwing when the path already
  // exists or cannot be made, and the test then leaves it alone.
  if (!fs::create_directory(squatted, ec)) {
    GTEST_SKIP() << squatted << " exists already (or cannot be made); it is not ours to change";
  }
  // Removes the folder and its contents on every way out of the test after this point, including
  // an ASSERT failure, with errors ignored.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{squatted};
  // Another user's, where the test may give it away; else open to all, as any user can make it.
  fs::permissions(squatted, fs::perms::owner_all, fs::perm_options::replace);
  // When the test cannot give the folder away, it falls back to making it open to all.
  if (::chown(squatted.c_str(), another_user(), another_user()) != 0) {
    fs::permissions(squatted, fs::perms::all, fs::perm_options::replace);
  }
  Session session;
  session.env()["XDG_RUNTIME_DIR"] = std::nullopt;
  // With TMPDIR unset the machine's own /tmp is the temporary folder.
  session.env()["TMPDIR"] = std::nullopt;
  auto first = session.start_running();
  EXPECT_EQ(fs::status(session.fallback() / (kIdentifier + ".sock")).type(), fs::file_type::socket);
  expect_hand_over_works(session, *first);
  // The program must not have put anything in the squatted folder.
  EXPECT_TRUE(fs::is_empty(squatted));
}

}  // namespace
}  // namespace second_start_test
