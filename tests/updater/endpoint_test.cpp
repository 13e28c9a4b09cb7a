// The check and the download against a real HTTPS server on loopback, with packages signed by
// the minisign program.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/updater/updater.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"

namespace {

using namespace platform::updater;
using nlohmann::json;
using testsupport::HttpsRoute;
using testsupport::HttpsTestServer;

// Route the manifest is served on; checker() points at it, and offer() and serve_manifest()
// replace its answer.
const char kManifestPath[] = "/downloads/latest.json";
// Route of the package; manifest_for() puts this route's full URL into the manifest, so a check
// offers a download from the same server.
const char kPackagePath[] = "/downloads/casewarden-0.2.0-setup.exe";

// Every test in the suite shares one server, two key pairs, one package and its signatures.
// SetUpTestSuite() builds them once, and each test changes only the server's routes. The static
// members are raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so the
// server and keys outlive every test.
class UpdateEndpoint : public testing::Test {
 protected:
  // The temporary directory comes first because the keys, the package file and the signature files
  // are all written into it. The package is written to disk before any signing, since the minisign
  // program signs a file, not a string.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testsupport::make_temp_dir("casewarden-endpoint-"));
    server_ = new HttpsTestServer();
    keys_ = new testsupport::MinisignKeyPair(testsupport::minisign_generate(*dir_, "release"));
    other_keys_ = new testsupport::MinisignKeyPair(testsupport::minisign_generate(*dir_, "other"));
    std::string content = "MZ";
    // The package starts with the two given bytes and then holds 200000 bytes from a fixed formula
    // (i = 0 gives 7, i = 1 gives 38), 200002 bytes in all. This makes it large enough that a
    // mid-body cut and a one-byte change are meaningful.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 31 + 7) % 256);
    package_ = new std::string(content);
    testsupport::write_file(*dir_ / "package.exe", content);
    // Only the Base64 form of the signature file is kept, because that is what a manifest's
    // "signature" field carries.
    signature_ = new std::string(testsupport::minisign_sign(*keys_, *dir_ / "package.exe").base64);
    // The legacy-format signature goes to its own output file so it does not replace the default
    // one. The whole file object is kept because DownloadFailures edits its plain text.
    legacy_signature_ = new testsupport::MinisignSignatureFile(testsupport::minisign_sign(
        *keys_, *dir_ / "package.exe", {.legacy = true, .output = *dir_ / "legacy.minisig"}));
    // Same package signed with the other key, so verification meets a valid signature from a key
    // the checker was not given.
    other_signature_ = new std::string(
        testsupport::minisign_sign(*other_keys_, *dir_ / "package.exe", {.output = *dir_ / "other.minisig"}).base64);
  }
  // The server is stopped before its files' directory is removed. dir_ is deleted last because
  // remove_all still dereferences it.
  static void TearDownTestSuite() {
    delete server_;
    std::filesystem::remove_all(*dir_);
    delete other_signature_;
    delete legacy_signature_;
    delete signature_;
    delete package_;
    delete other_keys_;
    delete keys_;
    delete dir_;
  }
  // Clears the routes and the request record so each test sees only its own requests. The exact
  // request counts asserted below depend on this.
  void SetUp() override {
    server_->clear_routes();
    server_->clear_requests();
  }

  // The checker trusts the release key and reports running version 0.1.1, which every expected
  // offer below is compared against. ca defaults to this server's CA; passing nullopt leaves the
  // client with only the system's trust store. Endpoints are parsed as given, so an http URL also
  // gets through.
  static UpdateChecker checker_for(const std::vector<std::string>& endpoints,
                                   std::optional<std::string> ca = server_->ca_path()) {
    UpdaterSettings settings{{}, keys_->pubkey_base64()};
    for (const auto& e : endpoints) settings.endpoints.push_back(platform::Url::parse(e).value());
    CheckerOptions options{"Casewarden", platform::SemVer::parse("0.1.1").value(), {"--minimized"}, std::move(ca)};
    return make_update_checker(settings, std::move(options)).value();
  }
  // One endpoint: the manifest route of the shared server.
  static UpdateChecker checker() { return checker_for({server_->url(kManifestPath)}); }

