// The native-dialog facility: the save dialog, and the page script that routes alert and confirm
// to the facility.
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <map>

#include "platform/plugins/abilities.h"
#include "platform/plugins/command_args.h"
#include "platform/plugins/page_scripts.h"
#include "platform/shell/application_core.h"
#include "platform/shell/page_limits.h"

namespace platform::plugins {

namespace {

// Follows symbolic links, and is false when stat fails for any reason, a missing path included.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Text holding a NUL byte is refused, since a C string would end at that byte.
bool usable_text(const std::string& text) { return text.find('\0') == std::string::npos; }

std::string longer_than(std::size_t bytes) { return "longer than " + std::to_string(bytes) + " bytes"; }

// Null args, or args without options, give a request that carries only the window label. Each
// option is checked in turn, and the first one that fails is returned as the error. For
// defaultPath, "report.pdf" and "docs/report.pdf" both give only file_name "report.pdf".
// "/home/u/docs", when it is a folder, gives only folder. "/home/u/docs/a.txt" gives file_name
// "a.txt", and folder "/home/u/docs" if that is a folder.
Result<SaveDialogRequest> save_request(const shell::CommandContext& context) {
  SaveDialogRequest request;
  request.window_label = context.window_label;
  if (!context.args.is_null() && !context.args.is_object()) return invalid("args", "expected an object");
  const auto* options = find(context.args, "options");
  if (!options) return request;
  if (!options->is_object()) return invalid("options", "expected an object");

  if (const auto* title = find(*options, "title")) {
    if (!title->is_string() || !usable_text(title->get<std::string>())) return invalid("options.title", "expected a string");
    if (title->get_ref<const std::string&>().size() > shell::kMaxDialogTitleBytes) {
      return invalid("options.title", longer_than(shell::kMaxDialogTitleBytes));
    }
    request.title = title->get<std::string>();
  }
  if (const auto* create = find(*options, "canCreateDirectories")) {
    if (!create->is_boolean()) return invalid("options.canCreateDirectories", "expected a boolean");
    request.can_create_directories = create->get<bool>();
  }
  if (const auto* path = find(*options, "defaultPath")) {
    if (!path->is_string() || path->get_ref<const std::string&>().empty() ||
        !usable_text(path->get<std::string>())) {
      return invalid("options.defaultPath", "expected a path");
    }
    const auto& text = path->get_ref<const std::string&>();
    if (text.size() > shell::kMaxPathBytes) return invalid("options.defaultPath", longer_than(shell::kMaxPathBytes));
    // front() is safe here, because an empty path was refused above.
    if (text.front() != '/') {
      // A bare name is the proposed file name; a relative path names no folder we could show.
      std::filesystem::path relative(text);
      // A relative path such as "docs/.." or "." proposes no file name.
      if (relative.has_filename() && relative.filename() != "." && relative.filename() != "..") {
        request.file_name = relative.filename().string();
      }
    } else {
      // An absolute path is normalised first, and a failure is returned as the error.
      auto normal = normalize_page_path(*path, "options.defaultPath");
      if (!normal) return normal.error();
      if (is_directory(*normal)) {
        request.folder = *normal;
      } else {
        std::filesystem::path file(*normal);
        std::string parent = file.parent_path().string();
        // A parent that is not a folder leaves folder unset, so only the file name is proposed.
        if (is_directory(parent)) request.folder = parent;
        if (file.has_filename()) request.file_name = file.filename().string();
      }
    }
  }
  if (const auto* filters = find(*options, "filters")) {
    if (!filters->is_array()) return invalid("options.filters", "expected an array");
    if (filters->size() > shell::kMaxDialogFilters) {
      return invalid("options.filters", "more than " + std::to_string(shell::kMaxDialogFilters) + " filters");
    }
    for (const auto& f : *filters) {
      const auto* name = find(f, "name");
      const auto* extensions = find(f, "extensions");
      if (!name || !name->is_string() || !extensions || !extensions->is_array()) {
        return invalid("options.filters", "expected objects with a name and extensions");
      }
      if (name->get_ref<const std::string&>().size() > shell::kMaxDialogFilterNameBytes) {
        return invalid("options.filters", "a name " + longer_than(shell::kMaxDialogFilterNameBytes));
      }
      if (extensions->size() > shell::kMaxDialogFilterExtensions) {
        return invalid("options.filters",
                       "more than " + std::to_string(shell::kMaxDialogFilterExtensions) + " extensions in a filter");
      }
      DialogFilter filter{name->get<std::string>(), {}};
      for (const auto& e : *extensions) {
        // An extension must be a non-empty string with no NUL byte and no '/'.
        if (!e.is_string() || e.get_ref<const std::string&>().empty() || !usable_text(e.get<std::string>()) ||
            e.get_ref<const std::string&>().find('/') != std::string::npos) {
          return invalid("options.filters", "expected extensions as non-empty names");
        }
        if (e.get_ref<const std::string&>().size() > shell::kMaxDialogExtensionBytes) {
          return invalid("options.filters", "an extension " + longer_than(shell::kMaxDialogExtensionBytes));
        }
        std::string extension = e.get<std::string>();
        // One leading dot is dropped, so ".png" and "png" both become "png".
        if (extension.front() == '.') extension.erase(0, 1);
        filter.extensions.push_back(std::move(extension));
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

// The save dialogs of each window take turns: one is shown at a time, as it is modal, and the
// others wait. The origins with requests waiting are served round-robin and each origin's own
// requests in the order they came, so a page that asks again whenever its dialog closes never
// keeps another origin's request from its turn.
class SaveDialogTurns : public std::enable_shared_from_this<SaveDialogTurns> {
 public:
  SaveDialogTurns(std::shared_ptr<NativeDialogs> dialogs, std::weak_ptr<shell::ApplicationCore> core)
      : dialogs_(std::move(dialogs)), core_(std::move(core)) {}

  // Requests queue per window and, within the window, per origin key. request then calls
  // show_next, which does nothing while the window's dialog is open.
  void request(SaveDialogRequest request, const shell::CallerOrigin& origin, std::optional<shell::DocumentId> document,
               shell::PageReply reply) {
    const std::string window = request.window_label;
    Window& w = windows_[window];
    const std::string who = shell::origin_key(origin);
    auto& queue = w.waiting[who];
    // The bound counts waiting requests per origin in this window. An extra request is answered
    // with the error at once and never queued.
    if (queue.size() >= shell::kMaxWaitingSaveDialogsPerOrigin) {
      reply(Error{"busy: pages of " + who + " already wait for " + std::to_string(shell::kMaxWaitingSaveDialogsPerOrigin) +
                  " save dialogs in this window, the most one origin may"});
      return;
    }
    // An origin is in rotation exactly when its queue is non-empty, so it is added only when its
    // queue goes from empty to non-empty.
    if (queue.empty()) w.rotation.push_back(who);
    queue.push_back({document, std::move(request), std::move(reply)});
    show_next(window);
  }

  // The requests still waiting for that document, or for every document of a window that is gone,
  // are answered now: no dialog opens for a page that is not there, and the one it shows closes.
  void document_gone(const std::string& window, std::optional<shell::DocumentId> document) {
    // A document of nullopt means every document of the window, as when the window itself is gone.
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    // The open dialog's request is not in any queue. Its reply is left to the dialog's own answer
    // callback, which runs closed() and so shows the next turn.
    if (it->second.open && (!document || it->second.shown_for == document)) dialogs_->close_save(window);
    // Replies are gathered and called only after the window's bookkeeping is consistent again.
    std::vector<shell::PageReply> dropped;
    for (auto& [who, queue] : it->second.waiting) {
      std::erase_if(queue, [&](Waiting& waiting) {
        if (document && waiting.document != document) return false;
        dropped.push_back(std::move(waiting.reply));
        return true;
      });
    }
    // waiting[who] can insert empty queues here; the next line removes them.
    std::erase_if(it->second.rotation, [&](const std::string& who) { return it->second.waiting[who].empty(); });
    std::erase_if(it->second.waiting, [](const auto& entry) { return entry.second.empty(); });
    // The entry stays while a dialog is open, so that closed() can still find it.
    if (!it->second.open && it->second.waiting.empty()) windows_.erase(it);
    for (auto& reply : dropped) reply(Error{"the page that asked for the save dialog went away"});
  }

 private:
  // One queued request, with the reply it owes and the document that asked, which is nullopt when
  // that is unknown.
  struct Waiting {
    std::optional<shell::DocumentId> document;
    SaveDialogRequest request;
    shell::PageReply reply;
  };
  struct Window {
    bool open = false;
    std::optional<shell::DocumentId> shown_for;  // the page whose dialog is open, if a page's
    std::deque<std::string> rotation;  // origins with requests waiting, the one served next first
    std::map<std::string, std::deque<Waiting>> waiting;
  };

  // Takes the first origin in rotation and serves that origin's oldest request. If more of its
  // requests wait, it goes to the back of rotation. Example: A asks a1 (shown), then a2, then B
  // asks b1, so rotation is [A, B]. When a1 closes, a2 is shown and A leaves rotation: [B]. If A
  // then asks a3, rotation becomes [B, A], so b1 is served before a3.
  void show_next(const std::string& window) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    Window& w = it->second;
    if (w.open) return;
    if (w.rotation.empty()) {
      // Nothing waits and nothing is open, so the window's entry is dropped.
      windows_.erase(it);
      return;
    }
    const std::string who = std::move(w.rotation.front());
    w.rotation.pop_front();
    auto& queue = w.waiting[who];
    Waiting next = std::move(queue.front());
    queue.pop_front();
    if (queue.empty()) {
      w.waiting.erase(who);
    } else {
      w.rotation.push_back(who);
    }
    // Marked open before show_save, so a request that arrives before the answer only queues.
    w.open = true;
    w.shown_for = next.document;
    // The answer comes from a toolkit callback; the reply and the next turn are carried out from
    // the shell's queue.
    std::weak_ptr<SaveDialogTurns> weak_turns = weak_from_this();
    // The callback holds only weak references. If the application has ended, nothing is replied.
    // If the turns object is gone, the reply is still sent but no further dialog is shown.
    dialogs_->show_save(std::move(next.request), [weak_turns, core = core_, window, reply = std::move(next.reply)](
                                                     Result<std::optional<std::string>> chosen) {
      auto shell = core.lock();
      if (!shell) return;
      // A chosen path becomes a JSON string, a cancelled dialog becomes null, and a failure passes
      // on its error.
      Result<nlohmann::json> answer = chosen ? (*chosen ? nlohmann::json(**chosen) : nlohmann::json(nullptr))
                                             : Result<nlohmann::json>(chosen.error());
      // The reply and the next turn both run on the shell's queue, with the reply first, so the
      // page hears its answer before the window's next dialog opens.
      shell->backend().post([weak_turns, window, reply, answer] {
        reply(answer);
        if (auto turns = weak_turns.lock()) turns->closed(window);
      });
    });
  }

  // Called only from the posted answer, which clears open so that show_next can serve the next
  // request or drop the window.
  void closed(const std::string& window) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    it->second.open = false;
    show_next(window);
  }

  std::shared_ptr<NativeDialogs> dialogs_;
  std::weak_ptr<shell::ApplicationCore> core_;
  std::map<std::string, Window> windows_;  // main thread, as are the dialogs' answers
};

// Handles only the "save" command. Each request is validated by save_request and then queued in
// SaveDialogTurns, and document_gone is forwarded to the queue.
class DialogPlugin final : public shell::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<NativeDialogs> dialogs) : dialogs_(std::move(dialogs)) {}

  std::string_view name() const override { return "dialog"; }

  Result<void> initialize(shell::ApplicationHandle& app, const nlohmann::json*) override {
    // Without injected dialogs, the plugin uses those from make_native_dialogs.
    if (!dialogs_) dialogs_ = make_native_dialogs();
    turns_ = std::make_shared<SaveDialogTurns>(dialogs_, app.core());
    return success();
  }

  // Supplies the script from page_scripts::dialogs to pages.
  std::string page_script() const override { return std::string(page_scripts::dialogs); }

  bool handle_command(shell::ApplicationHandle&, std::string_view command, shell::CommandContext context,
                      shell::PageReply reply) override {
    if (command != "save") return false;
    auto request = save_request(context);
    // An invalid request is answered at once and never queued.
    if (!request) {
      reply(request.error());
      return true;
    }
    turns_->request(std::move(request).value(), context.origin, context.document, std::move(reply));
    return true;
  }

  void document_gone(const std::string& window_label, std::optional<shell::DocumentId> document) override {
    // turns_ is null until initialize has run, so this does nothing before then.
    if (turns_) turns_->document_gone(window_label, document);
  }

 private:
  std::shared_ptr<NativeDialogs> dialogs_;
  std::shared_ptr<SaveDialogTurns> turns_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<NativeDialogs> dialogs) {
  return std::make_unique<DialogPlugin>(std::move(dialogs));
}

// The null dialogs make initialize fall back to make_native_dialogs.
std::unique_ptr<shell::Plugin> make_dialog_plugin() { return make_dialog_plugin(nullptr); }

}  // namespace platform::plugins
