// The shell's own origin: embedded pages, the endpoint that page calls are posted to, and the
// documents' event channels.
//
// The caller's identity is the engine-set Origin header of the POST: page script can neither set
// nor change it, and it names the calling frame's document (a third-origin iframe inside a
// service page is that third origin; a sandboxed frame is "null"). Which document called is told
// by the token of its channel, valid only with the Origin that opened it.
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <variant>

#include "platform/backends/gtk/gtk_backend.h"
#include "platform/core/descriptors.h"
#include "platform/values/url.h"

namespace platform::shell::gtk {

std::string local_origin() { return std::string(kLocalScheme) + "://" + std::string(kPageHost); }

std::string local_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return local_origin() + "/" + std::string(path);
}

std::string bridge_script() {
  std::string calls = std::string(kCallScheme) + "://" + std::string(kCallHost) + "/";
  std::string channel = std::string(kCallScheme) + "://" + std::string(kChannelHost) + "/";
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(kChannelSilence).count();
  return std::string(scripts::bridge) + "(" + nlohmann::json(calls).dump() + ", " + nlohmann::json(channel).dump() +
         ", " + std::to_string(silence) + ");\n";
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
struct JsonShape {
  std::size_t depth = 0;   // deepest nesting of arrays and objects
  std::size_t values = 0;  // values, the keys of objects included
};

// The shape of JSON text without parsing it.
JsonShape json_shape(std::string_view text) {
  JsonShape shape;
  std::size_t depth = 0;
  bool in_string = false, escaped = false, expecting = true;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '[': case '{':
        shape.depth = std::max(shape.depth, ++depth);
        ++shape.values;
        expecting = true;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        expecting = false;
        break;
      case ',': case ':':
        expecting = true;
        break;
      default:
        in_string = c == '"';
        if (expecting) ++shape.values;
        expecting = false;
    }
  }
  return shape;
}
}  // namespace

Result<nlohmann::json> call_args_from_body(std::string_view body) {
  const JsonShape shape = json_shape(body);
  if (shape.depth > kMaxCallDepth) {
    return Error{"malformed call: the arguments are nested more than " + std::to_string(kMaxCallDepth) +
                 " levels deep"};
  }
  if (shape.values > kMaxCallValues) {
    return Error{"malformed call: the arguments hold more than " + std::to_string(kMaxCallValues) + " values"};
  }
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded()) return Error{"malformed call: the arguments are not JSON"};
  return args;
}

namespace {
// The value of a query parameter, if present.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view part = query.substr(0, end);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> document_token_from_query(std::string_view query) {
  auto token = query_value(query, "document");
  const bool plain = token && !token->empty() && token->size() <= 64 &&
                     std::all_of(token->begin(), token->end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!plain) return std::nullopt;
  return token;
}