  static void serve_manifest(const json& manifest) {
    server_->set_route(kManifestPath, {.status = 200, .body = manifest.dump()});
  }
  // Builds the top-level url/signature form of the manifest, pointing at the package route. The
  // default "v0.2.0" is reported as 0.2.0, which is newer than 0.1.1, so it is offered.
  static json manifest_for(const std::string& signature, const std::string& version = "v0.2.0") {
    return {{"version", version}, {"url", server_->url(kPackagePath)}, {"signature", signature}};
  }

  // Offers `package_` signed by `signature` and returns what the check reports.
  static AvailableUpdate offer(const std::string& signature) {
    // Throws rather than asserting, because gtest's ASSERT macros cannot be used in a function
    // that returns a value; gtest then reports the uncaught exception as a failure of the calling
    // test.
    serve_manifest(manifest_for(signature));
    auto update = check_for_update(checker());
    if (!update.ok()) throw std::runtime_error(update.error().message);
    if (!update->has_value()) throw std::runtime_error("no update offered");
    return **update;
  }

  // Only the names are kept, so tests can compare them with an exact set and catch any extra
  // header. Repeated header names collapse into one entry.
  static std::set<std::string> header_names(const testsupport::RecordedRequest& r) {
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) names.insert(k);
    return names;
  }

  // Set once in SetUpTestSuite and read by every test through the static helpers.
  static std::filesystem::path* dir_;
  static HttpsTestServer* server_;
  static testsupport::MinisignKeyPair* keys_;
  static testsupport::MinisignKeyPair* other_keys_;
  static std::string* package_;
  static std::string* signature_;
  static testsupport::MinisignSignatureFile* legacy_signature_;
  static std::string* other_signature_;
};

// Definitions of the static members declared in the fixture.
std::filesystem::path* UpdateEndpoint::dir_;
HttpsTestServer* UpdateEndpoint::server_;
testsupport::MinisignKeyPair* UpdateEndpoint::keys_;
testsupport::MinisignKeyPair* UpdateEndpoint::other_keys_;
std::string* UpdateEndpoint::package_;
std::string* UpdateEndpoint::signature_;
testsupport::MinisignSignatureFile* UpdateEndpoint::legacy_signature_;
std::string* UpdateEndpoint::other_signature_;

TEST_F(UpdateEndpoint, CheckRequestSendsOnlyItsHeaders) {
  // 204 means no update, whatever the body: the check succeeds with an empty optional.
  server_->set_route(kManifestPath, {.status = 204});
  auto result = check_for_update(checker());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(result->has_value());

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kManifestPath);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "casewarden-updater/1.0.0");
  // An exact set, so any header beyond these three fails the test.
  EXPECT_EQ(header_names(seen[0]), (std::set<std::string>{"Host", "User-Agent", "Accept"}));
}

// The facility names itself, whatever program it serves and whatever that program's version.
TEST_F(UpdateEndpoint, CheckAndDownloadCarryTheFacilitysOwnProductToken) {
  server_->set_route(kPackagePath, {.body = *package_});
  // 9.0.0 is newer than both running versions below (0.1.1 and 3.4.5-rc.1), so each checker gets
  // an offer.
  serve_manifest(manifest_for(*signature_, "9.0.0"));
  struct Case {
    const char* app_name;
    const char* version;
  };
  // The app name and version change between the cases, but the User-Agent expected for every
  // request stays the same.
  for (const Case& c : {Case{"Casewarden", "0.1.1"}, Case{"Another", "3.4.5-rc.1"}}) {
    SCOPED_TRACE(c.app_name);
    // Cleared for each case, so exactly three requests are seen: the check, then one per download
    // form.
    server_->clear_requests();
    // Built by hand instead of through checker_for() because the app name and version vary with
    // the case.
    UpdaterSettings settings{{platform::Url::parse(server_->url(kManifestPath)).value()}, keys_->pubkey_base64()};
    CheckerOptions options{c.app_name, platform::SemVer::parse(c.version).value(), {}, server_->ca_path()};
    auto checker = make_update_checker(settings, std::move(options)).value();
    auto update = check_for_update(checker);
    ASSERT_TRUE(update.ok()) << update.error().message;
    ASSERT_TRUE(update->has_value());
    // Both ways of downloading.
    ASSERT_TRUE(download_update(**update).ok());
    ASSERT_TRUE(download_update(checker, **update).ok());

    auto seen = server_->requests();
    // Index 0 is the check; indexes 1 and 2 are the two downloads, in call order.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, kManifestPath);
    for (const auto& request : seen) {
      EXPECT_EQ(request.header("User-Agent"), "casewarden-updater/1.0.0") << request.target;
    }
    EXPECT_EQ(seen[1].target, kPackagePath);
    EXPECT_EQ(seen[2].target, kPackagePath);
  }
}

