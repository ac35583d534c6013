// Base64, JSON and sniffing speed on one core, with memcpy as the anchor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/sniff.hpp"

namespace {

std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Base64 text of about `text_size` characters, wrapped at `wrap` columns.
std::string base64_text(std::size_t text_size, std::size_t wrap) {
  const std::size_t per_line = wrap ? wrap + 1 : 0;
  const std::size_t chars = wrap ? text_size / per_line * wrap : text_size;
  return fd::base64::encode(random_bytes(chars / 4 * 3), wrap);
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string src = random_bytes(n);
  std::string dst(n, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20);

// Arguments: text size, wrap column (0: none), 1 for the portable path.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_text(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto decode = state.range(2) ? fd::base64::detail::decode_portable : fd::base64::decode;
  std::string out(fd::base64::max_decoded_size(text.size()), '\0');
  for (auto _ : state) {
    auto n = decode(text, out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)
    ->ArgNames({"size", "wrap", "portable"})
    ->ArgsProduct({{1 << 10, 64 << 10, 4 << 20}, {0, 76, 60}, {0}})
    ->Args({4 << 20, 0, 1})
    ->Args({4 << 20, 76, 1});

// A forge-like answer of about 4 MiB: a few small members around one large
// Base64 "content", whose lines (when `wrap`) are joined by "\n" escapes.
std::string forge_answer(std::size_t wrap) {
  const std::string b64 = base64_text(4 << 20, wrap);
  std::string quoted;
  quoted.reserve(b64.size() + b64.size() / 30);
  for (char c : b64) c == '\n' ? quoted += "\\n" : quoted += c;
  return R"({"name":"big.bin","path":"docs/big.bin","sha":"0123456789abcdef0123456789abcdef01234567",)"
         R"("last_commit_sha":"89abcdef0123456789abcdef0123456789abcdef","type":"file","size":)" +
         std::to_string(b64.size() / 4 * 3) + R"(,"encoding":"base64","content":")" + quoted +
         R"(","target":null,"url":"https://forge.example/api/v1/repos/a/b/contents/docs/big.bin",)"
         R"("_links":{"self":"https://forge.example/x","git":"https://forge.example/y"}})";
}

// The forge module's path: parse in place, decode the content into the same
// buffer. The body is restored (outside the timing) before each round.
void BM_JsonBase64InPlace(benchmark::State& state) {
  const std::string answer = forge_answer(static_cast<std::size_t>(state.range(0)));
  std::string body;
  body.reserve(answer.size() + 64);
  for (auto _ : state) {
    state.PauseTiming();
    body.assign(answer);
    state.ResumeTiming();
    std::string encoding;
    std::string_view content;
    const std::array texts{fd::json::TextField{"encoding", &encoding}};
    const std::array views{fd::json::ViewField{"content", &content}};
    if (!fd::json::read_fields_in_place(body, texts, views)) state.SkipWithError("json");
    auto n = fd::base64::decode(content, body.data());
    if (!n) state.SkipWithError("base64");
    body.resize(*n);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_JsonBase64InPlace)->ArgName("wrap")->Arg(0)->Arg(60);

// The plain path: read_fields copies the content out, decode_append makes
// the file.
void BM_JsonBase64Copying(benchmark::State& state) {
  const std::string answer = forge_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string encoding, content, file;
    const std::array texts{fd::json::TextField{"encoding", &encoding}, fd::json::TextField{"content", &content}};
    if (!fd::json::read_fields(answer, texts)) state.SkipWithError("json");
    if (!fd::base64::decode_append(content, file)) state.SkipWithError("base64");
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_JsonBase64Copying)->ArgName("wrap")->Arg(0)->Arg(60);

void BM_Sniff(benchmark::State& state) {
  std::string html = "\n\n<!DOCTYPE html>\n<html><head><title>Guide</title></head><body>" + std::string(600, 'x');
  std::string prose(600, 'a');  // no pattern: the whole text/binary scan
  std::string png = "\x89PNG\r\n\x1A\n" + random_bytes(600);
  const std::string* samples[] = {&html, &prose, &png};
  const std::string& data = *samples[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(fd::sniff_content_type(data));
}
BENCHMARK(BM_Sniff)->ArgName("html_prose_png")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
