/*
 * Checks the configuration that build_configuration assembles from make_embedded_pages: product
 * identity and bundle icons, the single main window and how it differs from the WindowSettings
 * defaults, the plugin settings, the parsed version, the default window icon's pixels and the kept
 * page table. The fixture builds one BuiltInConfiguration before the suite's first test and
 * deletes it after the last, so every TEST_F reads the same shared object. The EmbeddedPages tests
 * build their own tables to show that get_page decompresses exactly, that list_pages returns the
 * stored bytes and how CSP hashes combine. The last two tests call make_main_window_settings
 * directly with a scheme-less and a parsable origin.
 */
#include "config/configuration.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/fatal.h"
#include "platform/values/semver.h"
#include "platform/values/url.h"

namespace {

using namespace platform::shell;
using nlohmann::json;

// The page as it must decompress: two lines, each ended by CR LF, with U+2026 before "</p>".
const std::string kIndexPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Casewarden</title></head>\r\n"
    "<body><p>Casewarden wordt geladen\xE2\x80\xA6</p></body></html>\r\n";

// Copies the bytes one for one into a string, so page bytes compare with kIndexPage and print
// readably on failure.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Shares one built configuration across its tests; config_ is null until SetUpTestSuite runs, so
// config() is only usable inside the suite.
class BuiltConfiguration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once per suite rather than once per test, so all tests read the same object.
    config_ = new BuiltInConfiguration(casewarden::build_configuration(casewarden::make_embedded_pages()));
  }
  // Nulling the pointer after delete lets a later set-up start from a clean state.
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
  }
  static const BuiltInConfiguration& config() { return *config_; }
  // Expected URLs are built from the program's own deployment settings, so they follow its service
  // origin rather than a fixed text.
  static const casewarden::DeploymentSettings& deployment() { return casewarden::deployment_settings(); }

 private:
  static BuiltInConfiguration* config_;
};
// Out-of-class definition the static member needs; it holds null outside the suite's lifetime.
BuiltInConfiguration* BuiltConfiguration::config_ = nullptr;

TEST_F(BuiltConfiguration, IdentityAndPackaging) {
  const auto& c = config().configuration;
  EXPECT_EQ(c.product_name, "Casewarden");
  EXPECT_EQ(c.main_binary_name, "Casewarden");
  EXPECT_EQ(c.product_version, "0.1.1");
  EXPECT_EQ(c.app_identifier, "nl.casewarden.app");
  EXPECT_EQ(c.page_source_folder, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  // The bundle icons exist in the repository.
  for (const auto& icon : c.bundle.icons) {
    // Each relative icon path is joined to the source-directory macro; the check only needs the
    // file to open.
    std::ifstream file(std::string(CASEWARDEN_SOURCE_DIR) + "/" + icon, std::ios::binary);
    EXPECT_TRUE(file.good()) << icon;
  }
}

// Checks each changed key, then compares the whole record with a default WindowSettings altered in
// those seven keys (url, title, width, height, min_width, min_height, drag_drop_enabled), so any
// other field set away from its default fails the final equality.
TEST_F(BuiltConfiguration, MainWindowDiffersFromTheDefaultsInExactlySevenKeys) {
  const auto& windows = config().configuration.window_list;
  ASSERT_EQ(windows.size(), 1u);
  const WindowSettings& main = windows[0];

  // external() gives null unless the URL is of the External kind, so the assert guards the
  // dereferences below.
  const WindowUrl::External* start = main.url.external();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->url.scheme(), "https");
  // The start page is the service origin followed by /new.
  EXPECT_EQ(start->url.href(), std::string(deployment().service_origin) + "/new");

  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.title, "Casewarden");
  EXPECT_NE(main.title, WindowSettings::kPlaceholderTitle);
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 832);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.drag_drop_enabled);

  WindowSettings expected;
  EXPECT_TRUE(expected.drag_drop_enabled);  // so the false above is the program's own value
  // The URL is taken from the result because it was checked above; the other six keys are set by
  // hand.
  expected.url = main.url;
  expected.title = "Casewarden";
  expected.width = 1280;
  expected.height = 832;
  expected.min_width = 420;
  expected.min_height = 600;
  expected.drag_drop_enabled = false;
  EXPECT_EQ(main, expected);
}

// The size check of two makes any added plugin fail, and the listed names are checked absent one
// by one for clearer messages.
TEST_F(BuiltConfiguration, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const PluginSettings& settings = config().configuration.plugin_settings;
  EXPECT_EQ(settings.size(), 2u);
  for (const char* absent : {"fs", "opener", "dialog", "single-instance"})
    EXPECT_EQ(settings.count(absent), 0u) << absent;

  ASSERT_EQ(settings.count("deep-link"), 1u);
  // Compared as parsed JSON, so member order and spacing in the stored value do not matter.
  EXPECT_EQ(settings.at("deep-link"), json::parse(R"({"desktop": {"schemes": ["casewarden"]}})"));

  ASSERT_EQ(settings.count("updater"), 1u);
  const json& updater = settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  // Exactly two members, endpoints and pubkey, so any extra updater option fails.
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.contains("endpoints") && updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // The endpoint stays a text that parses as an https URL on the service origin.
  ASSERT_TRUE(updater["endpoints"][0].is_string());
  // Parsing and then reading href back checks that the text is a well-formed URL, not only that it
  // starts with the origin.
  auto endpoint = platform::Url::parse(updater["endpoints"][0].get<std::string>());
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->href(), std::string(deployment().service_origin) + "/downloads/latest.json");
  EXPECT_EQ(endpoint->scheme(), "https");
  ASSERT_TRUE(updater.contains("pubkey") && updater["pubkey"].is_string());
  // The key's length is pinned besides its equality with the deployment value, so an emptied or
  // cut deployment key fails too.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["pubkey"], std::string(deployment().updater_pubkey));
}

