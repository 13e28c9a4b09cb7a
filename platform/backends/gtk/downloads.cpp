// Downloads of the windows' pages. Left to itself the engine saves any frame's attachment with no
// click, under a name the page chose, in the user's home folder when there is no download folder,
// and deletes a same-named file when it cannot write its own. Here a download goes ahead only for
// an origin that the grant lets write files; it lands in the download folder, or where the user
// says in the save dialog, and never in the place of a file of the user's.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/backends/gtk/gtk_backend.h"
#include "platform/core/log.h"
#include "platform/plugins/download_files.h"
#include "platform/values/url.h"

namespace platform::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "downloads";
// A download writes a file to the user's disk, as fs|write_file does: an origin may download
// exactly when its pages may call that. Its path scopes do not apply: they bound the paths a page
// names, and a download's place is the user's download folder or the user's own choice.
constexpr std::string_view kDownloadKey = "plugin:fs|write_file";
// Without a download folder a download asks with the save dialog as a call of its origin would, so
// it waits its turn among the window's dialogs and counts against that origin's bound.
constexpr std::string_view kSaveDialogKey = "plugin:dialog|save";
constexpr std::string_view kSaveDialogTitle = "Download opslaan";
// URLs in the log are cut here: a data: URL may be megabytes.
constexpr std::size_t kMaxLoggedUriBytes = 160;
constexpr const char* kStateKey = "casewarden-download";

}  // namespace

// The downloads the engine has not let go yet.
struct DownloadsUnderWay {
  std::set<WebKitDownload*> downloads;
};

namespace {

struct Watch {
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<ViewRegistry> views;
  std::shared_ptr<DownloadsUnderWay> under_way;
};

// One download, from its start until the engine lets it go.
struct DownloadState {
  WebKitDownload* download = nullptr;
  std::shared_ptr<DownloadsUnderWay> under_way;
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<ViewRegistry> views;
  std::string uri;  // shortened, for the log
  bool stopped = false;  // refused, cancelled or failed: nothing is to be saved
  std::optional<std::string> staging;  // the engine's folder, while it exists
  std::string staged;                  // the engine's file in it
  std::string folder;
  std::string name;
  bool replace = false;  // a path the user chose in the dialog over a file that was there
  std::optional<DocumentId> page;  // the page taken to have started it (page_of)

  ~DownloadState() {
    under_way->downloads.erase(download);
    if (staging) plugins::remove_download_staging(*staging);
  }
};

std::string shortened(std::string_view uri) {
  if (uri.size() <= kMaxLoggedUriBytes) return std::string(uri);
  return std::string(uri.substr(0, kMaxLoggedUriBytes)) + "…";
}

// The origin a download's URL speaks for, as an Origin header would name it: a blob: URL's is the
// page's that made it; data:, about: and other opaque origins are "null", which no grant admits.
std::string origin_of(std::string_view uri) {
  auto url = platform::Url::parse(uri);
  if (!url) return "null";
  if (url->scheme() == "blob") {
    auto inner = platform::Url::parse(url->pathname());
    if (inner && inner->scheme() == kLocalScheme && inner->hostname() == kPageHost) return local_origin();
    return url->origin();
  }
  if (url->scheme() == kLocalScheme && url->hostname() == kPageHost) return local_origin();
  return url->origin();
}

WindowEntry* window_of(WebKitDownload* download, const DownloadState& state) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  return view ? state.views->find(view) : nullptr;
}

Result<void> admit(WindowEntry* window, std::string_view uri) {
  if (!window) return Error{"it belongs to no window of the program"};
  if (!window->callbacks->admit_page_call) return success();
  return window->callbacks->admit_page_call(std::string(kDownloadKey), classify_caller(origin_of(uri)));
}

// The user's download folder; nothing where none is set up, or it is the home folder itself (the
// way a desktop says that there is none).
std::optional<std::string> download_folder() {
  // Read again each time: the user may have changed it since the program started.
  g_reload_user_special_dirs_cache();
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!configured) return std::nullopt;
  char* folder = realpath(configured, nullptr);
  char* home = realpath(g_get_home_dir(), nullptr);
  std::optional<std::string> out;
  struct stat st {};
  if (folder && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && !(home && std::string(home) == folder)) {
    out = folder;
  }
  std::free(folder);
  std::free(home);
  return out;
}

void stop(WebKitDownload* download, DownloadState& state) {
  state.stopped = true;
  webkit_download_cancel(download);
}

