// The update flow: the background check and download, the slot that keeps a verified release,
// and the menu entry that installs it.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/shell/application.h"
#include "platform/updater/updater.h"

namespace casewarden {

inline constexpr std::string_view kUpdateEntryId = "restart-to-update";
inline constexpr std::string_view kLogTarget = "app_lib";

struct PendingContent {
  platform::updater::AvailableUpdate update;
  std::vector<std::uint8_t> package;
};

// A release and its verified package, shared by the update task and the menu handler. The lock
// is held only while the content is replaced or taken out. A fatal error raised while it is
// held breaks it for good: whoever takes it afterwards ends by a fatal error too.
class PendingUpdate {
 public:
  class Guard {
   public:
    explicit Guard(PendingUpdate& owner);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::optional<PendingContent>& content() { return owner_.content_; }

   private:
    PendingUpdate& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Raises the fatal error of a failed unwrap when the lock is broken.
  Guard lock() { return Guard(*this); }
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::optional<PendingContent> content_;
};

// The detached task started by the set-up: awaits check_and_download_update once.
void update_task(platform::shell::ApplicationHandle app, platform::shell::MenuEntry entry, std::stop_token stop);
void check_and_download_update(platform::shell::ApplicationHandle& app, const platform::shell::MenuEntry& entry,
                               std::stop_token stop);
void handle_menu_event(platform::shell::ApplicationHandle& app, const platform::shell::MenuActivation& activation);

}  // namespace casewarden