// The version in product_info must equal the SemVer parse of the configuration's version text,
// with no pre-release or build parts.
TEST_F(BuiltConfiguration, ProductInfoVersionIsTheParsedVersionText) {
  const ProductInfo& info = config().product_info;
  EXPECT_EQ(info.product_name, "Casewarden");
  auto parsed = platform::SemVer::parse(config().configuration.product_version);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(info.product_version, *parsed);
  EXPECT_EQ(info.product_version.major, 0u);
  EXPECT_EQ(info.product_version.minor, 1u);
  EXPECT_EQ(info.product_version.patch, 1u);
  EXPECT_TRUE(info.product_version.pre.empty());
  EXPECT_TRUE(info.product_version.build.empty());
  EXPECT_EQ(info.authors, "you");
  // Only the description's length is pinned, not its words.
  EXPECT_EQ(info.description.size(), 11u);
  EXPECT_EQ(info.package_name, "app");
}

TEST_F(BuiltConfiguration, DefaultWindowIconIsAnOrangeTileWithAWhiteEmblem) {
  const Image& icon = config().default_window_icon;
  ASSERT_NE(icon.rgba, nullptr);
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // Pixels are stored row by row, four bytes each with alpha last; e.g. (3, 16) starts at byte 4 ×
  // (16 × 32 + 3) = 2060.
  auto pixel = [&](unsigned x, unsigned y) { return icon.rgba + 4 * (y * 32 + x); };
  // Outside the curved corners: transparent.
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  // The tile near its left edge, beside the emblem: opaque orange.
  const std::uint8_t* tile = pixel(3, 16);
  // Ranges rather than exact values accept any shade that is opaque, strong in red, middling in
  // green and low in blue.
  EXPECT_GT(tile[3], 240);
  EXPECT_GT(tile[0], 200);
  EXPECT_GT(tile[1], 90);
  EXPECT_LT(tile[1], 170);
  EXPECT_LT(tile[2], 80);
  // The left half of the emblem: opaque white.
  const std::uint8_t* emblem = pixel(11, 14);
  // All four channels, alpha included, must be above 240.
  for (int channel = 0; channel < 4; ++channel) EXPECT_GT(emblem[channel], 240) << channel;
}

