// A test main that runs the tests in private network and mount namespaces (scripts/netns-run.sh):
// only loopback, port 443 free, and the test CA trusted through the system bundle path, so the
// program under test trusts the test servers the way it would trust real ones.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline int netns_test_main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !std::getenv("CASEWARDEN_IN_TEST_NETNS")) {
    setenv("CASEWARDEN_IN_TEST_NETNS", "1", 1);
    // Where the namespace lays its noexec file system (see noexec_folder.h). Every test process
    // mounts its own over the same empty folder, each in its own mount namespace.
    const std::filesystem::path noexec = std::filesystem::path(CASEWARDEN_BINARY_DIR) / "tests" / "noexec-mount";
    std::error_code ignored;
    std::filesystem::create_directories(noexec, ignored);
    setenv("CASEWARDEN_TEST_NOEXEC_DIR", noexec.c_str(), 1);
    // And a small file system to fill (see small_disk.h).
    const std::filesystem::path small = std::filesystem::path(CASEWARDEN_BINARY_DIR) / "tests" / "small-mount";
    std::filesystem::create_directories(small, ignored);
    setenv("CASEWARDEN_TEST_SMALL_DIR", small.c_str(), 1);
    std::string script = std::string(CASEWARDEN_SOURCE_DIR) + "/scripts/netns-run.sh";
    std::string bundle = std::string(CASEWARDEN_TEST_PKI_DIR) + "/bundle.pem";
    std::vector<char*> args = {script.data(), bundle.data()};
    char self_path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (n <= 0) return 127;
    std::string self(self_path, static_cast<size_t>(n));
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace testsupport
