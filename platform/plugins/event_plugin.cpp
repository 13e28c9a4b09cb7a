// The event commands every page has: listen, unlisten, emit, emit_to.
#include "platform/shell/application_core.h"

namespace platform::shell {

namespace {

constexpr std::string_view kUnknownPage = "the calling page is not known to the application";

Result<std::string> string_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
    return Error{std::string("invalid args `") + name + "`: expected a string"};
  }
  return args[name].get<std::string>();
}

// Event names are plain words with "-", "/", ":" and "_" ("deep-link://new-url").
Result<std::string> event_arg(const nlohmann::json& args) {
  // Measured before it is copied: the window's thread does not copy a long name to refuse it.
  if (args.is_object() && args.contains("event") && args["event"].is_string() &&
      args["event"].get_ref<const std::string&>().size() > kMaxEventNameBytes) {
    return Error{"invalid args `event`: longer than " + std::to_string(kMaxEventNameBytes) + " bytes"};
  }
  auto event = string_arg(args, "event");
  if (!event) return event;
  bool plain = !event->empty();
  for (unsigned char c : *event) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_');
  }
  if (!plain) return Error{"invalid args `event`: only alphanumeric, '-', '/', ':' and '_' are allowed"};
  return event;
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle_command(ApplicationHandle& app, std::string_view command, CommandContext context,
                      PageReply reply) override {
    auto& core = *app.core();
    const nlohmann::json& args = context.args;
    if (command == "listen") {
      auto event = event_arg(args);
      if (!event) return reply(event.error()), true;
      // A listener lives in the document that asked; without one there is nowhere to deliver.
      if (!context.document) return reply(Error{std::string(kUnknownPage)}), true;
      const Where where{context.window_label, *context.document};
      ++listening_[where].under_way;
      after_earlier_calls(app, context, reply,
                          [this, reply, where, top = context.top_document, origin = context.origin,
                           event = *event](ApplicationCore& alive) {
                            // The page may have gone meanwhile: its listener would outlive it.
                            auto it = listening_.find(where);
                            const bool gone = it == listening_.end() || it->second.gone;
                            if (it != listening_.end() && --it->second.under_way == 0) listening_.erase(it);
                            if (gone) return reply(Error{"the calling page is gone"});
                            auto id = alive.add_listener(where.first, where.second, top, origin, event);
                            if (!id) return reply(id.error());
                            reply(nlohmann::json(*id));
                          });
    } else if (command == "unlisten") {
      auto event = event_arg(args);
      if (!event) return reply(event.error()), true;
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        return reply(Error{"invalid args `eventId`: expected an unsigned integer"}), true;
      }
      if (!context.document) return reply(nlohmann::json(nullptr)), true;
      after_earlier_calls(app, context, reply,
                          [reply, window = context.window_label, document = *context.document, event = *event,
                           id = args["eventId"].get<std::uint64_t>()](ApplicationCore& alive) {
                            alive.remove_listener(window, document, event, id);
                            reply(nlohmann::json(nullptr));
                          });
    } else if (command == "emit" || command == "emit_to") {
      auto event = event_arg(args);
      if (!event) return reply(event.error()), true;
      std::optional<std::string> target;
      if (command == "emit_to") {
        auto t = string_arg(args, "target");
        if (!t) return reply(t.error()), true;
        target = *t;
      }
      // Taken, not copied: a payload may be tens of MiB. Written out by a worker, after what the
      // page asked before it, then handed to the listeners here.
      nlohmann::json payload;
      if (context.args.is_object() && context.args.contains("payload")) payload = std::move(context.args["payload"]);
      // What the job posts may run after the application ended: it holds only a weak reference.
      std::weak_ptr<ApplicationCore> weak = app.core();
      core.run_page_work(
          context,
          [&core, weak, reply, origin = context.origin, target, event = *event, payload = std::move(payload)]() mutable {
            auto text =
                std::make_shared<std::string>(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            nlohmann::json().swap(payload);
            core.backend().post([weak, reply, origin, target, event, text] {
              auto alive = weak.lock();
              if (!alive) return;
              auto sent = alive->emit_from_page(origin, target, event, std::move(*text));
              reply(sent ? Result<nlohmann::json>(nlohmann::json(nullptr)) : Result<nlohmann::json>(sent.error()));
            });
          },
          reply);
    } else {
      return false;
    }
    return true;
  }

  void document_gone(const std::string& window_label, std::optional<DocumentId> document) override {
    for (auto& [where, listening] : listening_) {
      if (where.first == window_label && (!document || where.second == *document)) listening.gone = true;
    }
  }

 private:
  using Where = std::pair<std::string, DocumentId>;
  // Listens under way for a document, and whether it went meanwhile. Main thread.
  struct Listening {
    std::size_t under_way = 0;
    bool gone = false;
  };
  std::map<Where, Listening> listening_;

  // Runs `then` on the main thread once the page's earlier calls have gone their way (an emit is
  // written out on a worker first): a page that emits and then stops listening hears its event.
  static void after_earlier_calls(ApplicationHandle& app, const CommandContext& context, const PageReply& reply,
                                  std::function<void(ApplicationCore&)> then) {
    auto& core = *app.core();
    std::weak_ptr<ApplicationCore> weak = app.core();
    core.run_page_work(
        context,
        [&core, weak, then = std::move(then)] {
          core.backend().post([weak, then] {
            if (auto alive = weak.lock()) then(*alive);
          });
        },
        reply);
  }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<EventPlugin>());
  return plugins;
}

}  // namespace platform::shell
