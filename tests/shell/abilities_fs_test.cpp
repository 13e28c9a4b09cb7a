// The file-system facility through the shell: who may write, what a path may be, and that bad
// input writes nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "abilities_harness.h"

namespace abilities_test {
namespace {

// Each origin the default grant allows writes a file named after itself with content naming
// itself, so every reply can be matched to the one file it should have produced.
TEST(FsWriteFile, PermittedOriginsWriteAnyPath) {
  TempDir dir;
  Shell shell;
  std::vector<std::pair<std::string, std::shared_ptr<Reply>>> replies;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // The pair is copied, so the name and origin stay valid for the call, and the name serves as
    // both the file name and the text written.
    for (auto [name, origin] : {std::pair{"local", local()}, {"service", service()}, {"second", second()}}) {
      replies.emplace_back(name, s.call(origin, "plugin:fs|write_file",
                                        {{"path", dir / name}, {"data", base64(std::string("from ") + name)}}));
    }
  });
  // Checking the bytes on disk as well as the reply means an "ok" that wrote nothing, or wrote
  // under another name, still fails.
  for (auto& [name, reply] : replies) {
    EXPECT_EQ(describe(*reply), "ok null") << name;
    EXPECT_EQ(read_file(dir / name), "from " + name);
  }
}

// All four callers aim at the same path, so the one existence check at the end covers every
// refused call at once.
TEST(FsWriteFile, RefusedCallersWriteNothing) {
  TempDir dir;
  Shell shell;
  // The window "other" is needed by the last two calls, which show that even origins allowed in
  // the main window are refused from a second window.
  shell.extra_windows = {"other"};
  std::vector<std::shared_ptr<Reply>> replies;
  shell.run([&](ApplicationHandle&, Shell& s) {
    nlohmann::json args = {{"path", dir / "f"}, {"data", base64("x")}};
    replies.push_back(s.call(third(), "plugin:fs|write_file", args));
    replies.push_back(s.call(plain_http_service(), "plugin:fs|write_file", args));
    // The fourth argument names the calling window; without it the call comes from the main
    // window, as in every other call here.
    replies.push_back(s.call(service(), "plugin:fs|write_file", args, "other"));
    replies.push_back(s.call(local(), "plugin:fs|write_file", args, "other"));
  });
  for (auto& reply : replies) {
    // Every refused combination gets the same ACL text, whichever origin or window was the cause.
    EXPECT_EQ(describe(*reply), "error Command plugin:fs|write_file not allowed by ACL");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// Each case gives the options, the file name, the start of the expected reply, and either the
// expected content or no content, meaning the file must not exist.
TEST(FsWriteFile, OptionsDecideCreationAndAppending) {
  TempDir dir;
  write_text(dir / "existing", "old");
  struct Case {
    std::string name;
    nlohmann::json options;
    std::string file;
    std::string expected_reply;
    std::optional<std::string> content;  // nothing: the file must not exist
  };
  // For example, appending "new" to "old" must give "oldnew", while createNew on "existing" must
  // fail and leave "old"; null options must behave as the default and truncate.
  std::vector<Case> cases = {
      {"default truncates", nlohmann::json::object(), "existing", "ok null", "new"},
      {"append", {{"append", true}}, "existing", "ok null", "oldnew"},
      {"createNew on an existing file", {{"createNew", true}}, "existing", "error failed to open file", "old"},
      {"createNew on a new file", {{"createNew", true}}, "fresh", "ok null", "new"},
      {"create false on a missing file", {{"create", false}}, "missing", "error failed to open file", std::nullopt},
      {"null options", nullptr, "other", "ok null", "new"},
  };
  for (auto& c : cases) {
    // Earlier cases truncate or append to "existing", so it is reset to "old" before each case
    // that uses it; every other file name is used by one case only.
    if (c.file == "existing") write_text(dir / "existing", "old");
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) {
      reply = s.call(service(), "plugin:fs|write_file",
                     {{"path", dir / c.file}, {"data", base64("new")}, {"options", c.options}});
    });
    // Only the start of the reply is compared, so an error like "error failed to open file" still
    // matches when the reply goes on with the path and the cause.
    EXPECT_EQ(describe(*reply).substr(0, c.expected_reply.size()), c.expected_reply) << c.name;
    if (c.content) {
      EXPECT_EQ(read_file(dir / c.file), *c.content) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / c.file)) << c.name;
    }
  }
}

