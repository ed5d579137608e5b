// The proof of work of a new nick: the time one solve takes for a
// 4-character nick at the relay's difficulty (about 2^26 attempts on
// average, so a few distinct keys are averaged), and the cost of one attempt.
#include <benchmark/benchmark.h>

#include <string>

#include "core/account/account.h"

namespace {

void BM_NickPowSolveShortNick(benchmark::State& state) {
  std::uint64_t round = 0;
  for (auto _ : state) {
    // A different key each round: the solve time varies widely with it.
    std::string pub(64, '0');
    const std::string digits = std::to_string(round++);
    pub.replace(0, digits.size(), digits);
    benchmark::DoNotOptimize(qf::account::solve_nick_pow("abcd", pub, 493000, qf::account::kNickPowBitsShort));
  }
}
BENCHMARK(BM_NickPowSolveShortNick)->Unit(benchmark::kSecond)->Iterations(4);

// 2^16 attempts at a time, so attempts per second follow from the rate.
void BM_NickPowAttempts(benchmark::State& state) {
  const std::string pub(64, 'a');
  std::uint64_t hour = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qf::account::solve_nick_pow("abcde", pub, hour++, 16));
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_NickPowAttempts)->Unit(benchmark::kMillisecond);

}  // namespace