void refuse(WebKitDownload* download, DownloadState& state, const std::string& origin, const Error& why) {
  log::error(kLogTarget, [&] { return "refused a download of " + state.uri + " from " + origin + ": " + why.display(); });
  stop(download, state);
}

// Hands the engine a file in a new folder of our own beside where the download is to land.
void start_into(WebKitDownload* download, DownloadState& state, std::string folder, std::string name, bool replace) {
  auto staging = plugins::make_download_staging(folder);
  if (!staging) {
    log::error(kLogTarget, [&] { return "download of " + state.uri + " not saved: " + staging.error().display(); });
    stop(download, state);
    return;
  }
  state.staging = *staging;
  state.staged = *staging + "/" + name;
  state.folder = std::move(folder);
  state.name = std::move(name);
  state.replace = replace;
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, state.staged.c_str());
}

// Keeps the download until the dialog's answer; a request dropped unanswered stops it, so that it
// does not wait for ever.
struct DialogWait {
  DialogWait(WebKitDownload* d, std::shared_ptr<LoopState> l) : download(WEBKIT_DOWNLOAD(g_object_ref(d))), loop(std::move(l)) {}
  ~DialogWait() {
    // Past the loop's end the process is ending, and the engine with it.
    if (!answered && !loop->stopped()) {
      auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
      if (state && !state->stopped) stop(download, *state);
    }
    g_object_unref(download);
  }
  DialogWait(const DialogWait&) = delete;
  DialogWait& operator=(const DialogWait&) = delete;
  WebKitDownload* download;
  std::shared_ptr<LoopState> loop;
  bool answered = false;
};

void on_dialog_answer(DialogWait& wait, const Result<nlohmann::json>& answer) {
  wait.answered = true;
  auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(wait.download), kStateKey));
  if (!state || state->stopped) return;
  if (!answer) {
    log::error(kLogTarget, [&] { return "download of " + state->uri + " not saved: " + answer.error().display(); });
    stop(wait.download, *state);
    return;
  }
  if (!answer->is_string()) {
    stop(wait.download, *state);  // the user cancelled
    return;
  }
  const std::string chosen = answer->get<std::string>();
  gchar* folder = g_path_get_dirname(chosen.c_str());
  gchar* name = g_path_get_basename(chosen.c_str());
  // A file there now was shown to the user, whose dialog asked before it is replaced; one that
  // appears later was not.
  struct stat st {};
  const bool confirmed = ::lstat(chosen.c_str(), &st) == 0;
  start_into(wait.download, *state, folder, name, confirmed);
  g_free(folder);
  g_free(name);
}

// The engine does not tell which frame started a download. It is taken to be a page of the origin
// that started it, among the window's pages that have a channel: the top page when it is of that
// origin, else the latest frame of that origin, else the top page. A save dialog it asks for is
// that page's request, dropped when the page goes.
std::optional<DocumentId> page_of(const WindowEntry& window, const std::string& origin) {
  const PageDocument* top = nullptr;
  const PageDocument* frame = nullptr;
  for (const auto& [token, document] : window.documents) {
    if (document->top()) {
      top = document.get();
    } else if (document->origin() == origin && (!frame || document->id() > frame->id())) {
      frame = document.get();
    }
  }
  if (top && (top->origin() == origin || !frame)) return top->id();
  if (frame) return frame->id();
  return std::nullopt;
}

void ask_with_dialog(WebKitDownload* download, DownloadState& state, WindowEntry& window, const CallerOrigin& caller,
                     const std::string& name) {
  gchar* proposed = g_build_filename(g_get_home_dir(), name.c_str(), nullptr);
  PageCall call{window.label, window.label, caller, std::string(kSaveDialogKey),
                nlohmann::json{{"options", {{"title", kSaveDialogTitle}, {"defaultPath", proposed}}}}, state.page};
  g_free(proposed);
  auto wait = std::make_shared<DialogWait>(download, state.loop);
  PageReply reply = [wait](Result<nlohmann::json> answer) { on_dialog_answer(*wait, answer); };
  // From the loop's own queue, not from inside the engine's signal.
  std::weak_ptr<ViewRegistry> views = state.views;
  WebKitWebView* view = webkit_download_get_web_view(download);
  state.loop->post([views, view, call = std::move(call), reply = std::move(reply)]() mutable {
    auto registry = views.lock();
    WindowEntry* entry = registry ? registry->find(view) : nullptr;
    if (!entry || !entry->callbacks->on_page_call) {
      reply(Error{"the window is gone"});
      return;
    }
    if (call.document) {
      const PageDocument* page = entry->document(*call.document);
      if (!page) {
        reply(Error{"the page that started the download went away"});
        return;
      }
      call.top_document = page->top();
    }
    entry->callbacks->on_page_call(std::move(call), std::move(reply));
  });
}

