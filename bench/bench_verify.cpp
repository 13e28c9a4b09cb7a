// Measures the update package path: signature verification of a package (mapped from its file), and a
// whole download (with verification) from an HTTPS server, whose peak memory the benchmark
// script reads with /usr/bin/time -v.
//
//   bench_verify verify PACKAGE SIGNATURE_FILE PUBKEY_FILE [RUNS]
//   bench_verify download URL CA_FILE SIGNATURE_FILE PUBKEY_FILE
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as raw bytes. A file that cannot be opened throws runtime_error, which main
// catches and turns into exit code 1.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so pop_back
// drops it. Three bytes, for example, size the buffer at five and leave four characters. The key
// and signature files are read raw and re-encoded to the text the updater's functions take.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The package file mapped, not copied: a read into a buffer would add its own time to every run.
class MappedFile {
 public:
  // MAP_POPULATE faults the pages in while mapping, so no run pays for first touches. An empty
  // file is never mapped: data_ stays null and bytes() gives an empty span.
  explicit MappedFile(const char* path) {
    int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) throw std::runtime_error(std::string("cannot open ") + path);
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (data_ == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + path);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
  }
  ~MappedFile() {
    if (data_ && data_ != MAP_FAILED) munmap(data_, size_);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Each run is timed alone, and the first failed verification ends the whole command with code 1.
// Sorting gives the median at index size/2; with four runs that is the upper of the two middle
// times. main passes at least one run, so times is never empty there.
int verify(const char* package_path, const char* signature_path, const char* pubkey_path, int runs) {
  const MappedFile file(package_path);
  const auto package = file.bytes();
  const std::string signature = base64(read_all(signature_path));
  const std::string pubkey = base64(read_all(pubkey_path));

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto result = platform::updater::verify_minisign(package, signature, pubkey);
    times.push_back(ms_since(start));
    if (!result.ok()) {
      std::cerr << "verification failed: " << result.error().message << "\n";
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("verify_ms_median %.1f\nverify_ms_min %.1f\nbytes %zu\n", times[times.size() / 2], times.front(),
              package.size());
  return 0;
}

// Only download_update is timed, not the URL parse or the reading of the key files. Its result's
// size is the package length printed as bytes.
int download(const char* url, const char* ca, const char* signature_path, const char* pubkey_path) {
  platform::updater::AvailableUpdate update;
  auto parsed = platform::Url::parse(url);
  if (!parsed.ok()) {
    std::cerr << parsed.error().message << "\n";
    return 1;
  }
  update.download_url = std::move(parsed).value();
  update.signature = base64(read_all(signature_path));
  update.pubkey = base64(read_all(pubkey_path));
  update.user_agent = "bench_verify/0";
  update.ca_bundle_path = ca;

  auto start = Clock::now();
  auto package = platform::updater::download_update(update);
  double ms = ms_since(start);
  if (!package.ok()) {
    std::cerr << "download failed: " << package.error().message << "\n";
    return 1;
  }
  std::printf("download_ms %.1f\nbytes %zu\n", ms, package->size());
  return 0;
}

}  // namespace

// Exit code 0 is success, 1 is a failed step or a thrown error, and 2 is a usage error. RUNS goes
// through atoi, so text that is not a number gives 0, which max raises to 1.
int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "verify" && (argc == 5 || argc == 6))
      return verify(argv[2], argv[3], argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 1);
    if (mode == "download" && argc == 6) return download(argv[2], argv[3], argv[4], argv[5]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: bench_verify verify PACKAGE SIGNATURE_FILE PUBKEY_FILE [RUNS]\n"
               "       bench_verify download URL CA_FILE SIGNATURE_FILE PUBKEY_FILE\n";
  return 2;
}