bool is_shell_scheme_uri(std::string_view uri) {
  gchar* scheme = g_uri_parse_scheme(std::string(uri).c_str());
  if (!scheme) return false;
  std::string lower = scheme;
  g_free(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == kLocalScheme || lower == kCallScheme;
}

// ---- Documents ----------------------------------------------------------------------------

PageDocument::PageDocument(DocumentId id, std::string token, std::string origin, bool top)
    : id_(id), token_(std::move(token)), origin_(std::move(origin)), top_(top) {}

PageDocument::~PageDocument() {
  if (grace) g_source_remove(grace);
  if (watch_) g_source_remove(watch_);
  if (keepalive_) g_source_remove(keepalive_);
  if (fd_ >= 0) ::close(fd_);
}

void PageDocument::attach(int fd, std::string first_line, std::uint64_t seen, std::function<void()> on_hang_up) {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  on_hang_up_ = std::move(on_hang_up);
  first_line_ = std::move(first_line);
  // What the page read already is not sent again; everything after it is, from its first byte.
  while (!lines_.empty() && lines_.front().seq <= seen) lines_.pop_front();
  next_ = piece_ = written_ = 0;
  sent_bytes_ = 0;
  held_bytes_ = 0;
  for (const auto& line : lines_) held_bytes_ += line.bytes;
  if (!keepalive_) {
    keepalive_ = g_timeout_add_seconds(static_cast<guint>(kChannelKeepalive.count()), &PageDocument::on_keepalive, this);
  }
  flush();
}

void PageDocument::acknowledge(std::uint64_t seq) {
  while (next_ > 0 && lines_.front().seq <= seq) {
    sent_bytes_ -= lines_.front().bytes;
    lines_.pop_front();
    --next_;
  }
}

void PageDocument::detach() {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (keepalive_) g_source_remove(keepalive_);
  keepalive_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Whatever the page has not said it read is held for the next channel, a line it got only part
  // of whole, within the bounds of what is held.
  piece_ = written_ = 0;
  next_ = 0;
  held_bytes_ += std::exchange(sent_bytes_, 0);
  bound_held();
}

void PageDocument::send(const EventDelivery& delivery) {
  Line line{next_seq_++, {}, 0, delivery.event == "deep-link://new-url"};
  line.pieces.push_back(std::make_shared<const std::string>("{\"seq\":" + std::to_string(line.seq) +
                                                            ",\"event\":" + nlohmann::json(delivery.event).dump() +
                                                            ",\"ids\":" + nlohmann::json(delivery.ids).dump() +
                                                            ",\"payload\":"));
  line.pieces.push_back(delivery.payload);  // the emit's own text, not a copy
  line.pieces.push_back(std::make_shared<const std::string>("}\n"));
  for (const auto& piece : line.pieces) line.bytes += piece->size();
  held_bytes_ += line.bytes;
  calls->last_seq = line.seq;
  lines_.push_back(std::move(line));
  if (attached()) return flush();
  bound_held();
}

// Held for a page between channels, within bounds: the oldest go first, deep links last.
void PageDocument::bound_held() {
  while (held_lines() > kMaxHeldEventsPerPage || held_bytes_ > kMaxHeldEventBytesPerPage) {
    auto first = lines_.begin() + static_cast<std::ptrdiff_t>(next_);
    auto victim = std::find_if(first, lines_.end(), [](const Line& l) { return !l.deep_link; });
    if (victim == lines_.end()) victim = first;
    held_bytes_ -= victim->bytes;
    lines_.erase(victim);
  }
}

void PageDocument::flush() {
  if (fd_ < 0) return;
  auto put = [this](const std::string& text, std::size_t& done) {
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // full (the engine takes it later) or closed (the watch reports the hang-up)
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::size_t first_done = 0;
  bool whole = put(first_line_, first_done);
  first_line_.erase(0, first_done);
  while (whole && next_ < lines_.size()) {
    Line& line = lines_[next_];
    for (; piece_ < line.pieces.size(); ++piece_, written_ = 0) {
      if (!put(*line.pieces[piece_], written_)) break;
    }
    if (piece_ < line.pieces.size()) break;
    held_bytes_ -= line.bytes;
    sent_bytes_ += line.bytes;
    ++next_;
    piece_ = written_ = 0;
    trim();
  }
  watch(!first_line_.empty() || next_ < lines_.size());
}

void PageDocument::trim() {
  while (next_ > 0 && (next_ > kMaxResentEventsPerPage || sent_bytes_ > kMaxResentEventBytesPerPage)) {
    sent_bytes_ -= lines_.front().bytes;
    lines_.pop_front();
    --next_;
  }
}

void PageDocument::watch(bool writable) {
  if (watch_ && watching_writable_ == writable) return;
  if (watch_) g_source_remove(watch_);
  watching_writable_ = writable;
  // The page never writes: readable means the other end was closed.
  auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | (writable ? G_IO_OUT : 0));
  watch_ = g_unix_fd_add(fd_, condition, &PageDocument::on_ready, this);
}

gboolean PageDocument::on_keepalive(gpointer data) {
  auto* self = static_cast<PageDocument*>(data);
  // Only between whole lines; a channel with lines still to write flows or is full, and the page
  // hears those first.
  if (self->first_line_.empty() && self->next_ == self->lines_.size()) {
    (void)::send(self->fd_, "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return G_SOURCE_CONTINUE;
}

gboolean PageDocument::on_ready(gint, GIOCondition condition, gpointer data) {
  auto* self = static_cast<PageDocument*>(data);
  self->watch_ = 0;
  if (!(condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
    // This source ends; flush() sets up the watch that fits what is left to write.
    self->flush();
    return G_SOURCE_REMOVE;
  }
  self->detach();
  auto hung_up = std::move(self->on_hang_up_);
  if (hung_up) hung_up();  // may destroy self
  return G_SOURCE_REMOVE;
}

PageDocument* WindowEntry::document(DocumentId id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

PageDocument* WindowEntry::add(std::unique_ptr<PageDocument> document, const std::string& pool) {
  if (const auto held = this->pool(pool); held.size() >= kMaxDocumentsPerOrigin) {
    // Ids grow, so the first without a channel is the oldest. A pool has fewer channels than room.
    auto away = std::find_if(held.begin(), held.end(), [](const PageDocument* d) { return !d->attached(); });
    if (away != held.end()) release((*away)->token());
  }
  PageDocument* kept = document.get();
  by_id_[kept->id()] = kept;
  pool_of_[kept->id()] = pool;
  pools_[pool].insert(kept->id());
  documents[kept->token()] = std::move(document);
  return kept;
}

std::vector<PageDocument*> WindowEntry::pool(const std::string& name) const {
  std::vector<PageDocument*> found;
  if (auto it = pools_.find(name); it != pools_.end()) {
    for (DocumentId id : it->second) found.push_back(document(id));
  }
  return found;
}

void WindowEntry::release_all() {
  while (!documents.empty()) {
    const std::string token = documents.begin()->first;
    release(token);
  }
}

void WindowEntry::release(const std::string& token) {
  auto gone = documents.extract(token);
  if (gone.empty()) return;
  const DocumentId id = gone.mapped()->id();
  by_id_.erase(id);
  if (auto pool = pool_of_.find(id); pool != pool_of_.end()) {
    auto held = pools_.find(pool->second);
    held->second.erase(id);
    if (held->second.empty()) pools_.erase(held);
    pool_of_.erase(pool);
  }
  gone.mapped().reset();
  if (callbacks->on_document_gone) callbacks->on_document_gone(id);
}

void WindowEntry::clear() {
  by_id_.clear();
  pools_.clear();
  pool_of_.clear();
  documents.clear();
}

// ---- Argument budget ---------------------------------------------------------------------

BodyBudget::Ticket::~Ticket() { budget_->give_back(origin_, bytes_, large_); }

Result<void> BodyBudget::Ticket::grow(std::size_t total) { return budget_->take(origin_, total, bytes_, large_); }

std::shared_ptr<BodyBudget::Ticket> BodyBudget::ticket(std::string origin) {
  return std::make_shared<Ticket>(shared_from_this(), std::move(origin));
}

// Small calls count their bytes against the origin's small-call room; a call that grows past
// kLargeCallBytes takes one of the origin's large places instead and leaves that room.
Result<void> BodyBudget::take(const std::string& origin, std::size_t total, std::size_t& bytes, bool& large) {
  std::lock_guard lock(mutex_);
  Load& load = loads_[origin];
  if (total > kLargeCallBytes && !large) {
    if (load.large >= kMaxLargeCallsPerOrigin) {
      return Error{"busy: " + origin + " already has " + std::to_string(kMaxLargeCallsPerOrigin) +
                   " calls of more than " + std::to_string(kLargeCallBytes >> 20) +
                   " MiB under way; try again when one has been answered"};
    }
    ++load.large;
    load.small_bytes -= bytes;
    large = true;
  }
  if (!large) {
    if (load.small_bytes - bytes + total > kSmallCallBytesPerOrigin) {
      return Error{"busy: the calls of up to " + std::to_string(kLargeCallBytes >> 20) + " MiB of " + origin +
                   " under way already hold " + std::to_string(kSmallCallBytesPerOrigin >> 20) +
                   " MiB of arguments; try again when one has been answered"};
    }
    load.small_bytes += total - bytes;
  }
  bytes = total;
  return success();
}

void BodyBudget::give_back(const std::string& origin, std::size_t bytes, bool large) {
  std::lock_guard lock(mutex_);
  auto it = loads_.find(origin);
  if (it == loads_.end()) return;
  if (large) {
    --it->second.large;
  } else {
    it->second.small_bytes -= bytes;
  }
  if (it->second.small_bytes == 0 && it->second.large == 0) loads_.erase(it);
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

struct CallInFlight;

// A document's calls in the order they came, and what waits behind them (its page unloading):
// a call waits until its arguments are parsed and the ones before it were dispatched.
using InOrder = std::variant<std::shared_ptr<CallInFlight>, std::function<void()>>;

struct SchemeShared {
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<ViewRegistry> views;
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  // Read and parse the calls' arguments, origins taking turns: another origin's flood of calls,
  // large or small, holds up a call by little more than one of its own.
  platform::FairExecutor call_workers{kCallWorkers};
  // The calls of each document (by token) not yet dispatched, in the order they came: they are
  // dispatched in that order, whatever order their arguments were parsed in. Main thread.
  std::map<std::string, std::deque<InOrder>> in_order;

  SchemeShared(std::shared_ptr<LoopState> l, std::shared_ptr<ViewRegistry> v) : loop(std::move(l)), views(std::move(v)) {}
  SchemeShared(const SchemeShared&) = delete;
  SchemeShared& operator=(const SchemeShared&) = delete;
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

// Where a call's outcome is kept besides its request: the calling document's ledger, under the
// number the page gave the call (0: none).
struct CallTrace {
  std::weak_ptr<CallLedger> ledger;
  std::uint64_t number = 0;
};

// Answers a call on its request, and in its document's ledger for a page that lost the request.
// The reply names the last event queued for the document by then. Main thread.
void settle(WebKitURISchemeRequest* request, const std::string& origin, const Result<nlohmann::json>& result,
            const CallTrace& trace) {
  nlohmann::json reply = result ? nlohmann::json{{"ok", *result}} : nlohmann::json{{"error", result.error().display()}};
  auto ledger = trace.ledger.lock();
  if (ledger) reply["seq"] = ledger->last_seq;
  std::string body = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ledger && trace.number) ledger->answered(trace.number, body);
  finish(request, 200, "application/json", std::move(body), origin);
}

}  // namespace

// ---- Calls' outcomes -----------------------------------------------------------------------

CallLedger::~CallLedger() {
  for (auto& [n, record] : calls_) {
    for (auto& [request, origin] : record.askers) {
      finish(request, 200, "application/json", "{\"lost\":true}", origin);
      g_object_unref(request);
    }
  }
}

Result<void> CallLedger::arrive(std::uint64_t n) {
  if (calls_.contains(n)) return Error{"the call was given up: its page was told it did not arrive"};
  if (calls_.size() >= kMaxKeptOutcomesPerPage || bytes_ > kMaxKeptOutcomeBytesPerPage) {
    return Error{"busy: the page has not taken the outcomes of its earlier calls yet; try again in a second"};
  }
  calls_.emplace(n, Record{});
  return success();
}

void CallLedger::answered(std::uint64_t n, const std::string& body) {
  auto it = calls_.find(n);
  if (it == calls_.end() || it->second.reply) return;
  it->second.reply = body;
  bytes_ += body.size();
  for (auto& [request, origin] : std::exchange(it->second.askers, {})) {
    finish(request, 200, "application/json", body, origin);
    g_object_unref(request);
  }
}

void CallLedger::ask(std::uint64_t n, WebKitURISchemeRequest* request, const std::string& origin) {
  auto it = calls_.find(n);
  if (it == calls_.end()) {
    // Not had, and now never carried out: its number is taken.
    it = calls_.emplace(n, Record{std::string("{\"unreceived\":true}"), {}}).first;
    bytes_ += it->second.reply->size();
  }
  if (it->second.reply) {
    finish(request, 200, "application/json", *it->second.reply, origin);
  } else {
    it->second.askers.emplace_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), origin);
  }
}

void CallLedger::acknowledge(std::uint64_t n) {
  auto it = calls_.find(n);
  if (it == calls_.end() || !it->second.askers.empty()) return;
  if (it->second.reply) bytes_ -= it->second.reply->size();
  calls_.erase(it);
}

namespace {

// One call in flight. The page may be gone when the reply comes (navigated away, window closed);
// the request is kept alive by our reference and finishing it then is harmless.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<LoopState> loop, WebKitURISchemeRequest* request, std::string origin, CallTrace trace)
      : loop_(std::move(loop)),
        request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        origin_(std::move(origin)),
        trace_(std::move(trace)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  ~PendingCall() {
    if (!request_) return;
    // A reply that was dropped unanswered still ends the page's call.
    WebKitURISchemeRequest* request = request_;
    auto unanswered = [request, origin = origin_, trace = trace_] {
      settle(request, origin, Error{"the call was not answered"}, trace);
      g_object_unref(request);
    };
    if (loop_->on_main_thread()) {
      unanswered();
    } else {
      loop_->post(unanswered);
    }
  }

  // Main thread.
  void answer(const Result<nlohmann::json>& result) {
    if (!request_) return;
    settle(request_, origin_, result, trace_);
    g_object_unref(request_);
    request_ = nullptr;
  }

  const std::shared_ptr<LoopState>& loop() const { return loop_; }

 private:
  std::shared_ptr<LoopState> loop_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
  CallTrace trace_;
};

// A call's arguments from its body stream, read and parsed on a worker. The engine makes the
// stream over the request's form data, already carried over whole: reading it touches only that
// data (and files it names) and no state of the window's thread, as GIO's own asynchronous reads
// of such a stream run the same blocking read on a thread of its pool. The stream is let go on
// the window's thread, where the engine's reference to the form data was taken. What is read is
// counted on the ticket.
Result<nlohmann::json> read_call_args(GInputStream* stream, std::size_t told_length, BodyBudget::Ticket& ticket) {
  constexpr std::size_t kChunk = 1u << 20;
  // Reads past the told length, or without one, start this small and grow: a tiny call that
  // zeroed and let go a whole chunk made a flood of them cost every thread of the program.
  constexpr std::size_t kFirstRead = 4096;
  std::string body;
  // Room for the whole body at once where its length is told, rather than doubling into it.
  if (told_length <= kMaxCallBodyBytes) body.reserve(told_length + kFirstRead);
  std::size_t filled = 0;
  for (;;) {
    const std::size_t want =
        filled < told_length ? std::min(kChunk, told_length - filled) : std::clamp(filled, kFirstRead, kChunk);
    body.resize(filled + want);
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, body.data() + filled, want, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      return Error{"malformed call: the body cannot be read"};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > kMaxCallBodyBytes) {
      return Error{"malformed call: the arguments are larger than " + std::to_string(kMaxCallBodyBytes >> 20) + " MiB"};
    }
    if (auto taken = ticket.grow(filled); !taken) return taken.error();
  }
  body.resize(filled);
  return call_args_from_body(body);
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

// The document a call or channel request names, taken only with the Origin that made it.
PageDocument* calling_document(const WindowEntry& window, const std::optional<std::string>& token,
                               const std::string& origin) {
  if (!token) return nullptr;
  auto it = window.documents.find(*token);
  return it != window.documents.end() && it->second->origin() == origin ? it->second.get() : nullptr;
}

// A call's number ("call=<n>", n > 0), if it has one.
std::optional<std::uint64_t> call_number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::uint64_t n = std::strtoull(text->c_str(), nullptr, 10);
  return n ? std::optional(n) : std::nullopt;
}

// "ack=<n>,<n>…": the page has these calls' outcomes; "seen=<seq>": it read the events up to there.
void take_acknowledgements(PageDocument& document, const std::string& query) {
  if (auto acks = query_value(query, "ack")) {
    std::string_view rest = *acks;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (auto n = call_number(std::string(rest.substr(0, comma)))) document.calls->acknowledge(*n);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto seen = call_number(query_value(query, "seen"))) document.acknowledge(*seen);
}

// A call between its arrival and its dispatch: the window and the calling document are looked
// up again when it is dispatched, as either may have gone while its arguments were parsed.
struct CallInFlight {
  CallInFlight(WebKitURISchemeRequest* r, WebKitWebView* v, std::string o, CallerOrigin c, std::string k,
               std::optional<std::string> t, CallTrace tr, std::shared_ptr<BodyBudget::Ticket> b)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))),
        view(v ? WEBKIT_WEB_VIEW(g_object_ref(v)) : nullptr),
        origin(std::move(o)),
        caller(std::move(c)),
        key(std::move(k)),
        token(std::move(t)),
        trace(std::move(tr)),
        budget(std::move(b)) {}
  // Main thread only. A call dropped before its dispatch (the application ended) is still ended.
  ~CallInFlight() {
    if (!dispatched) settle(request, origin, Error{"the call was not answered"}, trace);
    g_object_unref(request);
    if (view) g_object_unref(view);
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

  WebKitURISchemeRequest* request;
  WebKitWebView* view;  // kept, so that its address is not taken by another view meanwhile
  std::string origin;   // the Origin header, named in the reply
  CallerOrigin caller;
  std::string key;
  std::optional<std::string> token;
  CallTrace trace;
  std::shared_ptr<BodyBudget::Ticket> budget;  // held until the call is answered
  std::optional<Result<nlohmann::json>> args;  // once read and parsed
  bool dispatched = false;
};

// Main thread.
void dispatch_call(const std::shared_ptr<CallInFlight>& call, const SchemeShared& shared) {
  call->dispatched = true;
  Result<nlohmann::json> args = std::move(*call->args);
  call->args.reset();
  if (!args) {
    settle(call->request, call->origin, args.error(), call->trace);
    return;
  }
  WindowEntry* window = shared.views->find(call->view);
  if (!window || shared.loop->stopped()) {
    settle(call->request, call->origin, Error{"the window is gone"}, call->trace);
    return;
  }
  // The token names the document only together with the Origin that made it.
  std::optional<DocumentId> document;
  bool top = false;
  if (PageDocument* found = calling_document(*window, call->token, call->origin)) {
    document = found->id();
    top = found->top();
  }
  auto pending = std::make_shared<PendingCall>(shared.loop, call->request, call->origin, call->trace);
  PageReply reply = [pending, budget = call->budget](Result<nlohmann::json> result) {
    if (pending->loop()->on_main_thread()) {
      pending->answer(result);
    } else {
      pending->loop()->post([pending, result = std::move(result)] { pending->answer(result); });
    }
  };
  PageCall page_call{window->label, window->label, call->caller, call->key, std::move(args).value(), document, top};
  if (window->callbacks->on_page_call) window->callbacks->on_page_call(std::move(page_call), std::move(reply));
}

// The call's arguments are ready: it is dispatched, after the calls its document made before it.
// Main thread.
void call_ready(const std::shared_ptr<CallInFlight>& call, Result<nlohmann::json> args, SchemeShared& shared) {
  call->args = std::move(args);
  if (!call->token) return dispatch_call(call, shared);
  auto queue = shared.in_order.find(*call->token);
  if (queue == shared.in_order.end()) return dispatch_call(call, shared);
  while (!queue->second.empty()) {
    InOrder& front = queue->second.front();
    if (auto* next = std::get_if<std::shared_ptr<CallInFlight>>(&front)) {
      if (!(*next)->args) break;
      auto ready = std::move(*next);
      queue->second.pop_front();
      dispatch_call(ready, shared);
    } else {
      auto then = std::move(std::get<std::function<void()>>(front));
      queue->second.pop_front();
      then();
    }
  }
  if (queue->second.empty()) shared.in_order.erase(queue);
}

// The Origin header of a POST, or nothing for what is no call: requests without an Origin (image
// loads, no-cors requests, navigations) and other methods.
const char* call_origin(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (!method || std::strcmp(method, "POST") != 0) return nullptr;
  return origin;
}

void take_call(WebKitURISchemeRequest* request, const std::string& path, const std::string& query,
               const std::shared_ptr<SchemeShared>& owner) {
  SchemeShared& shared = *owner;
  const char* origin = call_origin(request);
  if (!origin) {
    finish(request, 400, "application/json", reply_body(Error{"malformed call"}), std::nullopt);
    return;
  }
  std::string allow_origin = origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* window = shared.views->find(view);
  if (!window || shared.loop->stopped()) {
    finish(request, 200, "application/json", reply_body(Error{"the window is gone"}), allow_origin);
    return;
  }
  auto token = document_token_from_query(query);
  // The page says which outcomes and events it has, and numbers the call: from here on its
  // outcome is kept for a page that loses the request.
  CallTrace trace;
  if (PageDocument* document = calling_document(*window, token, allow_origin)) {
    take_acknowledgements(*document, query);
    if (auto number = call_number(query_value(query, "call"))) {
      if (auto arrived = document->calls->arrive(*number); !arrived) {
        finish(request, 200, "application/json", reply_body(arrived.error()), allow_origin);
        return;
      }
      trace = CallTrace{document->calls, *number};
    }
  }
  // Decided from the key and the caller alone, before a byte of the arguments is read.
  CallerOrigin caller = classify_caller(origin);
  auto key = call_key_from_path(path);
  if (!key) {
    settle(request, allow_origin, key.error(), trace);
    return;
  }
  if (window->callbacks->admit_page_call) {
    if (auto admitted = window->callbacks->admit_page_call(*key, caller); !admitted) {
      settle(request, allow_origin, admitted.error(), trace);
      return;
    }
  }
  auto ticket = shared.budget->ticket(origin_key(caller));
  auto call = std::make_shared<CallInFlight>(request, view, allow_origin, std::move(caller), std::move(key).value(),
                                             token, std::move(trace), ticket);
  if (token) shared.in_order[*token].push_back(call);
  // Read and parsed by a worker, the origins taking turns: the window's thread does no work that
  // grows with a body, and one origin's bodies hold up another's call by little more than one of
  // its own. Calls in flight keep the handler's shared parts alive (the context may go
  // meanwhile), and the worker hands everything on to the task it posts, the stream included:
  // nothing of the window's is let go there.
  std::shared_ptr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request),
                                       [](GInputStream* s) { if (s) g_object_unref(s); });
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const goffset told = headers ? soup_message_headers_get_content_length(headers) : 0;
  const std::string lane = ticket->origin();
  shared.call_workers.submit(lane, platform::FairExecutor::kNoStrand,
                             [call = std::move(call), where = owner, stream = std::move(stream), ticket = std::move(ticket),
                              told = told > 0 ? static_cast<std::size_t>(told) : 0]() mutable {
                               // What throws ends here, in the call's reply: the job still owes the
                               // window its hand-over.
                               auto args = std::make_shared<Result<nlohmann::json>>([&]() -> Result<nlohmann::json> {
                                 try {
                                   return stream ? read_call_args(stream.get(), told, *ticket) : call_args_from_body("");
                                 } catch (...) {
                                   return call_failure(std::current_exception());
                                 }
                               }());
                               ticket.reset();
                               auto loop = where->loop;
                               loop->post([call = std::move(call), args, where = std::move(where),
                                           stream = std::move(stream)]() mutable {
                                 stream.reset();
                                 where->loop->guard([&] { call_ready(call, std::move(*args), *where); });
                               });
                             });
}

