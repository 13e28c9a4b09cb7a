/*
 * Fetches one HTTPS resource into memory with libcurl. http_get configures an easy handle that
 * allows https only, for the first request and for every redirect, with peer and host verification
 * on, and runs it synchronously. on_write appends each chunk to the response body, and on_progress
 * aborts once the stop token is requested; both reach their state through one Transfer passed as
 * callback data. describe_status formats a status code with its reason phrase from the table.
 */
#include "platform/updater/http_client.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace platform::updater {
namespace {

struct StatusReason {
  long code;
  std::string_view reason;
};

// Registered reason phrases; the phrase a server sends is not used, so HTTP/2 (which has none)
// reads the same as HTTP/1.1.
constexpr StatusReason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by one transfer's callbacks: the handle (to read the announced length), the body to
// fill, the stop token, whether the buffer was sized yet, and whether appending ran out of memory.
struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::stop_token stop;
  bool sized = false;
  bool out_of_memory = false;
};

// Returning anything other than n makes libcurl end the transfer with an error. Returning 0 on
// allocation failure does that, and out_of_memory lets http_get report the real cause.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Sizing is tried only on the first chunk; an unknown length (-1) or zero leaves the vector to
  // grow as data comes.
  if (!t->sized) {
    t->sized = true;
    // The announced length only sizes the buffer up front so a large package is not copied on
    // every growth; it neither bounds nor checks what arrives.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      try {
        t->body->reserve(static_cast<std::size_t>(announced));
      } catch (const std::exception&) {
        // An implausible length: grow as the data comes instead.
      }
    }
  }
  try {
    t->body->insert(t->body->end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

// A nonzero return aborts the transfer, so a stop request takes effect at libcurl's next progress
// call, not at once.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Linear lookup; for example 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string describe_status(long status) {
  for (const auto& entry : kReasons)
    if (entry.code == status) return std::to_string(status) + " " + std::string(entry.reason);
  return std::to_string(status) + " <unknown status code>";
}

Result<HttpResponse> http_get(const HttpRequest& request, std::stop_token stop) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error{"Failed to initialize"};

  HttpResponse response;
  // transfer and error_buffer are used by libcurl through the pointers set below, so both must
  // live until curl_easy_perform returns.
  Transfer transfer{curl.get(), &response.body, std::move(stop)};
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  if (!headers) return Error{"Out of memory"};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Only https is permitted for the first URL and for any redirect target, so an http URL fails
  // instead of being fetched.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_bundle_path) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle_path->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Stops libcurl from using signals for its timeouts, which is needed when the call runs outside
  // the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl gives up connecting (TLS handshake included) after 300 s by default; the largest
  // value it takes (about 24 days) stands in for no limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress callback only with NOPROGRESS off, and that callback carries the
  // stop check.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (transfer.out_of_memory) return Error{"out of memory while receiving the response body"};
    // libcurl's detailed message is used when it wrote one; otherwise the generic text for the
    // code.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return Error{std::move(text)};
  }
  // Any completed transfer is a success whatever its status, so 404 or 500 comes back in
  // response.status for the caller to judge.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace platform::updater
