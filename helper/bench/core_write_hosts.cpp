// The cost of one write_hosts request with 10,000 domains on a hosts file of 1,000 lines: the
// normalisation and composition alone, and the whole rewrite with the file read and replaced
// (DNS flush left out).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/hosts_block.h"
#include "system/hosts_writer.h"

namespace {

std::vector<std::string> domains(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("https://www.Site-" + std::to_string(i) + ".example.test/path?q=1");
  return out;
}

std::string hosts_text(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) t += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " host-" + std::to_string(i) + ".lan\n";
  return t;
}

void BM_ComposeHostsText(benchmark::State& state) {
  const std::string old_text = hosts_text(1000);
  const auto list = qv::normalize_hosts_domain_list(domains(10000));
  for (auto _ : state) benchmark::DoNotOptimize(qv::compose_hosts_text(old_text, list));
}
BENCHMARK(BM_ComposeHostsText)->Unit(benchmark::kMillisecond);

void BM_NormalizeDomains(benchmark::State& state) {
  const auto list = domains(10000);
  for (auto _ : state) benchmark::DoNotOptimize(qv::normalize_hosts_domain_list(list));
}
BENCHMARK(BM_NormalizeDomains)->Unit(benchmark::kMillisecond);

void BM_RewriteHostsFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "qv-bench-hosts";
  std::filesystem::create_directories(dir);
  auto path = dir / "hosts";
  const std::string base = hosts_text(1000);
  const auto list = domains(10000);
  qv::helper::HostsPort port{path, qv::helper::read_hosts_file, qv::helper::replace_hosts_file, [] {}};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << base;
    state.ResumeTiming();
    if (!qv::helper::rewrite_hosts_block(port, list)) state.SkipWithError("rewrite failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RewriteHostsFile)->Unit(benchmark::kMillisecond);

// The file replacement alone (temporary file, flush to disk, rename) for a text of that size.
void BM_ReplaceHostsFileOnly(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "qv-bench-hosts-replace";
  std::filesystem::create_directories(dir);
  const std::string text(1300000, 'x');
  for (auto _ : state) (void)qv::helper::replace_hosts_file(dir / "hosts", text);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplaceHostsFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace
