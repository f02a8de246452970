// Tokenizer throughput on a generated worksheet part of about 100 MB, beside
// `xmllint --stream --noout` over the same bytes, pugixml's parse_minimal and the floor of a
// memchr scan for every '<'. The skim (the sheet readers' fast way over the cells, next() taking
// what it leaves) and the sheet's metadata read over it, as open reads each sheet, run on the
// same bytes. Each in memory runs twice: on bytes already in touched memory
// (pugixml parsing in place on a copy made outside the timing) and on a fresh heap (the bytes
// copied into a new buffer inside the timing, as pugixml's own load_buffer does).
//
// The CPU column is the process's (user and system), beside the wall time; unless told
// otherwise, each runs three times with the repetitions of all of them interleaved, so ours and
// the peers' meet the same load.
//
//   xml_tokenizer_bench [--size-mb=N] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/sheet/sheet_metadata.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace {

std::size_t g_size_bytes = 100u << 20;
std::string g_document;
std::filesystem::path g_file;

// Rows of ten cells each: shared strings, numbers, formulas and inline text,
// the mix a real sheetData holds.
std::string make_worksheet(std::size_t target) {
  std::string doc;
  doc.reserve(target + 4096);
  doc +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<dimension ref=\"A1:J999999\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
      "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
  static const char* kColumns = "ABCDEFGHIJ";
  for (std::size_t row = 1; doc.size() < target; ++row) {
    doc += fmt::format("<row r=\"{}\" spans=\"1:10\">", row);
    for (int c = 0; c < 10; ++c) {
      char col = kColumns[c];
      switch (c % 5) {
        case 0:
          doc += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", col, row, (row * 7 + c) % 5000);
          break;
        case 1:
          doc += fmt::format("<c r=\"{}{}\" s=\"3\"><v>{}.25</v></c>", col, row, row * 13);
          break;
        case 2:
          doc += fmt::format("<c r=\"{}{}\"><f>SUM(A{}:B{})*2</f><v>{}</v></c>", col, row, row, row,
                             row);
          break;
        case 3:
          doc += fmt::format("<c r=\"{}{}\" t=\"inlineStr\"><is><t>Item &amp; {}</t></is></c>", col,
                             row, row);
          break;
        default:
          doc += fmt::format("<c r=\"{}{}\" s=\"1\"/>", col, row);
      }
    }
    doc += "</row>";
  }
  doc +=
      "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
      "header=\"0.3\" footer=\"0.3\"/></worksheet>";
  return doc;
}

void ensure_document() {
  if (!g_document.empty()) return;
  g_document = make_worksheet(g_size_bytes);
  char dir[] = "/tmp/xml-tokenizer-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_file = std::filesystem::path(dir) / "sheet1.xml";
  std::ofstream(g_file, std::ios::binary)
      .write(g_document.data(), static_cast<std::streamsize>(g_document.size()));
}

