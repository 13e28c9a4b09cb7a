// The GTK 3 + WebKitGTK backend: the event loop, windows with a menu bar and a web view, the
// shell's own local origin and the transport of page calls.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/fair_executor.h"
#include "platform/shell/backend.h"
#include "platform/shell/page_limits.h"

namespace platform::shell::gtk {

// The shell's own origin serves the embedded pages on kPageHost of kLocalScheme, a scheme that only
// the shell's own pages may load. Page calls go to kCallScheme, which every page may reach, so
// that every call is cross-origin and carries the engine-set Origin header (a same-origin POST to
// a custom scheme carries none): single calls to kCallHost, and each document's own event channel
// to kChannelHost.
inline constexpr std::string_view kLocalScheme = "casewarden-local";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kCallScheme = "casewarden-ipc";
inline constexpr std::string_view kCallHost = "call";
inline constexpr std::string_view kChannelHost = "channel";
// "casewarden-local://localhost": what the engine sends as Origin for the embedded pages.
std::string local_origin();
// The URL the window loads for a path of the embedded pages.
std::string local_page_url(std::string_view path);
// Who called, from the Origin header: the local origin is local; an http(s) origin is remote with
// that origin as its URL; anything else ("null" of sandboxed frames, other schemes) is remote
// without a URL, which no grant entry admits.
CallerOrigin classify_caller(std::string_view origin_header);
// The key of a call from the path of its request ("/" + the percent-encoded key).
Result<std::string> call_key_from_path(std::string_view path);
// The arguments of a call from its body: one JSON value, nested at most kMaxCallDepth levels and
// holding at most kMaxCallValues values.
Result<nlohmann::json> call_args_from_body(std::string_view body);
// The document token a call names in its query ("document=<token>"), if any.
std::optional<std::string> document_token_from_query(std::string_view query);
// Whether a navigation to this URI would enter one of the shell's own schemes.
bool is_shell_scheme_uri(std::string_view uri);
// Content type of an embedded page by its file extension.
std::string_view content_type_for(std::string_view path);

// "&" access-key marks to GTK mnemonics: "&x" -> "_x", "&&" -> "&", "_" -> "__".
std::string to_mnemonic(std::string_view text);

// State shared by the backend, its windows and the page calls in flight. The loop runs on the
// thread that made the backend.
class LoopState : public std::enable_shared_from_this<LoopState> {
 public:
  LoopState();
  ~LoopState();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // True once a callback failed or the loop ended: nothing more goes to the shell.
  bool stopped() const { return stopped_; }

  // Every entry from GLib into the shell goes through here: skipped once stopped; an exception
  // is kept, stops further dispatch to the shell and ends the loop.
  template <class F>
  void guard(F&& f) noexcept {
    if (stopped_) return;
    try {
      f();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr error) noexcept;
  std::exception_ptr take_error() { return std::exchange(error_, nullptr); }

  // Queues a task for the loop thread; any thread. Tasks run one per dispatch, in order.
  void post(std::function<void()> task);
  // Drops every queued task (main thread).
  void clear_tasks();

  // Thread-safe. A quit before the loop runs makes run() return at once.
  void quit(int status);
  std::optional<int> quit_status();
  int run();  // main thread

 private:
  static gboolean dispatch_one(gpointer self);
  static void release(gpointer self);

  std::thread::id main_thread_;
  std::atomic<bool> stopped_{false};
  std::exception_ptr error_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;  // the idle source that drains tasks_, while one is scheduled
  std::optional<int> quit_status_;
  GMainLoop* loop_ = nullptr;
};

struct WindowEntry;

// The windows' web views, for the local scheme's handler. Main thread only.
class ViewRegistry {
 public:
  void add(WebKitWebView* view, WindowEntry* entry) { views_[view] = entry; }
  void remove(WebKitWebView* view) { views_.erase(view); }
  WindowEntry* find(WebKitWebView* view) const {
    auto it = views_.find(view);
    return it == views_.end() ? nullptr : it->second;
  }

 private:
  std::map<WebKitWebView*, WindowEntry*> views_;
};

// The outcomes of a document's numbered calls ("call=<n>"), kept until its page says it has them
// ("ack="): a page whose request was cancelled (window.stop(), a navigation that never commits)
// cannot tell whether its call arrived, and asks for the outcome instead of guessing. A number
// asked for before its call came is taken as never received: should the call come after all, it
// is refused unread. Main thread.
class CallLedger {
 public:
  CallLedger() = default;
  ~CallLedger();  // answers those still waiting for an outcome
  CallLedger(const CallLedger&) = delete;
  CallLedger& operator=(const CallLedger&) = delete;

