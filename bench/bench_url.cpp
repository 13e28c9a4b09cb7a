// URL parsing throughput over every case of the web platform's URL test data, and origin
// pattern matching; items per second is URLs per second.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/values/url.h"
#include "platform/values/url_pattern.h"
#include "values/url_test_data.h"

namespace {

struct Case {
  std::string input;
  std::optional<platform::Url> base;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    for (const auto& c : url_test::load("urltestdata.json")) {
      if (!c.is_object()) continue;
      Case item{c["input"].get<std::string>(), std::nullopt};
      if (c["base"].is_string()) {
        auto base = platform::Url::parse(c["base"].get<std::string>());
        if (!base) continue;
        item.base = std::move(base.value());
      }
      out.push_back(std::move(item));
    }
    return out;
  }();
  return all;
}

void BM_ParseUrlTestData(benchmark::State& state) {
  const auto& all = cases();
  for (auto _ : state) {
    for (const auto& c : all) {
      auto url = platform::Url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ParseUrlTestData);

void BM_OriginPatternTest(benchmark::State& state) {
  const auto pattern = platform::parse_origin_pattern("https://casewarden.example").value();
  const std::vector<platform::Url> urls = {
      platform::Url::parse("https://casewarden.example/new?x=1#top").value(),
      platform::Url::parse("https://casewarden.example@evil.example/").value(),
      platform::Url::parse("http://casewarden.example/new").value(),
      platform::Url::parse("https://casewarden.example/a/b/c/d/e/f/g").value(),
  };
  for (auto _ : state) {
    for (const auto& url : urls) benchmark::DoNotOptimize(pattern.test(url));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_OriginPatternTest);

}  // namespace

BENCHMARK_MAIN();
