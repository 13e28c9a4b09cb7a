// The windowing layer beneath the shell. One implementation per backend, chosen by the build:
// the executable links exactly one library that defines make_backend().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/shell/configuration.h"
#include "platform/shell/menu.h"
#include "platform/shell/permissions.h"

namespace platform::shell {

// One document of a page (a frame's load of one URL) as the backend tells it apart; never reused.
// What a page holds in the shell (listeners, open files) belongs to its document and ends with it.
using DocumentId = std::uint64_t;

// A call from page script, as the backend saw it: the calling frame's origin and document are the
// backend's to establish, never the page's claim.
struct PageCall {
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
  std::string key;
  nlohmann::json args;
  std::optional<DocumentId> document;  // nothing when the backend cannot tell which document called
  bool top_document = false;           // the document is the window's top page
};
using PageReply = std::function<void(Result<nlohmann::json>)>;

// The reply to a call whose work threw (out of memory, a library's exception): the page is told,
// and the program goes on.
inline Error call_failure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error{"the call failed: out of memory"};
  } catch (const std::exception& e) {
    return Error{std::string("the call failed: ") + e.what()};
  } catch (...) {
    return Error{"the call failed: an unexpected error"};
  }
}

// An event for the listeners of one document. The payload's JSON text is written once per emit and
// shared by every document it goes to.
struct EventDelivery {
  std::string event;
  std::vector<std::uint64_t> ids;  // the document's listeners of this event
  std::shared_ptr<const std::string> payload;  // JSON text
};

// What a window tells the shell. All callbacks run on the main thread.
struct WindowCallbacks {
  // Whether a call with this key from this caller may go ahead at all; asked before its arguments
  // are read, so that a refused call costs nothing. Unset: every call goes ahead.
  std::function<Result<void>(const std::string& key, const CallerOrigin& origin)> admit_page_call;
  std::function<void(PageCall, PageReply)> on_page_call;
  // The document went away (navigation, reload, its frame removed). Not called for the documents
  // of a window that is destroyed: on_destroyed covers them.
  std::function<void(DocumentId)> on_document_gone;
  std::function<void(const std::string& id)> on_menu_entry;
  std::function<void(PredefinedKind)> on_predefined_entry;
  std::function<void()> on_destroyed;
};

// What a backend needs to create a window beyond its settings.
struct WindowContext {
  std::string app_identifier;             // names the per-user data directories
  std::shared_ptr<const EmbeddedPages> pages;  // served on the shell's own local origin
  Image default_icon;
  std::string init_script;                // every facility's page script, in plug-in order
  WindowCallbacks callbacks;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Brought to the front only when visible, not minimized and not already in front.
  virtual Result<void> focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void hide() = 0;
  // Shows a hidden window again; a minimized one stays minimized.
  virtual void show() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  // As if the close button had been used.
  virtual void close() = 0;
  // The menu bar; nullptr removes it. The menu lives as long as the application keeps it.
  virtual void set_menu(const Menu* menu) = 0;
  // Simulated key combination to whatever has the keyboard focus (the edit entries).
  virtual void send_key_combination(const Accelerator& combination) = 0;
  // Runs script in the window's top page.
  virtual void evaluate_script(const std::string& script) = 0;
  // Hands an event to that document's page only; nothing when the document is gone.
  virtual void deliver_event(DocumentId document, const EventDelivery& delivery) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the event loop on the calling thread; on_ready is called once when it has started.
  // Returns the status given to quit(). A FatalError raised inside a callback is carried out
  // of the loop after the current message and rethrown from here.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int status) = 0;
  // Queues a task for the event-loop thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual Result<std::unique_ptr<Window>> create_window(const WindowSettings& settings, WindowContext context) = 0;
};

std::unique_ptr<Backend> make_backend();

}  // namespace platform::shell
