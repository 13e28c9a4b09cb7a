// Descriptor limits as a desktop session hands them out: a soft limit of 1024 below a higher hard
// one. For the programs the program starts, and for a start of a test binary that only reports
// its own limit.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/core/descriptors.h"

namespace testsupport {

// This process's soft limit lowered (to 1024, or half the hard limit when that is lower) for the
// object's life; what starts meanwhile inherits it.
class LoweredDescriptorLimit {
 public:
  LoweredDescriptorLimit() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    soft_ = saved_.rlim_max > 2048 ? 1024 : saved_.rlim_max / 2;
    const rlimit lowered{soft_, saved_.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;
  virtual ~LoweredDescriptorLimit() { set(saved_); }

  rlim_t soft() const { return soft_; }
  rlim_t hard() const { return saved_.rlim_max; }

 protected:
  // Back to the limit this process had; lowering and raising up to an unchanged hard limit
  // cannot fail.
  static void set(const rlimit& limit) { setrlimit(RLIMIT_NOFILE, &limit); }
  rlimit saved_{};

 private:
  rlim_t soft_ = 0;
};

// This process started as the program is, under the lowered limit, and raised as the program
// raises it. The program's record of what its children get goes back, with the limit, to what
// this process had.
class ProgramDescriptorLimit : public LoweredDescriptorLimit {
 public:
  ProgramDescriptorLimit() { platform::raise_descriptor_limit(); }
  ~ProgramDescriptorLimit() override {
    set(saved_);
    platform::raise_descriptor_limit();
    set(saved_);
  }
};

// This process's soft limit, as /proc/self/limits shows it.
inline rlim_t own_soft_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

inline constexpr const char* kReportLimitVariable = "CASEWARDEN_TEST_REPORT_DESCRIPTOR_LIMIT";

// A start of a test binary with kReportLimitVariable naming a file writes its soft limit there
// (whole: written aside, then renamed) and ends at once; returns false for any other start.
inline bool report_descriptor_limit_if_asked() {
  const char* report = std::getenv(kReportLimitVariable);
  if (!report) return false;
  const std::string aside = std::string(report) + ".part";
  std::ofstream(aside) << own_soft_descriptor_limit() << "\n";
  std::filesystem::rename(aside, report);
  return true;
}

}  // namespace testsupport