// With umask 022, a mode of 0600 survives the mask unchanged (0600 & ~022 = 0600), so the file's
// bits show whether the given mode was applied.
TEST(FsWriteFile, ModeAppliesToNewFiles) {
  TempDir dir;
  Shell shell;
  std::shared_ptr<Reply> reply;
  // The process umask is pinned to a known value for the call and restored afterwards, so the
  // result does not depend on the umask the tests were started with.
  mode_t old_mask = ::umask(022);
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(service(), "plugin:fs|write_file",
                   {{"path", dir / "f"}, {"data", base64("x")}, {"options", {{"mode", 0600}}}});
  });
  ::umask(old_mask);
  ASSERT_EQ(describe(*reply), "ok null");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Traced: dir/sub/missing/.. gives dir/sub, and a second .. gives dir, so the write must land at
// dir/f.txt even though dir/sub/missing was never created.
TEST(FsWriteFile, DotDotIsResolvedBeforeWriting) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  Shell shell;
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // "missing/.." resolves lexically: the folder need not exist.
    reply = s.call(service(), "plugin:fs|write_file",
                   {{"path", dir.path() + "/sub/missing/../../f.txt"}, {"data", base64("x")}});
  });
  EXPECT_EQ(describe(*reply), "ok null");
  // The file at the top of the temporary folder proves where the normalized path led.
  EXPECT_EQ(read_file(dir / "f.txt"), "x");
}

// Every case expects an error whose text begins with the given prefix, and the file "kept" must
// still read "unchanged" afterwards.
TEST(FsWriteFile, BadInputIsAnErrorAndLeavesFilesAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // A pipe with no reader: the case using it expects a prompt open error, not a wait for a reader
  // to appear.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string target = dir / "kept";
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error;  // beginning of the error text
  };
  // The cases cover malformed args, a path that is missing, empty, relative, NUL-bearing or longer
  // than 4095 bytes, data that is absent, a byte array or not padded Base64, option flags of the
  // wrong type, modes above 0o777 or negative, and targets that are a device, a missing folder, a
  // folder or a pipe.
  std::vector<Case> cases = {
      {"args not an object", nlohmann::json::array({target}), "invalid args `args`"},
      {"no path", {{"data", base64("x")}}, "invalid args `path`: expected a string"},
      {"path a number", {{"path", 5}, {"data", base64("x")}}, "invalid args `path`: expected a string"},
      {"empty path", {{"path", ""}, {"data", base64("x")}}, "invalid args `path`: empty path"},
      {"relative path", {{"path", "kept"}, {"data", base64("x")}}, "invalid args `path`: expected an absolute path"},
      {"NUL in path", {{"path", target + std::string("\0x", 2)}, {"data", base64("x")}}, "invalid args `path`"},
      {"path longer than the system's", {{"path", target + "/" + std::string(4096, 'p')}, {"data", base64("x")}},
       "invalid args `path`: longer than 4095 bytes"},
      {"no data", {{"path", target}}, "invalid args `data`"},
      {"data as byte array", {{"path", target}, {"data", {1, 2, 3}}}, "invalid args `data`"},
      {"data not Base64", {{"path", target}, {"data", "@@@@"}}, "invalid args `data`"},
      {"data without padding", {{"path", target}, {"data", "eA"}}, "invalid args `data`"},
      {"options not an object", {{"path", target}, {"data", base64("x")}, {"options", "append"}}, "invalid args `options`"},
      {"flag not a boolean", {{"path", target}, {"data", base64("x")}, {"options", {{"append", 1}}}},
       "invalid args `options.append`"},
      {"mode too large", {{"path", target}, {"data", base64("x")}, {"options", {{"mode", 070000}}}},
       "invalid args `options.mode`"},
      {"negative mode", {{"path", target}, {"data", base64("x")}, {"options", {{"mode", -1}}}},
       "invalid args `options.mode`"},
      {"a device", {{"path", "/dev/null"}, {"data", base64("x")}}, "failed to open file /dev/null: not a regular file"},
      {"folder that does not exist", {{"path", dir / "none/kept"}, {"data", base64("x")}}, "failed to open file"},
      {"a folder", {{"path", dir / "folder"}, {"data", base64("x")}}, "failed to open file"},
      {"a pipe without reader", {{"path", dir / "pipe"}, {"data", base64("x")}}, "failed to open file"},
  };
  for (auto& c : cases) {
    // The target is rewritten before each case, so one case that wrongly wrote to it cannot hide
    // or be blamed on another.
    write_text(target, "unchanged");
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:fs|write_file", c.args); });
    // ASSERT stops the loop iteration before dereferencing an error that is absent.
    ASSERT_TRUE(reply->error) << c.name << ": " << describe(*reply);
    EXPECT_EQ(reply->error->substr(0, c.error.size()), c.error) << c.name << ": " << *reply->error;
    EXPECT_EQ(read_file(target), "unchanged") << c.name;
  }
  // The failed write under "none/kept" must not have made the missing folder on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// Modes carrying setuid, setgid or sticky bits are refused by both write_file and open; 04000