// Every event of the document held in memory; with a fresh heap, of a new copy of it.
void tokenize_in_memory(benchmark::State& state, bool fresh_heap) {
  ensure_document();
  std::size_t events = 0;
  for (auto _ : state) {
    std::string copy;
    if (fresh_heap) copy = g_document;
    xlsx_engine::XmlReader reader{std::string_view(fresh_heap ? copy : g_document)};
    while (true) {
      auto ev = reader.next();
      if (!ev) state.SkipWithError(ev.error().message.c_str());
      if (!ev || ev->kind == xlsx_engine::XmlEventKind::Eof) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_TokenizerInMemory(benchmark::State& state) { tokenize_in_memory(state, false); }
void BM_TokenizerFreshHeap(benchmark::State& state) { tokenize_in_memory(state, true); }

// The skim over every cell, next() reading what it stops at (the references of the inline
// texts), as the sheet readers go.
void BM_SkimInMemory(benchmark::State& state) {
  ensure_document();
  struct Counting final : xlsx_engine::XmlTagSink {
    std::size_t tags = 0;
    std::size_t text = 0;
    bool on_tag(xlsx_engine::XmlEventKind, std::string_view body) override {
      tags += 1 + (body.size() & 1);
      return true;
    }
    bool on_text(std::string_view piece) override {
      text += piece.size();
      return true;
    }
  };
  Counting sink;
  for (auto _ : state) {
    xlsx_engine::XmlReader reader{std::string_view(g_document)};
    while (true) {
      if (reader.open_depth() > 0) reader.skim(sink, 0);
      auto ev = reader.next();
      if (!ev) state.SkipWithError(ev.error().message.c_str());
      if (!ev || ev->kind == xlsx_engine::XmlEventKind::Eof) break;
    }
    benchmark::DoNotOptimize(sink.tags);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

// What open reads of a sheet (its extent, counts, view and the rest) over the same bytes.
void BM_SheetMetadataInMemory(benchmark::State& state) {
  ensure_document();
  for (auto _ : state) {
    std::uint64_t budget = ~std::uint64_t{0};
    auto metadata = xlsx_engine::read_sheet_metadata_text(g_document, {}, budget);
    if (!metadata) return state.SkipWithError(metadata.error().message.c_str());
    benchmark::DoNotOptimize(metadata->row_count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

// The floor: every '<' found with memchr.
void BM_FloorMemchr(benchmark::State& state) {
  ensure_document();
  for (auto _ : state) {
    std::size_t tags = 0;
    const char* p = g_document.data();
    const char* const end = p + g_document.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
      ++tags;
      ++p;
    }
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

// pugixml's smallest parse: elements and attributes only, no whitespace, escapes or
// comments.
void pugixml_minimal(benchmark::State& state, bool fresh_heap) {
  ensure_document();
  std::string buffer = g_document;
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed;
    if (fresh_heap) {
      parsed = doc.load_buffer(g_document.data(), g_document.size(), pugi::parse_minimal);
    } else {
      state.PauseTiming();
      std::memcpy(buffer.data(), g_document.data(), g_document.size());
      state.ResumeTiming();
      parsed = doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_minimal);
    }
    if (!parsed) state.SkipWithError(parsed.description());
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

void BM_PugixmlMinimalInMemory(benchmark::State& state) { pugixml_minimal(state, false); }
void BM_PugixmlMinimalFreshHeap(benchmark::State& state) { pugixml_minimal(state, true); }

// Pulled from the file in 64 KiB pieces, reading the r attribute of every
// cell as the worksheet reader does.
void BM_TokenizerStreamingFile(benchmark::State& state) {
  ensure_document();
  std::size_t cells = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(g_file.c_str(), "rb");
    xlsx_engine::XmlReader reader(
        [f](char* buf, std::size_t cap) -> std::expected<std::size_t, std::string> {
          return std::fread(buf, 1, cap, f);
        });
    while (true) {
      auto ev = reader.next();
      if (!ev) state.SkipWithError(ev.error().message.c_str());
      if (!ev || ev->kind == xlsx_engine::XmlEventKind::Eof) break;
      if ((ev->kind == xlsx_engine::XmlEventKind::Start ||
           ev->kind == xlsx_engine::XmlEventKind::Empty)) {
        auto tag = ev->tag();
        if (tag.local_name() == "c") {
          auto r = xlsx_engine::read_start_tag_attr(tag, "r");
          if (r && *r) ++cells;
        }
      }
    }
    std::fclose(f);
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

// libxml2's streaming reader over the same file, as a separate process.
void BM_XmllintStream(benchmark::State& state) {
  ensure_document();
  std::string command = fmt::format("xmllint --stream --noout '{}'", g_file.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0)
      state.SkipWithError("xmllint failed or is not installed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

BENCHMARK(BM_FloorMemchr)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_TokenizerInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_SkimInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_SheetMetadataInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_PugixmlMinimalInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_TokenizerFreshHeap)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_PugixmlMinimalFreshHeap)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_TokenizerStreamingFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_XmllintStream)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) {
      g_size_bytes = static_cast<std::size_t>(std::atoll(argv[i] + 10)) << 20;
      for (int k = i; k < argc - 1; ++k) argv[k] = argv[k + 1];
      --argc;
      --i;
    }
  }
  // Three interleaved repetitions unless the flags say otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](std::string_view flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving.data());
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_file.empty()) std::filesystem::remove_all(g_file.parent_path());
  return 0;
}
