// A figure and its reference measured together: one benchmark alternates
// the library's path and its copy in short batches, times each, and reports
// both as counters (figure_ns, reference_ns; bench/table.py reads them), so
// that load drift on a shared machine hits both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

// `batch(library, n)` runs n calls of the library's path (library true) or
// of its copy, and leaves the process as it found it.
template <void (*batch)(bool library, int n), int N>
void paired_batches(benchmark::State& state) {
  double seconds[2] = {0, 0};  // [0]: the library's path, [1]: the copy
  bool library_first = true;
  int64_t batches = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; turn++) {
      const bool library = (turn == 0) == library_first;
      const auto start = std::chrono::steady_clock::now();
      batch(library, N);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      seconds[library ? 0 : 1] += took.count();
    }
    library_first = !library_first;
    batches++;
  }
  const double calls = (double)batches * N;
  state.counters["figure_ns"] = calls > 0 ? seconds[0] * 1e9 / calls : 0;
  state.counters["reference_ns"] = calls > 0 ? seconds[1] * 1e9 / calls : 0;
}
