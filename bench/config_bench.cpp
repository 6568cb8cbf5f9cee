// Reading a YAML configuration document: the time should grow in proportion to the number of
// keys (a mapping of a hundred thousand keys included), and an alias bomb should be refused
// after a bounded amount of work.

#include <benchmark/benchmark.h>

#include <string>

#include "korvane/config/yaml_io.hpp"
#include "korvane/utils/errors.hpp"

namespace {

std::string flat_mapping(int keys) {
  std::string text;
  for (int i = 0; i < keys; ++i)
    text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text;
}

void BM_ParseFlatMapping(benchmark::State& state) {
  const auto text = flat_mapping(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(korvane::parse_yaml(text, "bench.yaml"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseFlatMapping)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_RefuseAliasBomb(benchmark::State& state) {
  std::string text = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string alias = std::string("*") + static_cast<char>(level - 1);
    text += std::string(1, level) + ": &" + level + " [" + alias;
    for (int i = 1; i < 9; ++i) text += "," + alias;
    text += "]\n";
  }
  for (auto _ : state) {
    try {
      korvane::parse_yaml(text, "bomb.yaml");
    } catch (const korvane::ValueError&) {
      // the refusal being measured
    }
  }
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
