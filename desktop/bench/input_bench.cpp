// The cost of one input event on the hook path: the tick-count read and the stores of
// note_input_event, for genuine and injected events, and the same with the events' ticks given.
#include <benchmark/benchmark.h>

#include "guard/input_hooks.h"

namespace qv::desktop {
namespace {

// What each hook callback does for one event: read the tick count once, then store it.
void BM_HookPathGenuine(benchmark::State& state) {
  for (auto _ : state) note_input_event(system_tick_ms(), false);
  benchmark::DoNotOptimize(last_genuine_input_tick.load());
}
BENCHMARK(BM_HookPathGenuine);

void BM_HookPathInjected(benchmark::State& state) {
  for (auto _ : state) note_input_event(system_tick_ms(), true);
  benchmark::DoNotOptimize(last_hook_event_tick.load());
}
BENCHMARK(BM_HookPathInjected);

// The stores alone, with a tick that moves every event.
void BM_NoteInputEventOnly(benchmark::State& state) {
  std::uint64_t tick = 1;
  for (auto _ : state) note_input_event(++tick, (tick & 7) == 0);
  benchmark::DoNotOptimize(last_hook_event_tick.load());
}
BENCHMARK(BM_NoteInputEventOnly);

// Hook callbacks on one thread while another thread reads the clock, as the watchdog, the idle
// window waker and the idle commands do.
void BM_HookPathWithReaders(benchmark::State& state) {
  if (state.thread_index() == 0) {
    for (auto _ : state) note_input_event(system_tick_ms(), false);
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(last_genuine_input_tick.load());
  }
}
BENCHMARK(BM_HookPathWithReaders)->Threads(2);

}  // namespace
}  // namespace qv::desktop