// holds the setuid bit alone, with no permission bits at all.
TEST(FsWriteFile, SetIdAndStickyModesAreRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json options;
  };
  std::vector<Case> cases;
  // Five modes times two commands make ten cases.
  for (int mode : {04755, 02755, 01777, 06777, 04000}) {
    cases.push_back({"write_file", "plugin:fs|write_file", {{"mode", mode}}});
    cases.push_back({"open", "plugin:fs|open", {{"write", true}, {"create", true}, {"mode", mode}}});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case writes to its own path f0 to f9, so a file left by one case cannot make a later
    // case look created or not.
    const std::string path = dir / ("f" + std::to_string(i));
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) {
      // The same arguments go to both commands, so any difference in the reply comes from the
      // command and not from its input.
      reply = s.call(service(), c.command, {{"path", path}, {"data", base64("x")}, {"options", c.options}});
    });
    // The reply must be exactly this text, not merely begin with it.
    EXPECT_EQ(describe(*reply), "error invalid args `options.mode`: expected permission bits from 0 to 0o777")
        << c.name << " " << c.options.dump();
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name << " " << c.options.dump();
  }

  // Every permission bit is still taken.
  Shell shell;
  std::shared_ptr<Reply> reply;
  // With umask 0, all nine permission bits reach the file; the usual 022 would clear the group and
  // other write bits and hide whether 0777 was taken.
  mode_t old_mask = ::umask(0);
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(service(), "plugin:fs|write_file", {{"path", dir / "all"}, {"data", base64("x")}, {"options", {{"mode", 0777}}}});
  });
  ::umask(old_mask);
  ASSERT_EQ(describe(*reply), "ok null");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "all").c_str(), &st), 0);
  // Masking with 07777 also keeps the setuid, setgid and sticky bits, so the check proves none
  // were added as well as that all nine permission bits are set.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// True once a writer has opened the pipe and gone again: what wakes a waiting reader with an