// The configuration keeps the page table it was built from, and a lookup through it gives the same
// decompressed page.
TEST_F(BuiltConfiguration, KeepsTheEmbeddedPagesHandedIn) {
  ASSERT_NE(config().embedded_pages, nullptr);
  auto page = config().embedded_pages->get_page("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(as_text(*page), kIndexPage);
}

TEST(EmbeddedIndexPage, DecompressesToTheDistPage) {
  EmbeddedPages pages = casewarden::make_embedded_pages();
  auto page = pages.get_page("/index.html");
  ASSERT_TRUE(page.has_value());
  // The size must equal kIndexPage's byte length, in which U+2026 counts as three bytes and each
  // CR LF as two.
  EXPECT_EQ(page->size(), 139u);
  EXPECT_EQ(as_text(*page), kIndexPage);

  // The page in dist/ is the one built in.
  std::ifstream dist(std::string(CASEWARDEN_SOURCE_DIR) + "/dist/index.html", std::ios::binary);
  ASSERT_TRUE(dist.good());
  // Reading in binary mode keeps the CR LF line ends so the comparison is byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dist), {}), kIndexPage);

  // Lookup is exact: no slash is added, none is stripped or collapsed, case is not folded and a
  // query is not removed.
  for (const char* other :
       {"index.html", "/", "", "/index.html/", "/INDEX.HTML", "/index.htm", "//index.html", "/index.html?x"}) {
    EXPECT_FALSE(pages.get_page(other).has_value()) << '"' << other << '"';
  }
  // A 12-byte view ending in NUL differs from the path by one byte; it must not be cut at the NUL
  // and match.
  EXPECT_FALSE(pages.get_page(std::string_view("/index.html\0", 12)).has_value());
}

TEST(EmbeddedIndexPage, ListsTheStoredCompressedBytes) {
  EmbeddedPages pages = casewarden::make_embedded_pages();
  const auto& list = pages.list_pages();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/index.html");
  // Stored data shorter than the page shows that the table keeps the compressed stream.
  EXPECT_LT(list[0].data.size(), 139u);
  // The listed bytes are the Brotli stream itself.
  std::vector<std::uint8_t> out(1024);
  std::size_t out_size = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(list[0].data.size(), list[0].data.data(), &out_size, out.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  // Shrinks the buffer to the decompressed length before comparing.
  out.resize(out_size);
  EXPECT_EQ(as_text(out), kIndexPage);
}

// Changing one returned buffer must not change what a later call returns, so each get_page result
// owns its bytes.
TEST(EmbeddedIndexPage, EachCallGetsABufferOfItsOwn) {
  EmbeddedPages pages = casewarden::make_embedded_pages();
  auto first = pages.get_page("/index.html");
  ASSERT_TRUE(first.has_value());
  (*first)[0] = 'X';
  auto second = pages.get_page("/index.html");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(as_text(*second), kIndexPage);
}

// The built-in table carries no CSP hashes; csp_hashes stays empty for a known, an unknown and an
// empty path.
TEST(EmbeddedIndexPage, HasNoContentSecurityHashes) {
  EmbeddedPages pages = casewarden::make_embedded_pages();
  EXPECT_TRUE(pages.shared_csp_hashes().empty());
  EXPECT_TRUE(pages.page_csp_hashes().empty());
  for (const char* path : {"/index.html", "/other.html", ""}) EXPECT_TRUE(pages.csp_hashes(path).empty()) << path;
}

// Builds a table from the built-in stream and four variants to show that get_page returns no
// value, rather than throwing, for data that does not decompress exactly.
TEST(EmbeddedPagesTable, DataThatDoesNotDecompressIsAbsent) {
  auto stored = casewarden::make_embedded_pages().list_pages()[0].data;
  std::vector<std::uint8_t> good(stored.begin(), stored.end());
  // Dropping the last four bytes leaves an unfinished stream, while the zero appended to a
  // complete stream is extra data after its end.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 4);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage(40, 0xff);
  std::vector<std::uint8_t> empty;

  // The two empty arguments give no shared and no per-path CSP hashes.
  EmbeddedPages pages(
      {{"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}, {"/empty", empty}},
      {}, {});
  EXPECT_TRUE(pages.get_page("/good").has_value());
  for (const char* path : {"/truncated", "/trailing", "/garbage", "/empty"}) {
    EXPECT_FALSE(pages.get_page(path).has_value()) << path;
  }
  // Listing keeps table order and the bytes as stored.
  ASSERT_EQ(pages.list_pages().size(), 5u);
  EXPECT_EQ(pages.list_pages()[1].path, "/truncated");
  EXPECT_EQ(pages.list_pages()[1].data.size(), truncated.size());
  // prepare() runs over a table holding bad entries; the test needs it only to return without
  // throwing.
  pages.prepare();
}

// csp_hashes gives the shared hashes first and then those stored under exactly the same path;
// "a.html" without its slash gets only the shared ones.
TEST(EmbeddedPagesTable, CspHashesAreSharedThenThoseOfExactlyThePath) {
  CspHash shared{CspHash::Kind::Script, "'sha256-shared'"};
  CspHash own{CspHash::Kind::Style, "'sha256-own'"};
  EmbeddedPages pages({}, {shared}, {{"/a.html", {own}}});
  EXPECT_EQ(pages.csp_hashes("/a.html"), (std::vector<CspHash>{shared, own}));
  EXPECT_EQ(pages.csp_hashes("a.html"), (std::vector<CspHash>{shared}));
  EXPECT_EQ(pages.csp_hashes("/b.html"), (std::vector<CspHash>{shared}));
}

// A scheme-less origin must throw platform::FatalError carrying the URL parser's own message and
// also write a report to stderr.
TEST(MainWindowStartUrl, AnOriginWithoutSchemeIsFatal) {
  auto parse_error = platform::Url::parse("casewarden.example/new");
  ASSERT_FALSE(parse_error.ok());
  // The expected text comes from the parser's error, so its wording is not copied into the test.
  const std::string message = platform::unwrap_failed_message(parse_error.error().display());

  testing::internal::CaptureStderr();
  try {
    (void)casewarden::make_main_window_settings("casewarden.example", "Casewarden");
    // Reached only when make_main_window_settings returns instead of throwing.
    ADD_FAILURE() << "no fatal error";
  } catch (const platform::FatalError& e) {
    EXPECT_EQ(e.message(), message);
  }
  std::string report = testing::internal::GetCapturedStderr();
  // The captured report must hold this location text as well as the message.
  EXPECT_NE(report.find("src\\lib:61:14"), std::string::npos) << report;
  EXPECT_NE(report.find(message), std::string::npos) << report;
}

// Any parsable origin, port included, gets /new appended to give the start page.
TEST(MainWindowStartUrl, AnyParsableOriginGivesItsNewPage) {
  WindowSettings w = casewarden::make_main_window_settings("https://casewarden.localhost:8443", "Casewarden");
  ASSERT_NE(w.url.external(), nullptr);
  EXPECT_EQ(w.url.external()->url.href(), "https://casewarden.localhost:8443/new");
}

}  // namespace
