// Parses two typical texts into a value tree with our reader and, for reference, with
// nlohmann::json::parse (text to tree in both cases), then prints our time relative to the
// reference: below 1.0 means ours is faster. Also the writer's string path (UTF-8 check and
// escaping of a listing's strings) against the former two-pass form.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "host/heap.hpp"
#include "host/json/reader.hpp"
#include "host/json/utf8.hpp"
#include "host/json/writer.hpp"

namespace {

std::string base64_of_random_bytes(std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(42);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::uint32_t word = random() & 0xFFFFFF;
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(word >> shift) & 0x3F];
    }
    if (size % 3 == 1) out += "AA==";
    if (size % 3 == 2) out += "AAA=";
    return out;
}

// A guest exec_output event carrying 64 KiB of output.
const std::string& exec_output_event() {
    static const std::string text =
        R"({"type":"exec_output","exec_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream":"stdout","data":")" +
        base64_of_random_bytes(64 * 1024) + "\"}";
    return text;
}

// A files_listed answer with 2,000 entries.
const std::string& file_listing() {
    static const std::string text = [] {
        std::string s = R"({"type":"files_listed","request_id":"17","entries":[)";
        for (int i = 0; i < 2000; ++i) {
            if (i > 0) s += ',';
            if (i % 10 == 0) {
                s += fmt::format(R"({{"path":"/workspace/src/dir-{:04}","kind":"directory","size":4096,)"
                                 R"("digest":null,"target":null}})",
                                 i);
            } else {
                s += fmt::format(R"({{"path":"/workspace/src/dir-{:04}/file-{}.txt","kind":"file","size":{},)"
                                 R"("digest":"sha256:{:064x}","target":null}})",
                                 i / 10 * 10, i, 1000 + i * 37,
                                 static_cast<unsigned long long>(i) * 2654435761u);
            }
        }
        s += "]}";
        return s;
    }();
    return text;
}

void tavrok_reader(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = tavrok::host::json::parse(text);
        if (!value) state.SkipWithError(value.error().text().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_reader(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The strings a listing's writer quotes: each entry's path, kind and digest.
const std::vector<std::string>& listing_strings() {
    static const std::vector<std::string> strings = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 2000; ++i) {
            out.push_back(fmt::format("/workspace/src/dir-{:04}/file-{}.txt", i / 10 * 10, i));
            out.push_back("file");
            out.push_back(fmt::format("sha256:{:064x}", static_cast<unsigned long long>(i) * 2654435761u));
        }
        return out;
    }();
    return strings;
}

// The writer's string path as it was before the escaper was shared: a UTF-8 check, then a
// byte-by-byte escape. Kept as the reference of the writer's hot path.
void former_quoted(std::string& out, std::string_view text) {
    if (!tavrok::host::json::is_valid_utf8(text)) out += '!';
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out += '"';
}

void former_escaper(benchmark::State& state) {
    std::string out;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        for (const auto& text : listing_strings()) former_quoted(out, text);
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
}

void shared_escaper(benchmark::State& state) {
    std::string out;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        tavrok::host::json::JsonWriter writer(out, tavrok::host::json::Layout::Compact);
        for (const auto& text : listing_strings()) writer.string(text);
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
}

// Keeps each run's time per iteration so that the ratios can be printed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\nour reader time / nlohmann::json::parse time (below 1.0: ours is faster)\n");
        for (const char* input : {"exec_output_64KiB", "file_listing_2000"}) {
            const auto ours = times_.find(fmt::format("tavrok/{}", input));
            const auto theirs = times_.find(fmt::format("nlohmann/{}", input));
            if (ours == times_.end() || theirs == times_.end()) continue;
            std::printf("  %-20s %.3f\n", input, ours->second / theirs->second);
        }
        const auto shared = times_.find("escape/writer_strings_6000");
        const auto former = times_.find("escape_former/writer_strings_6000");
        if (shared != times_.end() && former != times_.end()) {
            std::printf("\nwriter strings, shared escaper time / former two-pass time: %.3f\n",
                        shared->second / former->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // The heap as the command line and the daemon keep it; "--default-heap" measures the C
    // library's default instead.
    bool default_heap = false;
    for (int i = 1; i < argc; ++i)
        default_heap = default_heap || std::string_view(argv[i]) == "--default-heap";
    if (!default_heap) tavrok::host::keep_heap_top();
    benchmark::RegisterBenchmark("tavrok/exec_output_64KiB", tavrok_reader, exec_output_event());
    benchmark::RegisterBenchmark("nlohmann/exec_output_64KiB", nlohmann_reader, exec_output_event());
    benchmark::RegisterBenchmark("tavrok/file_listing_2000", tavrok_reader, file_listing());
    benchmark::RegisterBenchmark("nlohmann/file_listing_2000", nlohmann_reader, file_listing());
    benchmark::RegisterBenchmark("escape/writer_strings_6000", shared_escaper);
    benchmark::RegisterBenchmark("escape_former/writer_strings_6000", former_escaper);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