TEST_F(UpdateEndpoint, CheckAnswers) {
  const std::string plain_entry_url = server_->url("/plain.exe");
  struct Case {
    std::string name;
    HttpsRoute route;
    std::string offered;  // version of the offered update; empty: none
    std::string error;    // empty: the check succeeds
  };
  // Shared text for failures caused by the status code (404, 500, 302, and in
  // EndpointsAreTriedInOrder 503); the status is not part of the message.
  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  // A 404 that carries a valid manifest still fails, so the status is judged before the body. A
  // 201 with a manifest counts as success. A key repeated inside the server's own "build" value is
  // ignored. The last case has version 0.0.1, older than 0.1.1, yet the missing platform entry is
  // still reported as an error instead of "no update".
  const std::vector<Case> cases = {
      {"204 with a body", {.status = 204, .body = "not even json"}, "", ""},
      {"running version offered", {.body = manifest_for(*signature_, "0.1.1").dump()}, "", ""},
      {"older version offered", {.body = manifest_for(*signature_, "0.1.0").dump()}, "", ""},
      {"newer version with a v", {.body = manifest_for(*signature_, "v0.2.0").dump()}, "0.2.0", ""},
      {"newer pre-release", {.body = manifest_for(*signature_, "0.1.2-beta.1").dump()}, "0.1.2-beta.1", ""},
      {"201 with a manifest", {.status = 201, .body = manifest_for(*signature_).dump()}, "0.2.0", ""},
      {"404", {.status = 404, .body = manifest_for(*signature_).dump()}, "", no_release},
      {"500", {.status = 500}, "", no_release},
      {"302 without a location", {.status = 302}, "", no_release},
      {"body not JSON", {.body = "<html>maintenance</html>"}, "", "error decoding response body"},
      {"empty 200", {.body = ""}, "", "error decoding response body"},
      {"version and name",
       {.body = R"({"version": "0.2.0", "name": "0.2.0", "url": "https://a.test/", "signature": "s"})"},
       "",
       "duplicate field `version`"},
      {"url twice",
       {.body = R"({"version": "0.2.0", "url": "https://a.test/", "url": "https://a.test/", "signature": "s"})"},
       "",
       "duplicate field `url`"},
      {"a repeat inside a value of the server's own",
       {.body = R"({"version": "0.2.0", "build": {"id": 1, "id": 2}, "url": "https://a.test/", "signature": "s"})"},
       "0.2.0",
       ""},
      {"no url", {.body = R"({"version": "0.2.0"})"}, "", "the `url` field was not set on the updater response"},
      {"pub_date not RFC 3339",
       {.body = R"({"version": "0.2.0", "pub_date": "yesterday", "url": "https://a.test/", "signature": "s"})"},
       "",
       "invalid value: string \"yesterday\", expected an RFC 3339 date-time"},
      {"no entry for this build, older version",
       {.body = R"({"version": "0.0.1", "platforms": {"linux-x86_64": {"url": "https://a.test/", "signature": "s"}}})"},
       "",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Same route replaced each time; SetUp is not run between the cases of this loop.
    server_->set_route(kManifestPath, c.route);
    auto result = check_for_update(checker());
    // An expected error is compared as exact text; continue then skips the offer checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Success with no offer, as with 204, an equal version or an older version.
    if (c.offered.empty()) {
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version, c.offered);
    }
  }
}

TEST_F(UpdateEndpoint, OfferedUpdateCarriesTheRelease) {
  // "vv0.2.0" becomes "0.2.0" because every leading lower-case v is stripped. The nsis entry is
  // chosen over the plain one because it comes first in this build's platform keys. The plain
  // entry's signature "plain" would fail verification, so the successful download below also
  // confirms which entry was used.
  json manifest = {{"version", "vv0.2.0"},
                   {"notes", "Nieuwe versie"},
                   {"pub_date", "2025-01-31T12:00:00+01:00"},
                   {"platforms",
                    {{"windows-x86_64", {{"url", server_->url("/plain.exe")}, {"signature", "plain"}}},
                     {"windows-x86_64-nsis", {{"url", server_->url(kPackagePath)}, {"signature", *signature_}}},
                     {"linux-x86_64", {{"url", "https://elsewhere.test/x"}, {"signature", "x"}}}}}};
  serve_manifest(manifest);
  server_->set_route(kPackagePath, {.body = *package_});
  auto result = check_for_update(checker());
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  const AvailableUpdate& u = **result;
  EXPECT_EQ(u.version, "0.2.0");
  EXPECT_EQ(u.parsed_version, platform::SemVer::parse("0.2.0").value());
  // current_version comes from the checker's options, not from the manifest.
  EXPECT_EQ(u.current_version, "0.1.1");
  EXPECT_EQ(u.notes, "Nieuwe versie");
  EXPECT_EQ(u.pub_date, "2025-01-31T12:00:00+01:00");
  EXPECT_EQ(u.download_url.href(), server_->url(kPackagePath));
  EXPECT_EQ(u.signature, *signature_);
  EXPECT_EQ(u.target, "windows-x86_64-nsis");
  // raw_json holds the whole manifest, including the entries for other platforms.
  EXPECT_EQ(u.raw_json, manifest);
  EXPECT_EQ(u.app_name, "Casewarden");
  EXPECT_EQ(u.start_arguments, std::vector<std::string>{"--minimized"});

  // Only the update is passed in: it carries what the download needs (URL, signature, key,
  // User-Agent and CA path), as the hand-built update in StopAbandonsAServerThatNeverAnswers
  // shows.
  auto package = download_update(u);
  ASSERT_TRUE(package.ok()) << package.error().message;
  EXPECT_EQ(std::string(package->begin(), package->end()), *package_);
}

TEST_F(UpdateEndpoint, PlaceholdersAreFilledBeforeTheRequest) {
  // The route is given without the query, and the 204 answer comes back for a request whose target
  // carries one.
  server_->set_route("/windows/x86_64/0.1.1", {.status = 204});
  auto c = checker_for({server_->origin() + "/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}"});
  auto result = check_for_update(c);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // Tracing the placeholders: {{target}} → windows, {{arch}} → x86_64, {{current_version}} →
  // 0.1.1, {{bundle_type}} → nsis. The query part is filled in as well.
  EXPECT_EQ(seen[0].target, "/windows/x86_64/0.1.1?kind=nsis");
}

TEST_F(UpdateEndpoint, EndpointsAreTriedInOrder) {
  // The first endpoint fails with 503, so the check moves on to the second, which offers 0.2.0.
  server_->set_route("/first.json", {.status = 503});
  server_->set_route("/second.json", {.body = manifest_for(*signature_).dump()});
  auto result = check_for_update(checker_for({server_->url("/first.json"), server_->url("/second.json")}));
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.2.0");

  // With both endpoints failing, the error is the generic one; neither status code appears in it.
  server_->set_route("/second.json", {.status = 404});
  result = check_for_update(checker_for({server_->url("/first.json"), server_->url("/second.json")}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdateEndpoint, TransportFailuresCarryTheClientText) {
  std::string closed_origin;
  {
    HttpsTestServer gone;
    closed_origin = gone.origin();
  }
  auto refused = check_for_update(checker_for({closed_origin + kManifestPath}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("Failed to connect to 127.0.0.1 port"), std::string::npos)
      << refused.error().message;

  server_->set_route(kManifestPath, {.status = 204});
  // A certificate from a CA the client was not given, or only the system's trust store.
  HttpsTestServer stranger;
  stranger.set_route(kManifestPath, {.status = 204});
  // Both a foreign CA (the shared server's) and no CA at all (system trust store only) are tried;
  // either way the stranger's certificate is rejected.
  for (const auto& ca : {std::optional<std::string>(server_->ca_path()), std::optional<std::string>()}) {
    auto untrusted = check_for_update(checker_for({stranger.url(kManifestPath)}, ca));
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos)
        << untrusted.error().message;
  }
  // No request is recorded because the TLS handshake fails before any HTTP request is sent.
  EXPECT_TRUE(stranger.requests().empty());

  // A trusted CA, but a certificate made out to another name.
  HttpsTestServer misnamed({.cert_names = {"DNS:elsewhere.test"}});
  misnamed.set_route(kManifestPath, {.status = 204});
  auto wrong_name = check_for_update(checker_for({misnamed.url(kManifestPath)}, misnamed.ca_path()));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().message.find("127.0.0.1"), std::string::npos) << wrong_name.error().message;
  EXPECT_TRUE(misnamed.requests().empty());
}

TEST_F(UpdateEndpoint, ProtocolsOtherThanHttpsAreNeverUsed) {
  // Settings read from configuration refuse such endpoints; one put together by hand still does
  // not reach the network over plain HTTP.
  auto result = check_for_update(checker_for({"http://127.0.0.1:9/latest.json"}));
  // The check fails without a server listening on port 9 being needed, and the message names the
  // scheme.
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("http"), std::string::npos) << result.error().message;
}

TEST_F(UpdateEndpoint, DownloadRequestAndVerifiedPackage) {
  server_->set_route(kPackagePath, {.body = *package_});
  // Both the default and the legacy signature format verify the same package. Requests are cleared
  // each round, so index 0 is the check and index 1 is the download.
  for (const auto& signature : {*signature_, legacy_signature_->base64}) {
    server_->clear_requests();
    auto update = offer(signature);
    auto package = download_update(update);
    ASSERT_TRUE(package.ok()) << package.error().message;
    EXPECT_EQ(std::string(package->begin(), package->end()), *package_);

    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, kPackagePath);
    // Download requests ask for octet-stream, whereas the check asks for JSON; the User-Agent is
    // the same for both.
    EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream");
    EXPECT_EQ(seen[1].header("User-Agent"), seen[0].header("User-Agent"));
    EXPECT_EQ(header_names(seen[1]), (std::set<std::string>{"Host", "User-Agent", "Accept"}));
  }

  // Through the checker as well; and a body whose length is not announced.
  server_->set_route(kPackagePath, {.body = *package_, .no_content_length = true});
  // The checker is made separately from the one offer() builds internally, so the download through
  // a checker is not tied to the check's own checker.
  auto c = checker();
  auto update = offer(*signature_);
  auto package = download_update(c, update);
  ASSERT_TRUE(package.ok()) << package.error().message;
  // Without a Content-Length the body is read until the connection closes, and every byte arrives.
  EXPECT_EQ(package->size(), package_->size());
}

TEST_F(UpdateEndpoint, DownloadFailures) {
  std::string changed = *package_;
  // Flips bit 0x40 of the byte 1000 places from the end (index 199002 of 200002). The length is
  // unchanged, so only signature verification can notice.
  changed[changed.size() - 1000] ^= 0x40;
  // Inserts "x" at the start of the trusted comment text: 18 is the length of "\ntrusted comment:
  // " (1 + 17). The edited file is Base64-encoded again, so the signature still decodes but no
  // longer verifies.
  auto trusted_changed = [] {
    std::string text = legacy_signature_->text;
    auto at = text.find("\ntrusted comment: ") + 18;
    text.insert(at, "x");
    return testsupport::base64_encode(text);
  }();
  // A signature file whose comment line contains a byte that is not valid UTF-8. The matching case
  // expects this Base64 text itself to appear in the error.
  const std::string not_utf8 = testsupport::base64_encode("untrusted comment: \x80\n");

  struct Case {
    std::string name;
    HttpsRoute route;
    std::string signature;
    std::string error;     // exact text, or
    std::string contains;  // a part of the HTTP client's text
  };
  // The reason phrase a server sends ("Weg") is replaced by the standard phrase for its code, and
  // 599 has none. An empty body fails as a verification failure, not as a separate error. '@' is
  // byte 64, so the Base64 decoder stops at offset 0.
  const std::vector<Case> cases = {
      {"404", {.status = 404, .body = "missing"}, *signature_, "Download request failed with status: 404 Not Found", ""},
      {"404 with its own reason phrase", {.status = 404, .reason = "Weg"}, *signature_,
       "Download request failed with status: 404 Not Found", ""},
      {"500", {.status = 500}, *signature_, "Download request failed with status: 500 Internal Server Error", ""},
      {"code without a reason phrase", {.status = 599, .reason = ""}, *signature_,
       "Download request failed with status: 599 <unknown status code>", ""},
      {"connection closed mid-body", {.body = *package_, .close_after = package_->size() / 2}, *signature_, "",
       "transfer closed with"},
      {"package changed by one byte", {.body = changed}, *signature_, "The signature verification failed", ""},
      {"signed with another key", {.body = *package_}, *other_signature_,
       "The signature was created with a different key than the one provided", ""},
      {"trusted comment changed", {.body = *package_}, trusted_changed, "The signature verification failed", ""},
      {"garbage Base64 signature", {.body = *package_}, "@@@@", "Invalid symbol 64, offset 0.", ""},
      {"empty body", {.body = ""}, *signature_, "The signature verification failed", ""},
      {"signature not UTF-8", {.body = *package_}, not_utf8, "", not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_route(kPackagePath, c.route);
    // Each case serves a fresh manifest carrying that case's signature, so the package and its
    // signature vary independently.
    auto update = offer(c.signature);
    auto package = download_update(update);
    ASSERT_FALSE(package.ok());
    if (!c.error.empty()) EXPECT_EQ(package.error().message, c.error);
    else EXPECT_NE(package.error().message.find(c.contains), std::string::npos) << package.error().message;
  }
}

TEST_F(UpdateEndpoint, StopAbandonsAServerThatNeverAnswers) {
  // Both routes hang, so neither the check nor the download can end on the server's answer.
  server_->set_route(kManifestPath, {.hang = true});
  server_->set_route(kPackagePath, {.hang = true});
  auto c = checker();
  // Built by hand so the download can start without a check, which would itself hang on the
  // manifest route.
  AvailableUpdate update{.version = "0.2.0",
                         .download_url = platform::Url::parse(server_->url(kPackagePath)).value(),
                         .signature = *signature_,
                         .pubkey = keys_->pubkey_base64(),
                         .user_agent = c.user_agent(),
                         .ca_bundle_path = server_->ca_path()};

  // Separate sources so the check and the download are stopped independently.
  std::stop_source check_stop, download_stop;
  // Stays empty until the check returns, which shows whether it finished before the stop.
  std::optional<platform::Result<std::optional<AvailableUpdate>>> check_result;
  // Only whether it succeeded: keeping the whole result trips a false GCC 12 warning at -O2.
  std::optional<bool> download_result;
  // Both lambdas capture locals by reference. The explicit joins below happen before the results
  // are read, and each join makes its thread's writes visible to this thread.
  std::jthread check_thread([&] { check_result.emplace(check_for_update(c, check_stop.get_token())); });
  std::jthread download_thread([&] {
    download_result = download_update(update, download_stop.get_token()).ok();
  });
  // Both are waiting on the server, not failing on their own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 s neither result is set, so both calls were still blocked on the server.
  EXPECT_FALSE(check_result.has_value());
  EXPECT_FALSE(download_result.has_value());

  // Only after these requests may the calls return, and each must report failure.
  check_stop.request_stop();
  download_stop.request_stop();
  check_thread.join();
  download_thread.join();
  ASSERT_TRUE(check_result.has_value());
  ASSERT_TRUE(download_result.has_value());
  EXPECT_FALSE(check_result->ok());
  EXPECT_FALSE(*download_result);
}

}  // namespace