// empty stream. The reader end must be open already (O_NONBLOCK), so no writer is missed.
bool writer_came_and_went(int reader) {
  // With a timeout of 0, poll returns at once; a nonzero result means the reader end reported an
  // event, such as the hang-up left once a writer has closed its end.
  pollfd p{reader, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Every writing form of write_file and open is tried on a pipe that has a waiting reader, both
// directly and through a symbolic link.
TEST(FsPipesAndDevices, AreRefusedWithoutBeingOpened) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json options;
  };
  const std::vector<Case> cases = {
      {"write_file", "plugin:fs|write_file", nullptr},
      {"write_file appending", "plugin:fs|write_file", {{"append", true}}},
      {"write_file without creating", "plugin:fs|write_file", {{"create", false}}},
      {"open to write", "plugin:fs|open", {{"write", true}}},
      {"open to write, creating", "plugin:fs|open", {{"write", true}, {"create", true}}},
      {"open to write, truncating", "plugin:fs|open", {{"write", true}, {"truncate", true}}},
      {"open to append", "plugin:fs|open", {{"append", true}}},
      {"open to read and write", "plugin:fs|open", {{"read", true}, {"write", true}}},
  };
  for (const auto& c : cases) {
    for (bool through_link : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (through_link ? ", through a link" : ""));
      const std::string pipe = dir / "pipe";
      const std::string path = through_link ? dir / "link" : pipe;
      // A fresh pipe and link are made for each case, so a writer seen on one case's pipe cannot
      // carry over to the next.
      std::filesystem::remove(pipe);
      std::filesystem::remove(dir / "link");
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      if (through_link) std::filesystem::create_symlink(pipe, path);
      // A reader waiting on the pipe.
      int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // The non-blocking reader must be open before the call; otherwise a writer's brief open
      // could go unseen.
      ASSERT_GE(reader, 0);
      // Before the call no writer has come, which is the baseline the check after the call is
      // compared with.
      ASSERT_FALSE(writer_came_and_went(reader));

      Shell shell;
      std::shared_ptr<Reply> reply;
      shell.run([&](ApplicationHandle&, Shell& s) {
        nlohmann::json args = {{"path", path}, {"data", base64("x")}};
        // Null options are left out of the args rather than sent as null, so the plain case also
        // covers options that are absent.
        if (!c.options.is_null()) args["options"] = c.options;
        reply = s.call(service(), c.command, args);
      });
      // The error names the path as given, which is the link's path when the call went through the
      // link.
      EXPECT_EQ(describe(*reply), "error failed to open file " + path + ": not a regular file");
      // No writer opened the pipe during the call, so a reader waiting on it was never woken.
      EXPECT_FALSE(writer_came_and_went(reader));

      // The reader's stream is whole: the first bytes it gets are the next writer's.
      int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // The writer opens non-blocking; this succeeds only because the reader end is already open.
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "next", 4), 4);
      ::close(writer);
      // The buffer starts zeroed and only four bytes are read into eight, so the string ends right
      // after "next".
      char got[8] = {};
      // Exactly four bytes arrive, so no stray "x" from the refused call was slipped in ahead of
      // them.
      EXPECT_EQ(::read(reader, got, sizeof got), 4);
      EXPECT_EQ(std::string(got), "next");
      ::close(reader);
    }
  }

  // Devices, to read or to write.
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
    // For each device, write_file, an open to read and an open to write must all be refused, so
    // refusing devices does not depend on writing.
    Shell shell;
    std::vector<std::shared_ptr<Reply>> replies;
    shell.run([&](ApplicationHandle&, Shell& s) {
      replies.push_back(s.call(service(), "plugin:fs|write_file", {{"path", device}, {"data", base64("x")}}));
      replies.push_back(s.call(service(), "plugin:fs|open", {{"path", device}}));
      replies.push_back(s.call(service(), "plugin:fs|open", {{"path", device}, {"options", {{"write", true}}}}));
    });
    for (const auto& reply : replies) {
      EXPECT_EQ(describe(*reply), "error failed to open file " + std::string(device) + ": not a regular file");
    }
  }
}

// A link whose target does not exist must not let write_file, or open with create, make the target
// through it.
TEST(FsPipesAndDevices, ALinkThatLeadsNowhereMakesNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere/new.txt", dir / "link");
  Shell shell;
  std::vector<std::shared_ptr<Reply>> replies;
  shell.run([&](ApplicationHandle&, Shell& s) {
    replies.push_back(s.call(service(), "plugin:fs|write_file", {{"path", dir / "link"}, {"data", base64("x")}}));
    replies.push_back(s.call(service(), "plugin:fs|open",
                             {{"path", dir / "link"}, {"options", {{"write", true}, {"create", true}}}}));
  });
  for (const auto& reply : replies) {
    EXPECT_EQ(describe(*reply), "error failed to open file " + (dir / "link") + ": the link leads nowhere");
  }
  // Nothing appeared in the folder that the link points into.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// While a second thread keeps swapping a pipe and a regular file in at the target path, every
// write_file call must either succeed on a file or refuse the pipe, and none may open any pipe.
TEST(FsPipesAndDevices, APipeSwappedInDuringCallsIsNeverOpened) {
  TempDir dir;
  const std::string target = dir / "target";
  write_text(target, "");
  constexpr int kSwaps = 300;
  std::vector<int> readers;
  std::atomic<bool> swapped_all{false};
  std::string swap_failure;
  // Puts a pipe with a waiting reader and a regular file in turn at the path being written.
  std::thread swapper([&] {
    // The loop stops at the first failure, so a broken swap ends the test early instead of
    // spinning.
    for (int i = 0; i < kSwaps && swap_failure.empty(); ++i) {
      const std::string pipe = dir / ("pipe" + std::to_string(i));
      const std::string file = dir / ("file" + std::to_string(i));
      int reader = -1;
      // The reader is opened before the rename, so if any call later opened this pipe to write,
      // the reader would show it.
      if (::mkfifo(pipe.c_str(), 0600) != 0 || (reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
          ::rename(pipe.c_str(), target.c_str()) != 0) {
        swap_failure = "cannot put a pipe in place";
      }
      // Readers stay open until the end, so each pipe's record of a writer remains readable after
      // all the calls.
      if (reader >= 0) readers.push_back(reader);
      write_text(file, "");
      // rename replaces the target in one step, so at every moment the path holds either a pipe or
      // a regular file, never nothing.
      if (::rename(file.c_str(), target.c_str()) != 0) swap_failure = "cannot put a file in place";
    }
    swapped_all = true;
  });
  std::vector<std::shared_ptr<Reply>> replies;
  Shell shell;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // The number of calls is not fixed: they keep coming until the swapper has finished all 300
    // swaps.
    while (!swapped_all) {
      replies.push_back(s.call(service(), "plugin:fs|write_file", {{"path", target}, {"data", base64("x")}}));
    }
  });
  swapper.join();
  // swap_failure is read only after join, so the main thread never reads it while the swapper may
  // still be writing it.
  ASSERT_EQ(swap_failure, "");
  ASSERT_EQ(readers.size(), static_cast<std::size_t>(kSwaps));
  for (const auto& reply : replies) {
    const std::string text = describe(*reply);
    // Either outcome is acceptable; anything else, such as another error, fails the test.
    EXPECT_TRUE(text == "ok null" || text == "error failed to open file " + target + ": not a regular file")
        << text;
  }
  // Each pipe is checked once; any that saw a writer counts as woken, and the expected count is
  // zero.
  int woken = 0;
  for (int reader : readers) {
    if (writer_came_and_went(reader)) ++woken;
    ::close(reader);
  }
  EXPECT_EQ(woken, 0) << "of " << kSwaps << " pipes, over " << replies.size() << " calls";
}