std::string new_document_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random bytes for a document token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The origin of the page the window shows, as the engine would send it for that page's calls.
std::string top_page_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return {};
  if (g_str_has_prefix(uri, (local_origin() + "/").c_str())) return local_origin();
  auto url = platform::Url::parse(uri);
  return url ? url->origin() : std::string();
}

// The pool of the window's top pages: an origin's text never is empty.
constexpr char kTopPagePool[] = "";

struct GraceEnd {
  WindowEntry* window;
  std::string token;
  std::shared_ptr<LoopState> loop;
};

// The document has no channel: it is gone unless its page comes back within the grace period.
void start_grace(WindowEntry* window, PageDocument& document, const std::shared_ptr<LoopState>& loop) {
  if (document.grace) g_source_remove(document.grace);
  document.grace = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kDocumentGrace.count()),
      [](gpointer data) -> gboolean {
        auto* end = static_cast<GraceEnd*>(data);
        auto it = end->window->documents.find(end->token);
        if (it != end->window->documents.end()) {
          it->second->grace = 0;  // this source ends here
          end->loop->guard([&] { end->window->release(end->token); });
        }
        return G_SOURCE_REMOVE;
      },
      new GraceEnd{window, document.token(), loop}, [](gpointer data) { delete static_cast<GraceEnd*>(data); });
}

