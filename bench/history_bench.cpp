// Paging and searching a full kept history: the settings page asks for a page on every keystroke
// of its search box.

#include "dictation_history/history.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace dh = tolvi::dictation_history;

std::vector<dh::Entry> full_history() {
  static const char* const kWords[] = {"Meeting", "notes", "caf\xC3\xA9", "about", "the",
                                       "Quarterly", "plan", "\xC3\x89t\xC3\xA9", "send", "draft"};
  std::vector<dh::Entry> entries;
  entries.reserve(dh::kMaxEntries);
  for (std::size_t i = 0; i < dh::kMaxEntries; ++i) {
    std::string text;
    for (std::size_t w = 0; w < 40; ++w) {
      if (w) text += ' ';
      text += kWords[(i * 7 + w * 3) % std::size(kWords)];
    }
    entries.push_back(dh::Entry{std::move(text), 1'700'000'000'000 + i});
  }
  return entries;
}

void BM_FirstPage(benchmark::State& state) {
  auto entries = full_history();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dh::page_of(entries, 30, std::nullopt, std::nullopt));
  }
}
BENCHMARK(BM_FirstPage);

void BM_SearchNoMatch(benchmark::State& state) {
  auto entries = full_history();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dh::page_of(entries, 30, std::nullopt, "  Zebra  "));
  }
}
BENCHMARK(BM_SearchNoMatch);

void BM_SearchAccented(benchmark::State& state) {
  auto entries = full_history();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dh::page_of(entries, 30, std::nullopt, "\xC3\x89T\xC3\x89 SEND"));
  }
}
BENCHMARK(BM_SearchAccented);

void BM_PageJson(benchmark::State& state) {
  auto entries = full_history();
  auto page = dh::page_of(entries, 200, std::nullopt, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(dh::page_json(page).dump());
}
BENCHMARK(BM_PageJson);

}  // namespace
