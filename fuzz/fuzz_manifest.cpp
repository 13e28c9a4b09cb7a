// Release manifest reader: any body an update endpoint might send gives a manifest or an error
// text, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/updater/build_target.h"
#include "platform/updater/manifest.h"

using namespace platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_rfc3339(text);

  auto release = read_latest_release_text(text);
  if (!release.ok()) {
    if (release.error().message.empty()) std::abort();
    return 0;
  }
  // A manifest without platforms always has its top-level package.
  if (!release->platforms && (!release->url || !release->signature)) std::abort();
  auto chosen = choose_package(*release, platform_keys(kThisBuild));
  if (!chosen.ok() && chosen.error().message.empty()) std::abort();
  platform::SemVer running;
  running.minor = 1;
  running.patch = 1;
  if (is_newer(release->version, running) && is_newer(running, release->version)) std::abort();
  return 0;
}
