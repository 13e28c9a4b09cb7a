// The page's abilities through the whole shell: the headless backend, the configuration's grant
// for test origins, and stand-ins for the desktop hand-off and the dialogs.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/permissions.h"
#include "platform/backends/headless/headless_backend.h"
#include "platform/plugins/abilities.h"
#include "platform/plugins/plugins.h"
#include "platform/shell/application.h"
#include "platform/shell/page_limits.h"

namespace abilities_test {

using namespace platform;
using namespace platform::shell;
using namespace platform::plugins;

inline constexpr std::string_view kServiceOrigin = "https://service.test";
inline constexpr std::string_view kSecondOrigin = "https://second.test";

inline Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) throw std::runtime_error("bad test URL " + std::string(text));
  return std::move(parsed).value();
}

inline CallerOrigin local() { return CallerOrigin::local(); }
inline CallerOrigin service() { return CallerOrigin::remote(url("https://service.test/new?x=1#top")); }
inline CallerOrigin second() { return CallerOrigin::remote(url("https://second.test/some/page")); }
inline CallerOrigin third() { return CallerOrigin::remote(url("https://third.test/")); }
inline CallerOrigin plain_http_service() { return CallerOrigin::remote(url("http://service.test/new")); }

class RecordingHandoff final : public SystemHandoff {
 public:
  Result<void> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (open_error) return Error{*open_error};
    return success();
  }
  Result<void> show_items(const std::vector<std::string>& file_uris) override {
    shown.push_back(file_uris);
    if (show_error) return Error{*show_error};
    return success();
  }
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> shown;
  std::optional<std::string> open_error;
  std::optional<std::string> show_error;
};

// Keeps each request; the test answers it when it likes.
class ScriptedDialogs final : public NativeDialogs {
 public:
  void show_save(SaveDialogRequest request, SaveDialogAnswer answer) override {
    requests.push_back(std::move(request));
    answers.push_back(std::move(answer));
  }
  void close_save(const std::string& window_label) override { closed.push_back(window_label); }
  std::vector<SaveDialogRequest> requests;
  std::vector<SaveDialogAnswer> answers;
  std::vector<std::string> closed;  // the windows whose dialog the facility closed
};

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "abilities-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// An environment from a table, for base directories that do not depend on the machine.
inline DirectoryEnvironment environment(std::map<std::string, std::string> variables,
                                        std::string app_identifier = "nl.casewarden.app") {
  DirectoryEnvironment env;
  env.getenv = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  env.app_identifier = std::move(app_identifier);
  env.executable_path = "/opt/casewarden/bin/casewarden";
  return env;
}

inline PermissionGrant configured_grant() {
  return assemble_permission_grant(casewarden::build_permission_catalogue(),
                                   casewarden::build_grant_tables(kServiceOrigin, kSecondOrigin));
}

struct Reply {
  bool answered = false;
  std::optional<nlohmann::json> ok;
  std::optional<std::string> error;
};

// Runs the application with the abilities' facilities; body runs as the set-up step, on the main
// thread, and the loop ends when the tasks it posted have run.
class Shell {
 public:
  std::shared_ptr<RecordingHandoff> handoff = std::make_shared<RecordingHandoff>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::optional<DirectoryEnvironment> directories;
  std::vector<std::string> extra_windows;
  std::optional<PermissionGrant> grant;  // the configuration's grant when not set
  headless::HeadlessBackend* backend = nullptr;

  using Body = std::function<void(ApplicationHandle&, Shell&)>;