void decide(WebKitDownload* download, DownloadState& state, const char* suggested) {
  // The response's URL as well as the request's: a redirect may have led elsewhere.
  WindowEntry* window = window_of(download, state);
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* final_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* requested = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = final_uri && *final_uri ? final_uri : requested ? requested : "";
  if (auto admitted = admit(window, uri); !admitted) {
    refuse(download, state, origin_of(uri), admitted.error());
    return;
  }
  std::string name = plugins::download_file_name(suggested ? suggested : "");
  if (auto folder = download_folder()) {
    start_into(download, state, *folder, name, false);
  } else {
    ask_with_dialog(download, state, *window, classify_caller(origin_of(uri)), name);
  }
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  if (state.stopped) return TRUE;
  bool decided = false;
  state.loop->guard([&] {
    decide(download, state, suggested);
    decided = true;
  });
  if (!decided && !state.stopped) stop(download, state);
  // Handled here in every case: the engine's own choice is never taken.
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  const bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  if (!state.stopped && !cancelled) {
    std::string why = error && error->message ? error->message : "unknown error";
    log::error(kLogTarget, [&] { return "download of " + state.uri + " failed: " + why; });
  }
  state.stopped = true;
}

// The engine reports a body that broke off before its announced length as finished. Decoded bytes
// are counted, so only a body sent as it is can be compared.
std::optional<std::string> cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (announced == 0 || (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)) return std::nullopt;
  const guint64 received = webkit_download_get_received_data_length(download);
  if (received == announced) return std::nullopt;
  return std::to_string(received) + " of " + std::to_string(announced) + " bytes came";
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  if (!state.stopped && state.staging) {
    if (auto cut = cut_short(download)) {
      log::error(kLogTarget, [&] { return "download of " + state.uri + " failed: " + *cut; });
      state.stopped = true;
    }
  }
  if (!state.stopped && state.staging) {
    Result<void> placed = success();
    if (state.replace) {
      placed = plugins::replace_with_download(state.staged, state.folder + "/" + state.name);
    } else if (auto path = plugins::place_download(state.staged, state.folder, state.name); !path) {
      placed = path.error();
    }
    if (!placed) log::error(kLogTarget, [&] { return "download of " + state.uri + " not saved: " + placed.error().display(); });
  }
  state.stopped = true;
  if (state.staging) plugins::remove_download_staging(*std::exchange(state.staging, std::nullopt));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* requested = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = requested ? requested : "";
  auto* state = new DownloadState;
  state->download = download;
  state->under_way = watch->under_way;
  watch->under_way->downloads.insert(download);
  state->loop = watch->loop;
  state->views = watch->views;
  state->uri = shortened(uri);
  g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);

  // The engine does not tell which frame started a download. What it fetches is judged (the
  // request's URL here, the response's once it comes), and so is the page the request names as its
  // referrer: a third-origin frame sent to a service URL names itself there, unless it withholds
  // its address.
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  std::string judged = uri;
  Result<void> admitted = Error{"the program is ending"};
  watch->loop->guard([&] {
    WindowEntry* window = window_of(download, *state);
    admitted = admit(window, uri);
    if (admitted && referrer) {
      judged = referrer;
      admitted = admit(window, judged);
    }
    if (admitted) state->page = page_of(*window, origin_of(judged));
  });
  if (!admitted) refuse(download, *state, origin_of(judged), admitted.error());
}

}  // namespace

std::shared_ptr<DownloadsUnderWay> watch_downloads(WebKitWebContext* context, std::shared_ptr<LoopState> loop,
                                                   std::shared_ptr<ViewRegistry> views) {
  // What killed runs left; a quit removes its own (end_downloads).
  if (auto folder = download_folder()) plugins::remove_left_download_stagings(*folder);
  auto under_way = std::make_shared<DownloadsUnderWay>();
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new Watch{std::move(loop), std::move(views), under_way},
                        [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, GConnectFlags(0));
  return under_way;
}

void end_downloads(DownloadsUnderWay& under_way) {
  for (WebKitDownload* download : std::set(under_way.downloads)) {
    auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
    if (!state) continue;
    // Taken first: the state may go with the download once it is cancelled.
    auto staging = std::exchange(state->staging, std::nullopt);
    if (!state->stopped) stop(download, *state);
    if (staging) plugins::remove_download_staging(*staging);
  }
}

}  // namespace platform::shell::gtk