TEST(FsWriteFile, LargeDataIsWrittenWhole) {
  TempDir dir;
  // 3 << 20 is 3 MiB of bytes that vary with their position, so a dropped, repeated or reordered
  // chunk changes the content.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Shell shell;
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(second(), "plugin:fs|write_file", {{"path", dir / "big"}, {"data", base64(data)}});
  });
  EXPECT_EQ(describe(*reply), "ok null");
  // Comparing with == under EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(read_file(dir / "big") == data);
}

TEST(FsOpenWrite, OpenThenWriteAppendsToTheFile) {
  TempDir dir;
  Shell shell;
  std::shared_ptr<Reply> opened, first, second_write;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // write, create and truncate together make an empty file, so the final content holds only what
    // the two writes added.
    opened = s.call(service(), "plugin:fs|open",
                    {{"path", dir / "log.txt"}, {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
    // The wait is needed because the returned resource id goes into the next calls.
    ASSERT_TRUE(s.wait(opened));
    // The resource id must be an unsigned number, the form the write calls pass back.
    ASSERT_TRUE(opened->ok && opened->ok->is_number_unsigned()) << describe(*opened);
    // The first write is waited on, so the order of the two writes on disk is fixed.
    first = s.call(service(), "plugin:fs|write", {{"rid", *opened->ok}, {"data", base64("hello ")}});
    ASSERT_TRUE(s.wait(first));
    // The second write comes from another origin using the same resource id and lands after the
    // first: "ok 6" and "ok 5" are byte counts, 6 + 5 giving "hello world".
    second_write = s.call(second(), "plugin:fs|write", {{"rid", *opened->ok}, {"data", base64("world")}});
  });
  EXPECT_EQ(describe(*first), "ok 6");
  EXPECT_EQ(describe(*second_write), "ok 5");
  EXPECT_EQ(read_file(dir / "log.txt"), "hello world");
}

TEST(FsOpenWrite, OptionsAndResourceIdsAreChecked) {
  TempDir dir;
  write_text(dir / "existing", "old");
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // With no options, the file is opened to read only.
    r["read only"] = s.call(local(), "plugin:fs|open", {{"path", dir / "existing"}});
    ASSERT_TRUE(s.wait(r["read only"]));
    r["write to read only"] =
        s.call(local(), "plugin:fs|write", {{"rid", r["read only"]->ok.value_or(0)}, {"data", base64("x")}});
    // Options that can never work are refused up front: create without write, truncate with
    // append, and read false with nothing else to do.
    r["create without write"] =
        s.call(service(), "plugin:fs|open", {{"path", dir / "new"}, {"options", {{"create", true}}}});
    r["truncate with append"] = s.call(
        service(), "plugin:fs|open", {{"path", dir / "existing"}, {"options", {{"append", true}, {"truncate", true}}}});
    r["nothing to do"] = s.call(service(), "plugin:fs|open", {{"path", dir / "existing"}, {"options", {{"read", false}}}});
    r["missing file"] = s.call(service(), "plugin:fs|open", {{"path", dir / "missing"}, {"options", {{"write", true}}}});
    r["writable"] = s.call(service(), "plugin:fs|open", {{"path", dir / "existing"}, {"options", {{"append", true}}}});
    // The wait provides a valid resource id for the bad-data call below, so that call fails only
    // because of its data.
    ASSERT_TRUE(s.wait(r["writable"]));
    r["unknown rid"] = s.call(service(), "plugin:fs|write", {{"rid", 999999}, {"data", base64("x")}});
    r["rid a string"] = s.call(service(), "plugin:fs|write", {{"rid", "1"}, {"data", base64("x")}});
    r["bad data"] = s.call(service(), "plugin:fs|write", {{"rid", r["writable"]->ok.value_or(0)}, {"data", "?"}});
    r["third origin"] = s.call(third(), "plugin:fs|open", {{"path", dir / "existing"}});
  });
  EXPECT_TRUE(r["read only"]->ok) << describe(*r["read only"]);
  // The prefix lengths match the texts exactly: "error failed to write" is 21 characters, "error
  // invalid args `optio" 25, and "error failed to open file" 25.
  EXPECT_EQ(describe(*r["write to read only"]).substr(0, 21), "error failed to write");
  EXPECT_EQ(describe(*r["create without write"]).substr(0, 25), "error invalid args `optio");
  EXPECT_EQ(describe(*r["truncate with append"]).substr(0, 25), "error invalid args `optio");
  EXPECT_EQ(describe(*r["nothing to do"]).substr(0, 25), "error invalid args `optio");
  EXPECT_EQ(describe(*r["missing file"]).substr(0, 25), "error failed to open file");
  EXPECT_TRUE(r["writable"]->ok) << describe(*r["writable"]);
  EXPECT_EQ(describe(*r["unknown rid"]), "error invalid resource id 999999");
  EXPECT_EQ(describe(*r["rid a string"]), "error invalid args `rid`: expected a resource id");
  EXPECT_EQ(describe(*r["bad data"]).substr(0, 24), "error invalid args `data");
  EXPECT_EQ(describe(*r["third origin"]), "error Command plugin:fs|open not allowed by ACL");
  // No call in the batch changed the existing file, and the refused create left nothing behind.
  EXPECT_EQ(read_file(dir / "existing"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// The cap counts the files of one origin in a window, however many documents (frames, channels
// of their own) hold them; another origin has a cap of its own.
TEST(FsOpenWrite, OpenFilesAreBoundedPerOrigin) {
  // The 257 opens come either from one document or spread over eight, and the cap of 256 holds in
  // both, so it counts the origin and not the document.
  for (DocumentId documents : {1, 8}) {
    SCOPED_TRACE(documents);
    TempDir dir;
    write_text(dir / "f", "");
    Shell shell;
    std::vector<std::shared_ptr<Reply>> replies;
    std::shared_ptr<Reply> other_origin;
    shell.run([&](ApplicationHandle&, Shell& s) {
      // Adding 100 keeps these documents clear of the window's own document.
      const DocumentId base = s.window().document() + 100;
      for (DocumentId i = 0; i < 257; ++i) {
        // With eight documents, i % 8 spreads the opens; the 257th, i = 256, goes back to document
        // base + 0 and is the one refused.
        replies.push_back(s.call_from(base + i % documents, service(), "plugin:fs|open", {{"path", dir / "f"}}));
      }
      // Document base + 50 belongs to none of the eight, and the second origin has a cap of its
      // own, so this open succeeds.
      other_origin = s.call_from(base + 50, second(), "plugin:fs|open", {{"path", dir / "f"}});
    });
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(replies[i]->ok) << i << ": " << describe(*replies[i]);
    EXPECT_EQ(describe(*replies[256]), "error failed to open file " + (dir / "f") +
                                           ": too many open files (pages of https://service.test hold 256, the "
                                           "most one origin may)");
    EXPECT_TRUE(other_origin->ok) << describe(*other_origin);
  }
}

// Files a page opened end with its document.
TEST(FsOpenWrite, OpenFilesEndWithTheirDocument) {
  TempDir dir;
  write_text(dir / "f", "");
  // This counts the process's descriptors whose /proc/self/fd link points at dir/f, that is, the
  // files the facility holds open right now.
  const auto descriptors_on = [&] {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The error_code form keeps an entry that vanishes or cannot be read from throwing
      // mid-count.
      if (std::filesystem::read_symlink(fd.path(), ec) == dir / "f") ++count;
    }
    return count;
  };
  Shell shell;
  std::vector<std::shared_ptr<Reply>> first;
  std::map<std::string, std::shared_ptr<Reply>> r;
  int held = -1, after_navigation = -1;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // 257 opens from one page: the last exceeds the per-origin cap and must fail.
    for (int i = 0; i < 257; ++i) first.push_back(s.call(service(), "plugin:fs|open", {{"path", dir / "f"}}));
    ASSERT_TRUE(s.settle());
    // Another document of another origin gets its own file, which must survive the navigation
    // below.
    r["other document"] = s.call_from(s.window().document() + 1000, second(), "plugin:fs|open", {{"path", dir / "f"}});
    ASSERT_TRUE(s.wait(r["other document"]));
    // A resource id from the first document is unknown to another document, so ids are held per
    // document.
    r["other writes"] = s.call_from(s.window().document() + 1000, second(), "plugin:fs|write",
                                    {{"rid", first[0]->ok.value_or(0)}, {"data", base64("x")}});
    ASSERT_TRUE(s.settle());
    // 257 descriptors are expected: the first page's 256 plus the other document's one.
    held = descriptors_on();
    // Navigating ends the page's document, and with it every file that document opened.
    s.window().navigate();
    after_navigation = descriptors_on();
    // The old id no longer names anything after the navigation.
    r["old rid"] = s.call(service(), "plugin:fs|write", {{"rid", first[0]->ok.value_or(0)}, {"data", base64("x")}});
    // After navigation the origin's count is free again, so a fresh open succeeds.
    r["fresh page"] = s.call(service(), "plugin:fs|open", {{"path", dir / "f"}});
  });
  EXPECT_TRUE(first[256]->error) << describe(*first[256]);
  EXPECT_TRUE(r["other document"]->ok) << describe(*r["other document"]);
  EXPECT_EQ(describe(*r["other writes"]), "error invalid resource id " + first[0]->ok->dump());
  EXPECT_EQ(held, 257);
  // Only the other document's file is left open.
  EXPECT_EQ(after_navigation, 1);
  EXPECT_EQ(describe(*r["old rid"]), "error invalid resource id " + first[0]->ok->dump());
  EXPECT_TRUE(r["fresh page"]->ok) << describe(*r["fresh page"]);
  // Neither write with the old id reached the file, so it is still empty.
  EXPECT_EQ(read_file(dir / "f"), "");
}

