// Quoting, trimming and formatting costs, and the logger under contention.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace {

// Times text quoting, trimming and formatting on fixed inputs, then logging to /dev/null. The
// quoting and fetch-line benchmarks append to one string that is cleared each round, while the
// trim and duration ones pass a fresh result straight to DoNotOptimize. The logging benchmark
// differs in that its threads share a single logger.
const std::string kTypicalPath = "docs/guide/getting-started/installation.html";
// Every slow path at once: quotes, backslashes, control bytes, invalid UTF-8,
// printable and non-printable characters beyond ASCII.
const std::string kHostilePath =
    "docs/\"quoted\"\\back\\slash/\x01\x1b[31m\x7f/\xff\xfe\xed\xa0\x80/"
    "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80/\xc2\xa0\xe2\x80\xa8/tab\there\n";

void BM_QuoteTypical(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // The call below appends, so without this the string would grow every round; clearing normally
    // keeps the capacity, so later rounds reuse the buffer.
    out.clear();
    fd::append_quoted(out, kTypicalPath);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypicalPath.size()));
}
BENCHMARK(BM_QuoteTypical);

void BM_QuoteHostile(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fd::append_quoted(out, kHostilePath);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHostilePath.size()));
}
BENCHMARK(BM_QuoteHostile);

void BM_TrimAscii(benchmark::State& state) {
  const std::string s = "  alice\t";
  for (auto _ : state) benchmark::DoNotOptimize(fd::trim(s));
}
BENCHMARK(BM_TrimAscii);

void BM_TrimUnicode(benchmark::State& state) {
  const std::string s = "\xe3\x80\x80\xc2\xa0manual\xe2\x80\xa8\xe2\x80\x80";
  for (auto _ : state) benchmark::DoNotOptimize(fd::trim(s));
}
BENCHMARK(BM_TrimUnicode);

void BM_FormatFetchLine(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fd::format_to(out, "fetching file content %s:%s - %q", {"alice", "manual", kTypicalPath});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatFetchLine);

void BM_FormatDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fd::format_duration(std::chrono::milliseconds(640)));
}
BENCHMARK(BM_FormatDuration);

fd::Logger& null_logger() {
  // Function-local statics are initialised once even when 16 threads arrive together, and the
  // descriptor must come before the logger built from it.
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static fd::Logger log(fd);
  return log;
}

// One typical request line, from 1 and from 16 threads sharing the logger.
void BM_LogLine(benchmark::State& state) {
  fd::Logger& log = null_logger();
  const std::string msg = "fetching file content alice:manual - \"" + kTypicalPath + "\"";
  for (auto _ : state) log.line(msg);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Wall-clock time is used because a thread blocked on another consumes no CPU time, which would
// hide the cost of contention.
BENCHMARK(BM_LogLine)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
