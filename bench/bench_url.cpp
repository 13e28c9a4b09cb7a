// URL parsing throughput over every case of the web platform's URL test data, and origin
// pattern matching; items per second is URLs per second. Each is held against, in the same run:
//   parsing  - libcurl's URL API (a well-kept parser, of RFC 3986 with browser leniencies rather
//              than of the WHATWG standard), parsing the same inputs against the same bases and
//              giving back the normalised URL text, as ours does; and a floor: a copy of each input
//              into a string of its own, the least any parser that gives back a URL text does;
//   patterns - the floor of this one pattern: comparing the URL's origin text with the pattern's.
// The figures are printed side by side at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/values/url.h"
#include "platform/values/url_pattern.h"
#include "values/url_test_data.h"

namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
};

struct CurlUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrl>;

// Any scheme, as the WHATWG parser takes any.
constexpr unsigned kCurlFlags = CURLU_NON_SUPPORT_SCHEME;

CurlUrlPtr curl_parse(const std::string& text) {
  CurlUrlPtr url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kCurlFlags) != CURLUE_OK) url.reset();
  return url;
}

// The cases whose base, if any, both parsers take, so that both parse the same inputs.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    for (const auto& c : url_test::load("urltestdata.json")) {
      if (!c.is_object()) continue;
      Case item{c["input"].get<std::string>(), std::nullopt};
      if (c["base"].is_string()) {
        item.base = c["base"].get<std::string>();
        if (!platform::Url::parse(*item.base) || !curl_parse(*item.base)) continue;
      }
      out.push_back(std::move(item));
    }
    return out;
  }();
  return all;
}

void set_urls_processed(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(per_iteration)));
}

void BM_ParseUrlTestData(benchmark::State& state) {
  struct Parsed {
    std::string input;
    std::optional<platform::Url> base;
  };
  std::vector<Parsed> all;
  for (const auto& c : cases()) {
    all.push_back({c.input, c.base ? std::optional(platform::Url::parse(*c.base).value()) : std::nullopt});
  }
  for (auto _ : state) {
    for (const auto& c : all) {
      auto url = platform::Url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  set_urls_processed(state, all.size());
}
BENCHMARK(BM_ParseUrlTestData);

void BM_ParseUrlTestDataLibcurl(benchmark::State& state) {
  struct Parsed {
    std::string input;
    CurlUrlPtr base;
  };
  std::vector<Parsed> all;
  for (const auto& c : cases()) all.push_back({c.input, c.base ? curl_parse(*c.base) : nullptr});
  for (auto _ : state) {
    for (const auto& c : all) {
      CurlUrlPtr url(c.base ? curl_url_dup(c.base.get()) : curl_url());
      char* text = nullptr;
      if (curl_url_set(url.get(), CURLUPART_URL, c.input.c_str(), kCurlFlags) == CURLUE_OK &&
          curl_url_get(url.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
        benchmark::DoNotOptimize(text);
        curl_free(text);
      }
    }
  }
  set_urls_processed(state, all.size());
}
BENCHMARK(BM_ParseUrlTestDataLibcurl);

void BM_ParseUrlTestDataFloorCopy(benchmark::State& state) {
  const auto& all = cases();
  for (auto _ : state) {
    for (const auto& c : all) {
      std::string copy = c.input;
      benchmark::DoNotOptimize(copy.data());
    }
  }
  set_urls_processed(state, all.size());
}
BENCHMARK(BM_ParseUrlTestDataFloorCopy);

const std::vector<platform::Url>& pattern_urls() {
  static const std::vector<platform::Url> urls = {
      platform::Url::parse("https://casewarden.example/new?x=1#top").value(),
      platform::Url::parse("https://casewarden.example@evil.example/").value(),
      platform::Url::parse("http://casewarden.example/new").value(),
      platform::Url::parse("https://casewarden.example/a/b/c/d/e/f/g").value(),
  };
  return urls;
}
const char* const kOrigin = "https://casewarden.example";

void BM_OriginPatternTest(benchmark::State& state) {
  const auto pattern = platform::parse_origin_pattern(kOrigin).value();
  for (auto _ : state) {
    for (const auto& url : pattern_urls()) benchmark::DoNotOptimize(pattern.test(url));
  }
  set_urls_processed(state, pattern_urls().size());
}
BENCHMARK(BM_OriginPatternTest);

void BM_OriginPatternTestFloorOriginText(benchmark::State& state) {
  // Only a floor if it answers as the pattern does.
  const auto pattern = platform::parse_origin_pattern(kOrigin).value();
  for (const auto& url : pattern_urls()) {
    if ((url.origin() == kOrigin) != pattern.test(url)) {
      state.SkipWithError(("the origin text answers otherwise than the pattern for " + url.href()).c_str());
      return;
    }
  }
  const std::string origin = kOrigin;
  for (auto _ : state) {
    for (const auto& url : pattern_urls()) benchmark::DoNotOptimize(url.origin() == origin);
  }
  set_urls_processed(state, pattern_urls().size());
}
BENCHMARK(BM_OriginPatternTestFloorOriginText);

// The usual table, then each figure beside what it is held against.
class HeldAgainstReporter : public benchmark::ConsoleReporter {
 public:
  // In colour only on a terminal, as the library's own main does.
  HeldAgainstReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end() && rate->second > 0) {
        ns_per_url_[run.benchmark_name()] = 1e9 / rate->second;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    GetOutputStream() << "\nns per URL, held against what is beside it (same run):\n";
    row("parsing: ours (WHATWG URL standard)", "BM_ParseUrlTestData", nullptr);
    row("parsing: libcurl's URL API, " LIBCURL_VERSION, "BM_ParseUrlTestDataLibcurl", "BM_ParseUrlTestData");
    row("parsing floor: a copy of each input", "BM_ParseUrlTestDataFloorCopy", "BM_ParseUrlTestData");
    row("origin pattern: ours", "BM_OriginPatternTest", nullptr);
    row("origin pattern floor: origin text compared", "BM_OriginPatternTestFloorOriginText", "BM_OriginPatternTest");
  }

 private:
  // With ours, the ratio of ours to this one.
  void row(const char* label, const char* name, const char* ours) {
    auto it = ns_per_url_.find(name);
    if (it == ns_per_url_.end()) return;
    std::ostream& out = GetOutputStream();
    out << "  " << std::left << std::setw(48) << label << std::right << std::fixed << std::setprecision(1)
        << std::setw(10) << it->second << " ns";
    if (auto own = ours ? ns_per_url_.find(ours) : ns_per_url_.end(); own != ns_per_url_.end()) {
      out << "   ours: " << own->second << " ns, " << std::setprecision(2) << own->second / it->second
          << " times this one's";
    }
    out << "\n";
  }

  std::map<std::string, double> ns_per_url_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  HeldAgainstReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
