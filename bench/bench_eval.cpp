// Time of one evaluation of typical and refused calculator inputs.
#include <benchmark/benchmark.h>

#include <string>

#include "calculator/safe_math_eval.h"

namespace {

// The input string is built once before the loop, while creating and destroying the result string
// counts towards each evaluation.
void run(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        std::string result = calcvault::safe_math_eval(input);
        benchmark::DoNotOptimize(result);
    }
}

void BM_Eval_PowerTimesOne(benchmark::State& state) { run(state, "2××64×1"); }
void BM_Eval_BigFloorDivision(benchmark::State& state) { run(state, "10××4299÷÷7"); }
void BM_Eval_OneThird(benchmark::State& state) { run(state, "1÷3"); }
// Times the refusal, not a computation: 9××9 is 387,420,489, and 9 raised to that already has
// about 370 million digits.
void BM_Eval_RefusedTower(benchmark::State& state) { run(state, "9××9××9××9"); }

BENCHMARK(BM_Eval_PowerTimesOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Eval_BigFloorDivision)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Eval_OneThird)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Eval_RefusedTower)->Unit(benchmark::kMicrosecond);

}  // namespace
