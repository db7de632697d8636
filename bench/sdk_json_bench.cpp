// The SDK's pull JSON reader beside nlohmann's SAX parser with a handler that
// does nothing, over the same 1 MiB metadata-like document, in bytes per
// second; and the allocations of unescaping strings that hold no escape.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/allocation_count.hpp"
#include "bench/ratio_reporter.hpp"
#include "sdk/qiz-forgix-json/token_iterator.hpp"

namespace {

// A target the document stays just under: records are added while the text is more than 512 bytes
// short of it, and one record is shorter than that.
constexpr std::size_t kDocumentSize = 1 << 20;

// Credential-document-like records: keys, escaped and plain strings, integers,
// floats, booleans and nulls, nested one and two levels.
std::string metadata_document() {
  std::string out = "{\"Items\":[";
  for (int i = 0; out.size() < kDocumentSize - 512; ++i) {
    if (i) out += ',';
    // The raw literals keep each backslash, so Token carries real JSON escapes, while doubled
    // braces come out single. The key's product is unsigned and wraps at 32 bits, so its upper
    // eight hex digits are zeros: i = 1 gives ASIA000000009E3779B1, i = 2 gives
    // ASIA000000003C6EF362.
    out += fmt::format(
        R"({{"Code":"Success","LastUpdated":"2026-12-15T04:{:02}:00Z","Type":"VRX-HMAC",)"
        R"("AccessKeyId":"ASIA{:016X}","Token":"line one\nline \"two\"\t\u00e9\/{}",)"
        R"("Expiration":{},"Ratio":{}.{}e-3,"Tags":[true,false,null,{},-{}],)"
        R"("Placement":{{"Region":"eu-west-{}","Zone":"eu-west-{}a","Mac":"0e:{:02x}:aa:bb:cc:dd"}}}})",
        i % 60, i * 2654435761u, i, 1700000000 + i, i, i % 997, i, i * 31, i % 3, i % 3, i % 256);
  }
  return out + "]}";
}

// Built on the first call and kept until exit, so both benchmarks and the allocation check read
// the same bytes. The benchmarks fetch it before their timed loops, which keeps the building out
// of the figures.
const std::string& document() {
  static const std::string text = metadata_document();
  return text;
}

void BM_ForgixTokens(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto iterator = qiz::forgix::json::json_token_iter(text);
    std::size_t tokens = 0;
    // A step can be an error or an empty optional at the end of the input; either one ends the
    // loop.
    for (auto step = iterator.next(); step && *step; step = iterator.next()) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ForgixTokens);

// Returning true tells the parser to go on. It still decodes strings and converts numbers before
// each call, so that work is timed even though the results are dropped.
struct IgnoreEverything : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_NlohmannSax(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    IgnoreEverything handler;
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(text, &handler));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannSax);

// Allocations made while unescaping every string of the document that holds
// no escape; the reader borrows them, so it should be none.
std::size_t allocations_unescaping_plain_strings() {
  const std::string& text = document();
  auto iterator = qiz::forgix::json::json_token_iter(text);
  std::size_t plain = 0;
  std::size_t made = 0;
  for (auto step = iterator.next(); step && *step; step = iterator.next()) {
    const auto& token = **step;
    if (token.kind != qiz::forgix::json::Token::Kind::ValueString) continue;
    // Every JSON escape starts with a backslash, so the raw text alone shows which strings need no
    // rewriting; each record's Token is passed over here.
    if (token.text.as_escaped_str().find('\\') != std::string_view::npos) continue;
    // The counter is read right around the one call, which leaves out whatever the iterator itself
    // allocates.
    const auto before = kelvo::bench::allocations_so_far().total();
    auto unescaped = token.text.to_unescaped();
    made += kelvo::bench::allocations_so_far().total() - before;
    benchmark::DoNotOptimize(unescaped);
    ++plain;
  }
  fmt::print("unescaped {} strings without escapes with {} allocations\n", plain, made);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::bytes_per_second);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\ndocument of {} bytes ({})\n", document().size(), reporter.source());
  const bool ratio_printed = reporter.print_ratio("forgix_tokens/nlohmann_sax", "BM_ForgixTokens", "BM_NlohmannSax");
  // The allocation check stands left of the && so that it runs and prints its line even when the
  // ratio could not be printed. One allocation is enough for exit code 1.
  return allocations_unescaping_plain_strings() == 0 && ratio_printed ? 0 : 1;
}