  // Call n arrived: an error (not carried out) when its number was taken, or the page keeps too
  // many outcomes it has not acknowledged.
  Result<void> arrive(std::uint64_t n);
  // Call n was answered with this reply text; those waiting for it get it too.
  void answered(std::uint64_t n, const std::string& body);
  // The page asks for call n's outcome: the reply text at once, once it is answered, or
  // {"unreceived": true} when the call has not come (and now will not be carried out).
  void ask(std::uint64_t n, WebKitURISchemeRequest* request, const std::string& origin);
  // The page has call n's outcome.
  void acknowledge(std::uint64_t n);

  std::size_t kept() const { return calls_.size(); }
  // The seq of the last event line queued for the document, told with each reply: a page that
  // stops a listener still hears the events sent before.
  std::uint64_t last_seq = 0;

 private:
  struct Record {
    std::optional<std::string> reply;
    std::vector<std::pair<WebKitURISchemeRequest*, std::string>> askers;  // held, with their Origin
  };
  std::map<std::uint64_t, Record> calls_;
  std::size_t bytes_ = 0;  // of the replies kept
};

// One document of a page that asked for a channel, from then until it is gone. What the page
// holds in the shell (listeners, open files) is the document's, not its channel's: a channel can
// end while the document lives on (a navigation that never commits, window.stop(), the
// back/forward cache), and the page then resumes the document over a new one.
//
// The channel is the never-ending reply to the page's channel request, fed through a socket pair:
// a first line {"document": token, "resumed": bool}, then one line {seq, event, ids, payload} per
// event, and an empty line now and then while there is nothing to send, by which the page knows its
// channel still flows. The engine ends the reply when the page's request is cancelled; the hang-up
// tells us.
// Events for a document without a channel are held for it, and those written are kept to be sent
// again until the page says it read them ("seen=", with its calls or when it resumes).
class PageDocument {
 public:
  PageDocument(DocumentId id, std::string token, std::string origin, bool top);
  ~PageDocument();  // closes the channel, if any, without reporting
  PageDocument(const PageDocument&) = delete;
  PageDocument& operator=(const PageDocument&) = delete;

  DocumentId id() const { return id_; }
  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }  // the Origin of the request that made it
  bool top() const { return top_; }                      // the window's top page
  bool attached() const { return fd_ >= 0; }

  // Takes fd, our end of a new channel, in place of any other: the first line, then what the page
  // has not seen (lines after `seen`), then new events as they come. on_hang_up runs once, on the
  // main thread, when the page ended this channel (and may destroy this object).
  void attach(int fd, std::string first_line, std::uint64_t seen, std::function<void()> on_hang_up);
  // Queued, written as fast as the engine takes it.
  void send(const EventDelivery& delivery);

  // The page read every event line up to seq: they need not be kept to be sent again.
  void acknowledge(std::uint64_t seq);

  // What is held: lines not yet written, and their bytes.
  std::size_t held_lines() const { return lines_.size() - next_; }
  std::size_t held_bytes() const { return held_bytes_; }

  guint grace = 0;  // the timer that ends a document left without a channel
  // Its calls' outcomes; calls under way hold it weakly, as the document may go first.
  const std::shared_ptr<CallLedger> calls = std::make_shared<CallLedger>();

 private:
  struct Line {
    std::uint64_t seq;
    std::vector<std::shared_ptr<const std::string>> pieces;  // the payload's may be shared
    std::size_t bytes;
    bool deep_link;
  };
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_keepalive(gpointer self);
  void detach();
  void flush();
  void watch(bool writable);
  void trim();
  void bound_held();

  DocumentId id_;
  std::string token_;
  std::string origin_;
  bool top_;
  int fd_ = -1;
  guint watch_ = 0;
  guint keepalive_ = 0;
  bool watching_writable_ = false;
  std::function<void()> on_hang_up_;
  std::string first_line_;      // what is left of it to write
  std::deque<Line> lines_;      // written ones first (kept to be sent again), then the rest
  std::size_t next_ = 0;        // index of the first line not written in whole
  std::size_t piece_ = 0;       // of lines_[next_]: the piece being written
  std::size_t written_ = 0;     // of that piece
  std::size_t held_bytes_ = 0;  // of lines_[next_..]
  std::size_t sent_bytes_ = 0;  // of lines_[..next_)
  std::uint64_t next_seq_ = 1;
};

// The arguments of permitted calls under way, per calling origin: from their first byte read until
// their reply. Bounds what one origin's calls hold at once, so that a page cannot take the memory
// of the program, and keeps room for small calls beside large ones. Any thread.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // One call's share; given back when the last reference goes.
  class Ticket {
   public:
    Ticket(std::shared_ptr<BodyBudget> budget, std::string origin) : budget_(std::move(budget)), origin_(std::move(origin)) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The call has `total` bytes of arguments read; a "busy: …" error when its origin may not
    // hold that much more.
    Result<void> grow(std::size_t total);
    bool large() const { return large_; }
    const std::string& origin() const { return origin_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::string origin_;
    std::size_t bytes_ = 0;
    bool large_ = false;
  };