// A page that unloads lets its document go once the calls it made before are dispatched: a part
// still being read, say, is written to the file it names first.
void release_after_calls(SchemeShared& shared, WebKitWebView* view, const std::string& token, const std::string& origin) {
  auto release = [views = shared.views, view = std::shared_ptr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)), g_object_unref),
                  token, origin] {
    WindowEntry* window = views->find(view.get());
    if (window && calling_document(*window, token, origin)) window->release(token);
  };
  auto queue = shared.in_order.find(token);
  if (queue == shared.in_order.end()) return release();
  queue->second.emplace_back(std::move(release));
}

void finish_line(WebKitURISchemeRequest* request, const std::string& origin, const nlohmann::json& line) {
  finish(request, 200, "application/json", line.dump() + "\n", origin);
}

// A document's event channel. A page asks for one before its first call and gets a new document;
// a page whose channel ended asks again with its token ("document=") and the last event it read
// ("seen="), and resumes its document. "top=1" says the page is the window's top page, believed
// only from the origin the window shows; "gone=1" with its token says the page is unloading for
// good. Only callers that may listen get a channel.
void open_channel(WebKitURISchemeRequest* request, const std::string& query, SchemeShared& shared) {
  const char* origin = call_origin(request);
  if (!origin) {
    finish(request, 400, "application/json", reply_body(Error{"malformed call"}), std::nullopt);
    return;
  }
  const std::string allow_origin = origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* window = shared.views->find(view);
  if (!window || shared.loop->stopped()) {
    finish_line(request, allow_origin, {{"error", "the window is gone"}});
    return;
  }
  CallerOrigin caller = classify_caller(origin);
  if (window->callbacks->admit_page_call) {
    if (auto admitted = window->callbacks->admit_page_call("plugin:event|listen", caller); !admitted) {
      finish_line(request, allow_origin, {{"error", admitted.error().display()}});
      return;
    }
  }
  PageDocument* document = calling_document(*window, document_token_from_query(query), allow_origin);
  if (auto asked = call_number(query_value(query, "outcome"))) {
    if (document) {
      document->calls->ask(*asked, request, allow_origin);
    } else {
      finish_line(request, allow_origin, {{"lost", true}});
    }
    return;
  }
  if (query_value(query, "ack")) {
    if (document) take_acknowledgements(*document, query);
    finish_line(request, allow_origin, nlohmann::json::object());
    return;
  }
  if (query_value(query, "gone") == "1") {
    if (document) release_after_calls(shared, view, document->token(), allow_origin);
    finish_line(request, allow_origin, nlohmann::json::object());
    return;
  }
  // Counted within the page's pool, which is bounded, not among all the window's documents.
  auto attached_in = [&](const std::string& pool) {
    const auto held = window->pool(pool);
    return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&](const PageDocument* other) {
      return other->attached() && other != document;
    }));
  };
  const bool top = document ? document->top()
                            : query_value(query, "top") == "1" && allow_origin == top_page_origin(view) &&
                                  attached_in(kTopPagePool) == 0;
  const std::string pool = top ? std::string(kTopPagePool) : origin_key(caller);
  std::optional<std::string> refusal;
  if (!top && !(document && document->attached())) {
    if (attached_in(pool) >= kMaxChannelsPerOrigin) {
      refusal = "no channel for this page: " + origin_key(caller) + " already has " +
                std::to_string(kMaxChannelsPerOrigin) + " pages with a channel in this window, the most one origin may have";
    }
  }
  if (!refusal && !platform::descriptors_to_spare_for_pages(2)) {
    refusal = "no channel for this page: the application keeps its last open files for itself";
  }
  if (refusal) {
    finish_line(request, allow_origin, {{"error", *refusal}});
    return;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    finish_line(request, allow_origin, {{"error", "no channel: " + std::string(std::strerror(errno))}});
    return;
  }
  const bool resumed = document != nullptr;
  std::uint64_t seen = 0;
  if (resumed) {
    if (auto value = query_value(query, "seen")) seen = std::strtoull(value->c_str(), nullptr, 10);
  } else {
    static std::atomic<DocumentId> next_document{1};
    std::string token = new_document_token();
    document = window->add(std::make_unique<PageDocument>(next_document++, token, allow_origin, top), pool);
  }
  if (document->grace) g_source_remove(std::exchange(document->grace, 0));
  auto loop = shared.loop;
  auto on_hang_up = [window, token = document->token(), loop] {
    auto it = window->documents.find(token);
    if (it != window->documents.end()) start_grace(window, *it->second, loop);
  };
  document->attach(fds[1], nlohmann::json{{"document", document->token()}, {"resumed", resumed}}.dump() + "\n", seen,
                   std::move(on_hang_up));

  GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/x-ndjson");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const std::shared_ptr<SchemeShared> owner = *static_cast<std::shared_ptr<SchemeShared>*>(data);
  SchemeShared& shared = *owner;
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
    std::string scheme = g_uri_get_scheme(uri);
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri);
    std::string query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
    g_uri_unref(uri);
    if (scheme == kCallScheme && host == kCallHost) {
      take_call(request, path, query, owner);
    } else if (scheme == kCallScheme && host == kChannelHost) {
      open_channel(request, query, shared);
    } else if (scheme == kLocalScheme && host == kPageHost) {
      serve_page(request, path, shared.views->find(webkit_uri_scheme_request_get_web_view(request)));
    } else {
      finish(request, 404, "text/plain", "not found", std::nullopt);
    }
  });
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, std::shared_ptr<LoopState> loop,
                           std::shared_ptr<ViewRegistry> views) {
  // One handler for both schemes; the context keeps it until it is finalized, calls in flight
  // until they are dispatched.
  auto shared = std::make_shared<SchemeShared>(std::move(loop), std::move(views));
  auto release = [](gpointer p) { delete static_cast<std::shared_ptr<SchemeShared>*>(p); };
  webkit_web_context_register_uri_scheme(context, std::string(kLocalScheme).c_str(), &handle_request,
                                         new std::shared_ptr<SchemeShared>(shared), release);
  webkit_web_context_register_uri_scheme(context, std::string(kCallScheme).c_str(), &handle_request,
                                         new std::shared_ptr<SchemeShared>(shared), release);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Local: no remote page may frame, load or navigate to the embedded pages.
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kLocalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kLocalScheme).c_str());
  // Secure, or calls from https pages are blocked as mixed content; CORS-enabled, so the
  // pages can read the replies that name them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kCallScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kCallScheme).c_str());
}

}  // namespace platform::shell::gtk
