// The JSON5 reader on a 1 MB page of mood-like items, beside nlohmann's own parse of the same
// content written as strict JSON: the reader should stay within 2x of it.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json5.h"

namespace {

// Both forms carry the same values; JSON5 differs by single quotes, bare keys and a trailing
// comma.
std::string item(int i, bool json5) {
  const std::string q = json5 ? "'" : "\"";
  const auto key = [&](const std::string& k) { return json5 ? k : "\"" + k + "\""; };
  std::string s = "{" + key("tid") + ":" + q + "5a0c1b2d3e4f" + std::to_string(100000 + i) + q;
  s += "," + key("uin") + ":123456789," + key("name") + ":" + q + "小明同学" + q;
  // The doubled backslashes put the escapes themselves into the text, so the parser has to decode
  // them.
  s += "," + key("content") + ":" + q + "今天天气很好，去公园散步了 [em]e100[/em] 第" +
       std::to_string(i) + "条 \\u4e2d \\n" + q;
  s += "," + key("created_time") + ":" + std::to_string(1500000000 + i * 3600);
  // Gives a fraction that a double holds exactly, such as 7.25 for item 7.
  s += "," + key("score") + ":" + std::to_string(i) + ".25," + key("flag") + ":true";
  s += "," + key("pic") + ":[{" + key("url") + ":" + q +
       "https://a1.qpic.cn/psc?/V50x/b&ek=1&kp=1&pt=0&bo=gAJVAQ" + q + "," + key("width") +
       ":640," + key("height") + ":480}]";
  s += "," + key("commentlist") + ":[{" + key("uin") + ":10002," + key("name") + ":" + q + "小红" +
       q + "," + key("content") + ":" + q + "好看！" + q + "}]" + (json5 ? ",}" : "}");
  return s;
}

// The size is checked before each item is added, so the list ends at 1 MiB or less than one
// separator and item above it.
std::string page(bool json5) {
  std::string items;
  for (int i = 0; items.size() < 1024 * 1024; ++i) {
    // The newline after the comment is essential: without it the comment would swallow the next
    // item.
    if (i) items += json5 ? ",\n  // next\n  " : ",";
    items += item(i, json5);
  }
  return "{\"code\":0,\"message\":\"\",\"msglist\":[" + items + "],\"total\":3000}";
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = page(false);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parses the very text BM_NlohmannParse gets, so the two times compare directly.
void BM_Json5OnStrictText(benchmark::State& state) {
  const std::string text = page(false);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::core::parse_json5(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// This text differs in length: an item loses 30 bytes of key quotes but gains 14 from the comma
// and the longer separator. Bytes per second is therefore the fairer comparison with the strict
// page.
void BM_Json5(benchmark::State& state) {
  const std::string text = page(true);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::core::parse_json5(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json5OnStrictText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
