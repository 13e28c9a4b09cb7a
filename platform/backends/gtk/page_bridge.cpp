// The shell's own origin: embedded pages, and the endpoint that page calls are posted to.
//
// The caller's identity is the engine-set Origin header of the POST: page script can neither set
// nor change it, and it names the calling frame's document (a third-origin iframe inside a
// service page is that third origin; a sandboxed frame is "null").
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/backends/gtk/gtk_backend.h"
#include "platform/values/url.h"

namespace platform::shell::gtk {

std::string local_origin() { return std::string(kLocalScheme) + "://" + std::string(kPageHost); }

std::string local_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return local_origin() + "/" + std::string(path);
}

std::string bridge_script() {
  std::string endpoint = std::string(kLocalScheme) + "://" + std::string(kCallHost) + "/";
  return std::string(scripts::bridge) + "(" + nlohmann::json(endpoint).dump() + ");\n";
}

CallerOrigin classify_caller(std::string_view origin_header) {
  if (origin_header == local_origin()) return CallerOrigin::local();
  if (origin_header.starts_with("https://") || origin_header.starts_with("http://")) {
    if (auto url = platform::Url::parse(origin_header)) return CallerOrigin::remote(std::move(url).value());
  }
  return CallerOrigin{CallerOrigin::Remote, std::nullopt};
}

Result<std::string> call_key_from_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return Error{"malformed call: no command key"};
  std::string encoded(path.substr(1));
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  if (!decoded) return Error{"malformed call: bad command key"};
  std::string key(decoded);
  g_free(decoded);
  return key;
}

namespace {
// The deepest nesting of arrays and objects in JSON text, strings skipped.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

Result<nlohmann::json> call_args_from_body(std::string_view body) {
  if (nesting_depth(body) > kMaxCallDepth) {
    return Error{"malformed call: the arguments are nested more than " + std::to_string(kMaxCallDepth) +
                 " levels deep"};
  }
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded()) return Error{"malformed call: the arguments are not JSON"};
  return args;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

namespace {

struct SchemeShared {
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<ViewRegistry> views;
};

void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, std::string body,
            const std::optional<std::string>& allow_origin) {
  auto* bytes = new std::string(std::move(body));
  const gint64 size = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (allow_origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string reply_body(const Result<nlohmann::json>& result) {
  nlohmann::json reply = result ? nlohmann::json{{"ok", *result}} : nlohmann::json{{"error", result.error().display()}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One call in flight. The page may be gone when the reply comes (navigated away, window closed);
// the request is kept alive by our reference and finishing it then is harmless.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<LoopState> loop, WebKitURISchemeRequest* request, std::string origin)
      : loop_(std::move(loop)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  ~PendingCall() {
    if (!request_) return;
    // A reply that was dropped unanswered still ends the page's call.
    WebKitURISchemeRequest* request = request_;
    std::string origin = origin_;
    auto settle = [request, origin] {
      finish(request, 200, "application/json", reply_body(Error{"the call was not answered"}), origin);
      g_object_unref(request);
    };
    if (loop_->on_main_thread()) {
      settle();
    } else {
      loop_->post(settle);
    }
  }

  // Main thread.
  void answer(const Result<nlohmann::json>& result) {
    if (!request_) return;
    finish(request_, 200, "application/json", reply_body(result), origin_);
    g_object_unref(request_);
    request_ = nullptr;
  }

  const std::shared_ptr<LoopState>& loop() const { return loop_; }

 private:
  std::shared_ptr<LoopState> loop_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
};

Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  std::string body;
  std::array<char, 65536> chunk{};
  Result<std::string> result = Error{"malformed call: the body cannot be read"};
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      break;
    }
    if (n == 0) {
      result = std::move(body);
      break;
    }
    if (body.size() + static_cast<std::size_t>(n) > kMaxCallBodyBytes) {
      result = Error{"malformed call: the arguments are larger than " + std::to_string(kMaxCallBodyBytes >> 20) +
                     " MiB"};
      break;
    }
    body.append(chunk.data(), static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return result;
}

void serve_page(WebKitURISchemeRequest* request, const std::string& path, WindowEntry* window) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish(request, 405, "text/plain", "method not allowed", std::nullopt);
    return;
  }
  gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  std::optional<std::vector<std::uint8_t>> page;
  if (decoded && window && window->pages) page = window->pages->get_page(decoded);
  g_free(decoded);
  if (!page) {
    finish(request, 404, "text/plain", "not found", std::nullopt);
    return;
  }
  finish(request, 200, content_type_for(path), std::string(page->begin(), page->end()), std::nullopt);
}

void take_call(WebKitURISchemeRequest* request, const std::string& path, const SchemeShared& shared) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // Requests without an Origin (image loads, no-cors requests, navigations) are no calls.
  if (!method || std::strcmp(method, "POST") != 0 || !origin) {
    finish(request, 400, "application/json", reply_body(Error{"malformed call"}), std::nullopt);
    return;
  }
  std::string allow_origin = origin;
  WindowEntry* window = shared.views->find(webkit_uri_scheme_request_get_web_view(request));
  if (!window || shared.loop->stopped()) {
    finish(request, 200, "application/json", reply_body(Error{"the window is gone"}), allow_origin);
    return;
  }
  // Decided before anything is read or acted upon.
  CallerOrigin caller = classify_caller(origin);
  auto key = call_key_from_path(path);
  if (!key) {
    finish(request, 200, "application/json", reply_body(key.error()), allow_origin);
    return;
  }
  auto body = read_body(request);
  if (!body) {
    finish(request, 200, "application/json", reply_body(body.error()), allow_origin);
    return;
  }
  auto args = call_args_from_body(*body);
  if (!args) {
    finish(request, 200, "application/json", reply_body(args.error()), allow_origin);
    return;
  }

  auto pending = std::make_shared<PendingCall>(shared.loop, request, allow_origin);
  PageReply reply = [pending](Result<nlohmann::json> result) {
    if (pending->loop()->on_main_thread()) {
      pending->answer(result);
    } else {
      pending->loop()->post([pending, result = std::move(result)] { pending->answer(result); });
    }
  };
  PageCall call{window->label, window->label, std::move(caller), std::move(key).value(), std::move(args).value()};
  if (window->callbacks->on_page_call) window->callbacks->on_page_call(std::move(call), std::move(reply));
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shared = *static_cast<SchemeShared*>(data);
  if (shared.loop->stopped()) {
    finish(request, 503, "text/plain", "the application has ended", std::nullopt);
    return;
  }
  shared.loop->guard([&] {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) {
      finish(request, 400, "text/plain", "bad request", std::nullopt);
      return;
    }
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (host == kCallHost) {
      take_call(request, path, shared);
    } else if (host == kPageHost) {
      serve_page(request, path, shared.views->find(webkit_uri_scheme_request_get_web_view(request)));
    } else {
      finish(request, 404, "text/plain", "not found", std::nullopt);
    }
  });
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, std::shared_ptr<LoopState> loop,
                           std::shared_ptr<ViewRegistry> views) {
  auto* shared = new SchemeShared{std::move(loop), std::move(views)};
  webkit_web_context_register_uri_scheme(context, std::string(kLocalScheme).c_str(), &handle_request, shared,
                                         [](gpointer p) { delete static_cast<SchemeShared*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, or calls from https pages are blocked as mixed content; CORS-enabled, so the
  // pages can read the replies that name them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kLocalScheme).c_str());
}

}  // namespace platform::shell::gtk