  void run(Body body) {
    Builder builder = create_shell_builder();
    builder.register_plugin(make_deep_link_plugin());
    builder.register_plugin(make_opener_plugin(OpenerOptions{.open_links_script = true}, handoff));
    builder.register_plugin(make_dialog_plugin(dialogs));
    builder.register_plugin(make_file_system_plugin(directories));
    builder.set_setup_callback([this, body](ApplicationHandle& app) {
      main_thread_ = std::this_thread::get_id();
      app_.emplace(app);
      body(app, *this);
      if (!held_) finish();
      return success();
    });

    BuiltInConfiguration config;
    config.configuration.app_identifier = "nl.casewarden.app";
    for (std::string label : [&] {
           std::vector<std::string> labels{"main"};
           labels.insert(labels.end(), extra_windows.begin(), extra_windows.end());
           return labels;
         }()) {
      WindowSettings window;
      window.label = label;
      config.configuration.window_list.push_back(window);
    }
    config.configuration.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"casewarden"}}}}};
    config.permission_grant = grant ? std::move(*grant) : configured_grant();

    auto owned = std::make_unique<headless::HeadlessBackend>();
    backend = owned.get();
    auto status = run_application_loop(std::move(builder), std::move(config), std::move(owned));
    app_.reset();
    ASSERT_TRUE(status.ok()) << status.error().display();
  }

  // Queues a task behind everything already queued.
  void later(std::function<void()> task) { backend->post(std::move(task)); }

  // The loop goes on after the body until finish() is called (by a task the body queued).
  void hold() { held_ = true; }
  // Ends the loop once the tasks queued now, and those they queue in turn, have run, and every
  // call made has been answered (some are answered by workers).
  void finish() {
    later([this] {
      later([this] {
        later([this, app = *app_] {
          settle();
          app.exit(0);
        });
      });
    });
  }

  headless::HeadlessWindow& window(const std::string& label = "main") { return *backend->window(label); }

  // A page call from the window's current document; the reply lands in the returned record (at
  // once, or when its answer comes).
  std::shared_ptr<Reply> call(const CallerOrigin& origin, const std::string& key, nlohmann::json args,
                              const std::string& label = "main") {
    return call_from(std::nullopt, origin, key, std::move(args), label);
  }

  // The same from a given document.
  std::shared_ptr<Reply> call_from(std::optional<DocumentId> document, const CallerOrigin& origin,
                                   const std::string& key, nlohmann::json args, const std::string& label = "main") {
    auto reply = std::make_shared<Reply>();
    PageCall page_call;
    page_call.document = document;
    page_call.origin = origin;
    page_call.key = key;
    page_call.args = std::move(args);
    auto record = [reply](const Result<nlohmann::json>& result) {
      EXPECT_FALSE(reply->answered) << "a call was answered twice";
      reply->answered = true;
      if (result) {
        reply->ok = *result;
      } else {
        reply->error = result.error().display();
      }
    };
    // A reply from a worker is taken on the main thread, as the tests read it there.
    window(label).page_call(std::move(page_call), [this, record](Result<nlohmann::json> result) {
      if (std::this_thread::get_id() == main_thread_) return record(result);
      backend->post([record, result = std::move(result)] { record(result); });
    });
    made_.push_back(reply);
    return reply;
  }

  // Runs the loop until the call has been answered; false when it was not in time.
  bool wait(const std::shared_ptr<Reply>& reply) {
    return backend->run_until([&] { return reply->answered; }, std::chrono::seconds(30));
  }
  // Runs the loop until every call made so far has been answered; false when answers stopped
  // coming first (a dialog nobody answers, say).
  bool settle() {
    auto answered = [&] { return std::count_if(made_.begin(), made_.end(), [](const auto& r) { return r->answered; }); };
    for (auto before = answered();; ) {
      if (backend->run_until([&] { return answered() == static_cast<std::ptrdiff_t>(made_.size()); },
                             std::chrono::milliseconds(300))) {
        return true;
      }
      const auto now = answered();
      if (now == before) return false;
      before = now;
    }
  }

 private:
  std::thread::id main_thread_;
  std::vector<std::shared_ptr<Reply>> made_;
  std::optional<ApplicationHandle> app_;
  bool held_ = false;
};

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string describe(const Reply& reply) {
  if (!reply.answered) return "(no reply)";
  return reply.ok ? "ok " + reply.ok->dump() : "error " + *reply.error;
}

}  // namespace abilities_test