  std::shared_ptr<Ticket> ticket(std::string origin);

 private:
  struct Load {
    std::size_t small_bytes = 0;
    std::size_t large = 0;
  };
  Result<void> take(const std::string& origin, std::size_t total, std::size_t& bytes, bool& large);
  void give_back(const std::string& origin, std::size_t bytes, bool large);

  std::mutex mutex_;
  std::map<std::string, Load> loads_;
};

// What the scheme handler needs of a window.
struct WindowEntry {
  std::string label;
  WebKitWebView* view = nullptr;
  std::shared_ptr<const EmbeddedPages> pages;
  WindowCallbacks* callbacks = nullptr;
  // The live documents of the window's pages that asked for a channel, by token.
  std::map<std::string, std::unique_ptr<PageDocument>> documents;

  PageDocument* document(DocumentId id) const;
  // Keeps a new document, counted with the others of its pool (its origin's, or the top page's).
  // A full pool first lets its oldest document without a channel go (main thread).
  PageDocument* add(std::unique_ptr<PageDocument> document, const std::string& pool);
  // The documents of a pool, oldest first; at most kMaxDocumentsPerOrigin.
  std::vector<PageDocument*> pool(const std::string& name) const;
  // The document is gone: what its page held ends (main thread).
  void release(const std::string& token);
  // Every document of the window's pages is gone: the engine's process that held them ended.
  void release_all();
  // The window is gone: its documents end without a word (the shell hears of the window).
  void clear();

 private:
  std::unordered_map<DocumentId, PageDocument*> by_id_;
  std::map<std::string, std::set<DocumentId>> pools_;
  std::unordered_map<DocumentId, std::string> pool_of_;
};

// Registers the shell's schemes on the context: the local scheme for the embedded pages (only
// local pages may load it) and the call scheme (secure and CORS-enabled, for every page).
void register_local_scheme(WebKitWebContext* context, std::shared_ptr<LoopState> loop,
                           std::shared_ptr<ViewRegistry> views);

// Takes over the downloads of the context's pages (downloads.cpp), after removing the staging
// folders that ended runs left in the download folder.
struct DownloadsUnderWay;
std::shared_ptr<DownloadsUnderWay> watch_downloads(WebKitWebContext* context, std::shared_ptr<LoopState> loop,
                                                   std::shared_ptr<ViewRegistry> views);
// The program is ending: cancels the downloads under way and removes what they wrote.
void end_downloads(DownloadsUnderWay& under_way);

namespace scripts {
// bridge.js, embedded at build time: a function of the call and channel endpoints.
extern const std::string_view bridge;
}  // namespace scripts
// The page script that defines window.__CASEWARDEN__, bound to this shell's endpoint.
std::string bridge_script();

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  int run(std::function<void()> on_ready) override;
  void quit(int status) override;
  void post(std::function<void()> task) override;
  Result<std::unique_ptr<Window>> create_window(const WindowSettings& settings, WindowContext context) override;

  const std::shared_ptr<LoopState>& loop() const { return loop_; }

 private:
  WebKitWebContext* web_context(const std::string& app_identifier);

  bool display_ok_ = false;
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<ViewRegistry> views_;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<DownloadsUnderWay> downloads_;
};

// Builds the window; the backend's shared parts are passed in.
Result<std::unique_ptr<Window>> make_window(const WindowSettings& settings, WindowContext context,
                                            WebKitWebContext* web_context, std::shared_ptr<LoopState> loop,
                                            std::shared_ptr<ViewRegistry> views);

// The menu bar of a menu: custom entries report their id, predefined entries their kind; shortcuts
// go into the accelerator group. Entry texts and enabled flags follow the entries' changes.
struct MenuActions {
  std::function<void(const std::string& id)> entry;
  std::function<void(PredefinedKind kind)> predefined;
};
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, std::shared_ptr<LoopState> loop,
                          std::shared_ptr<MenuActions> actions);
// The key and modifiers of an accelerator; false for a key GDK does not know.
bool accelerator_key(const Accelerator& accelerator, guint* keyval, GdkModifierType* modifiers);

}  // namespace platform::shell::gtk
