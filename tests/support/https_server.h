// A real HTTPS server on loopback for tests (tests/support/https_server.py), with a test CA made by
// the `openssl` command when it starts. Clients verify its certificate as usual; give them
// ca_path() as their trust anchor.
//
//   testsupport::HttpsTestServer server;                      // 127.0.0.1, a free port
//   server.set_route("/latest.json", {.status = 200, .body = R"({"version": "1.0.0"})"});
//   fetch(server.url("/latest.json"), server.ca_path());
//   auto seen = server.requests();                            // what reached it, in order
//
// Options: another host ("::1"), a fixed port, a shared CA folder (HttpsServerOptions::pki_dir: two servers with
// one CA), the names the certificate is made out to. Routes can be changed at any time; every
// request reads the current set. Ending the object stops the server and removes its folder.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

#ifndef CASEWARDEN_SOURCE_DIR
#error "CASEWARDEN_SOURCE_DIR must name the source tree"
#endif

namespace testsupport {

struct HttpsRoute {
  int status = 200;
  std::optional<std::string> reason{};  // absent: the standard phrase; "": none at all
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::optional<std::filesystem::path> body_file{};  // sent instead of `body` (large bodies)
  std::optional<std::size_t> close_after{};          // send this many body bytes, then drop the connection
  bool no_content_length = false;                  // the body ends when the connection closes
  bool hang = false;                               // read the request, never answer
  std::optional<std::size_t> stall_after{};          // send this many body bytes, then nothing more
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](std::string_view s) {
      std::string r(s);
      for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return r;
    };
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
};

struct HttpsServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Reused when it already holds ca.key, ca.pem, server.key and server.pem (the layout of
  // scripts/make-test-pki.sh), otherwise made there.
  std::optional<std::filesystem::path> pki_dir{};
  std::vector<std::string> cert_names{};  // e.g. "DNS:localhost", "IP:127.0.0.1"; empty: those and ::1
};

inline std::filesystem::path https_server_script() {
  return std::filesystem::path(CASEWARDEN_SOURCE_DIR) / "tests" / "support" / "https_server.py";
}

class HttpsTestServer {
 public:
  explicit HttpsTestServer(HttpsServerOptions options = {})
      : dir_(make_temp_dir("casewarden-https-")), child_(command(options, dir_)) {
    auto ready = nlohmann::json::parse(child_.read_line(std::chrono::seconds(30)));
    port_ = ready.at("port").get<int>();
    origin_ = ready.at("origin").get<std::string>();
    ca_path_ = ready.at("ca").get<std::string>();
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer() {
    child_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }  // "https://127.0.0.1:PORT"
  std::string url(std::string_view path_and_query) const { return origin_ + std::string(path_and_query); }
  const std::string& ca_path() const { return ca_path_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Adds or replaces the answer for a target ("/path" or "/path?query").
  void set_route(const std::string& target, HttpsRoute route) {
    nlohmann::json r = {{"status", route.status}};
    if (route.reason) r["reason"] = *route.reason;
    r["headers"] = nlohmann::json::array();
    for (const auto& [k, v] : route.headers) r["headers"].push_back({k, v});
    std::filesystem::path body = route.body_file.value_or(dir_ / ("body-" + std::to_string(next_body_++)));
    if (!route.body_file) write_file(body, route.body);
    r["body_file"] = body.string();
    if (route.close_after) r["close_after"] = *route.close_after;
    if (route.no_content_length) r["no_content_length"] = true;
    if (route.hang) r["hang"] = true;
    if (route.stall_after) r["stall_after"] = *route.stall_after;
    routes_[target] = std::move(r);
    write_routes();
  }

  void clear_routes() {
    routes_ = nlohmann::json::object();
    write_routes();
  }

  // Every request received so far, oldest first. The server may be writing the last line: only
  // lines with their end are taken.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::string log = read_file(dir_ / "requests.jsonl");
    const std::size_t end = log.rfind('\n');
    log.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      RecordedRequest r{j.at("method"), j.at("target"), {}};
      for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
      out.push_back(std::move(r));
    }
    return out;
  }

  void clear_requests() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "requests.jsonl", ignored);
  }

 private:
  static std::vector<std::string> command(const HttpsServerOptions& options, const std::filesystem::path& dir) {
    std::vector<std::string> args = {python3_path(), https_server_script().string(), "--dir", dir.string(),
                                     "--host", options.host};
    if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
    if (options.pki_dir) args.insert(args.end(), {"--pki", options.pki_dir->string()});
    for (const auto& name : options.cert_names) args.insert(args.end(), {"--cert-name", name});
    return args;
  }

  void write_routes() {
    // Written aside and renamed, so a request never reads a half-written file.
    auto tmp = dir_ / "routes.json.tmp";
    write_file(tmp, routes_.dump());
    std::filesystem::rename(tmp, dir_ / "routes.json");
  }

  std::filesystem::path dir_;
  ChildProcess child_;
  int port_ = 0;
  std::string origin_;
  std::string ca_path_;
  nlohmann::json routes_ = nlohmann::json::object();
  int next_body_ = 0;
};

}  // namespace testsupport
