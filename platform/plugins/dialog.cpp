// The native-dialog facility: the save dialog, and the page script that routes alert and confirm
// to the facility.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "platform/plugins/abilities.h"
#include "platform/plugins/command_args.h"
#include "platform/plugins/page_scripts.h"
#include "platform/shell/application_core.h"

namespace platform::plugins {

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool usable_text(const std::string& text) { return text.find('\0') == std::string::npos; }

Result<SaveDialogRequest> save_request(const shell::CommandContext& context) {
  SaveDialogRequest request;
  request.window_label = context.window_label;
  if (!context.args.is_null() && !context.args.is_object()) return invalid("args", "expected an object");
  const auto* options = find(context.args, "options");
  if (!options) return request;
  if (!options->is_object()) return invalid("options", "expected an object");

  if (const auto* title = find(*options, "title")) {
    if (!title->is_string() || !usable_text(title->get<std::string>())) return invalid("options.title", "expected a string");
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
    if (text.front() != '/') {
      // A bare name is the proposed file name; a relative path names no folder we could show.
      std::filesystem::path relative(text);
      if (relative.has_filename() && relative.filename() != "." && relative.filename() != "..") {
        request.file_name = relative.filename().string();
      }
    } else {
      auto normal = normalize_page_path(*path, "options.defaultPath");
      if (!normal) return normal.error();
      if (is_directory(*normal)) {
        request.folder = *normal;
      } else {
        std::filesystem::path file(*normal);
        std::string parent = file.parent_path().string();
        if (is_directory(parent)) request.folder = parent;
        if (file.has_filename()) request.file_name = file.filename().string();
      }
    }
  }
  if (const auto* filters = find(*options, "filters")) {
    if (!filters->is_array()) return invalid("options.filters", "expected an array");
    for (const auto& f : *filters) {
      const auto* name = find(f, "name");
      const auto* extensions = find(f, "extensions");
      if (!name || !name->is_string() || !extensions || !extensions->is_array()) {
        return invalid("options.filters", "expected objects with a name and extensions");
      }
      DialogFilter filter{name->get<std::string>(), {}};
      for (const auto& e : *extensions) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty() || !usable_text(e.get<std::string>()) ||
            e.get_ref<const std::string&>().find('/') != std::string::npos) {
          return invalid("options.filters", "expected extensions as non-empty names");
        }
        std::string extension = e.get<std::string>();
        if (extension.front() == '.') extension.erase(0, 1);
        filter.extensions.push_back(std::move(extension));
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

class DialogPlugin final : public shell::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<NativeDialogs> dialogs) : dialogs_(std::move(dialogs)) {}

  std::string_view name() const override { return "dialog"; }

  Result<void> initialize(shell::ApplicationHandle&, const nlohmann::json*) override {
    if (!dialogs_) dialogs_ = make_native_dialogs();
    return success();
  }

  std::string page_script() const override { return std::string(page_scripts::dialogs); }

  bool handle_command(shell::ApplicationHandle& app, std::string_view command, shell::CommandContext context,
                      shell::PageReply reply) override {
    if (command != "save") return false;
    auto request = save_request(context);
    if (!request) {
      reply(request.error());
      return true;
    }
    // One at a time per window, as the dialog is modal: a page cannot stack up dialogs.
    const std::string window = context.window_label;
    if (!open_in_->insert(window).second) {
      reply(Error{"busy: a save dialog is already open in this window"});
      return true;
    }
    // The answer comes from a toolkit callback; the reply is carried out from the shell's queue.
    std::weak_ptr<shell::ApplicationCore> weak = app.core();
    dialogs_->show_save(std::move(request).value(), [weak, reply, window, open = open_in_](
                                                        Result<std::optional<std::string>> chosen) {
      open->erase(window);
      auto core = weak.lock();
      if (!core) return;
      Result<nlohmann::json> answer = chosen ? (*chosen ? nlohmann::json(**chosen) : nlohmann::json(nullptr))
                                             : Result<nlohmann::json>(chosen.error());
      core->backend().post([reply, answer] { reply(answer); });
    });
    return true;
  }

 private:
  std::shared_ptr<NativeDialogs> dialogs_;
  // Windows with a save dialog open; main thread, as are the dialogs' answers.
  std::shared_ptr<std::set<std::string>> open_in_ = std::make_shared<std::set<std::string>>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<NativeDialogs> dialogs) {
  return std::make_unique<DialogPlugin>(std::move(dialogs));
}

std::unique_ptr<shell::Plugin> make_dialog_plugin() { return make_dialog_plugin(nullptr); }

}  // namespace platform::plugins
