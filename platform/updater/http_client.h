// One HTTPS GET through libcurl, body collected in memory. Peer and host-name verification are
// always on; only the trust anchors can be replaced (a CA bundle path for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::updater {

struct HttpRequest {
  std::string url;
  std::string accept;      // the one header the caller adds
  std::string user_agent;
  std::optional<std::string> ca_bundle_path;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Transport failures carry libcurl's text. No time-out applies; `stop` aborts a transfer in flight.
Result<HttpResponse> http_get(const HttpRequest& request, std::stop_token stop = {});

// "404 Not Found"; a code without a registered reason phrase gets "<unknown status code>".
std::string describe_status(long status);

}  // namespace platform::updater