// A grant whose file-system scope is narrower than every path, so that the facility's own path
// checks decide.
PermissionGrant grant_with_scope(ScopeLists scope, std::string window_pattern = "main") {
  GrantTables tables;
  GrantEntry entry;
  // Scope id 7 ties the command entry to the scope stored under the same id below; the two must
  // agree.
  entry.scope_id = 7;
  // value() throws if the pattern does not parse.
  entry.window_patterns.push_back(LabelPattern::parse(window_pattern).value());
  entry.origin = CallOrigin::local();
  // Only these three commands are granted; any other fs command stays refused.
  for (std::string key : {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"}) {
    tables.command_grants[key] = {entry};
  }
  tables.command_scopes[7] = std::move(scope);
  return assemble_permission_grant({}, std::move(tables));
}

// The grant covers every window, so the write from "other" is refused for its resource id alone,
// not by the ACL.
TEST(FsOpenWrite, AFileOpenedInOneWindowIsNotWrittenFromAnother) {
  TempDir dir;
  Shell shell;
  shell.extra_windows = {"other"};
  ScopeLists everything;
  // A pattern of "**" admits every path, so the scope plays no part in this test.
  everything.allow_list.push_back({{"path", "**"}});
  shell.grant = grant_with_scope(everything, "*");
  std::shared_ptr<Reply> opened, other, same;
  shell.run([&](ApplicationHandle&, Shell& s) {
    opened = s.call(local(), "plugin:fs|open", {{"path", dir / "f"}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(s.wait(opened));
    ASSERT_TRUE(opened->ok) << describe(*opened);
    other = s.call(local(), "plugin:fs|write", {{"rid", *opened->ok}, {"data", base64("other")}}, "other");
    same = s.call(local(), "plugin:fs|write", {{"rid", *opened->ok}, {"data", base64("main")}});
  });
  EXPECT_EQ(describe(*other), "error invalid resource id " + opened->ok->dump());
  EXPECT_EQ(describe(*same), "ok 4");
  // Only the main window's four bytes reached the file.
  EXPECT_EQ(read_file(dir / "f"), "main");
}

TEST(FsScope, PathsOutsideTheScopeAreRefused) {
  TempDir home;
  std::filesystem::create_directories(home / "docs/deep");
  std::filesystem::create_directories(home / "docs/secret");
  std::filesystem::create_directory(home / "elsewhere");
  // The link sits inside the allowed folder but leads out of it to "elsewhere".
  std::filesystem::create_directory_symlink(home / "elsewhere", home / "docs/link");
  struct Case {
    std::string path;
    bool admitted;
  };
  // Traced: docs/deep/../e.txt gives docs/e.txt, which is inside; docs/deep/../../d.txt gives
  // d.txt beside docs, which is outside. The last case rebuilds the home path and appends "x", a
  // sibling that a plain prefix test on the folder name would admit.
  std::vector<Case> cases = {
      {home / "docs/a.txt", true},
      {home / "docs/deep/b.txt", true},
      {home / "docs/../c.txt", false},            // leaves the folder once resolved
      {home / "docs/deep/../../d.txt", false},
      {home / "docs/deep/../e.txt", true},
      {home / "docs/link/f.txt", false},          // a link inside the scope that leads out of it
      {home / "docs/secret/g.txt", false},        // denied, although allowed
      {home / "elsewhere/h.txt", false},
      {"/" + home.path().substr(1) + "x/i.txt", false},  // a sibling whose name begins alike
  };
  for (auto& c : cases) {
    Shell shell;
    // HOME points at the temporary folder, so $HOME in the scope patterns expands to it.
    shell.directories = environment({{"HOME", home.path()}});
    ScopeLists scope;
    scope.allow_list.push_back({{"path", "$HOME/docs/**"}});
    // The deny list overrides the allow list for the secret folder.
    scope.deny_list.push_back({{"path", "$HOME/docs/secret/**"}});
    shell.grant = grant_with_scope(scope);
    std::shared_ptr<Reply> write, open;
    shell.run([&](ApplicationHandle&, Shell& s) {
      write = s.call(local(), "plugin:fs|write_file", {{"path", c.path}, {"data", base64("x")}});
      open = s.call(local(), "plugin:fs|open", {{"path", c.path}, {"options", {{"write", true}, {"create", true}}}});
    });
    // A refusal names the lexically normalized path, and the existence check looks at the place
    // the write would have landed.
    std::string normal = std::filesystem::path(c.path).lexically_normal().string();
    if (c.admitted) {
      EXPECT_EQ(describe(*write), "ok null") << c.path;
      EXPECT_TRUE(open->ok) << c.path << ": " << describe(*open);
    } else {
      EXPECT_EQ(describe(*write), "error forbidden path: " + normal) << c.path;
      EXPECT_EQ(describe(*open), "error forbidden path: " + normal) << c.path;
      EXPECT_FALSE(std::filesystem::exists(normal)) << c.path;
    }
  }
  // No write went through the link into "elsewhere".
  EXPECT_TRUE(std::filesystem::is_empty(home / "elsewhere"));
}

TEST(FsScope, NoScopeAdmitsNothing) {
  TempDir dir;
  Shell shell;
  // Empty allow and deny lists admit no path at all.
  shell.grant = grant_with_scope(ScopeLists{});
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(local(), "plugin:fs|write_file", {{"path", dir / "f"}, {"data", base64("x")}});
  });
  EXPECT_EQ(describe(*reply), "error forbidden path: " + (dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// read_file is not in the default grant, so it is refused by the ACL before any path is looked at.
TEST(FsCommands, OnlyTheGrantedCommandsExist) {
  Shell shell;
  std::shared_ptr<Reply> read;
  shell.run([&](ApplicationHandle&, Shell& s) {
    read = s.call(service(), "plugin:fs|read_file", {{"path", "/etc/hostname"}});
  });
  EXPECT_EQ(describe(*read), "error Command plugin:fs|read_file not allowed by ACL");
}

}  // namespace
}  // namespace abilities_test
