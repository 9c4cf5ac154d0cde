// decode_response on 1 MB mood pages, beside nlohmann's own strict parse of the same content:
// the strict path should stay within 1.5x of the plain parse, the JSON5 path within 3x.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "protocol/decode.h"

namespace {

// One mood item in the service's shape; `json5` writes single quotes, bare names and undefined.
std::string mood_item(int i, bool json5) {
  // The strict and JSON5 forms differ only in the quote character, bare member names and the value
  // of lbs, so both carry the same content.
  const std::string q = json5 ? "'" : "\"";
  const auto key = [&](const char* k) {
    return json5 ? std::string(k) : "\"" + std::string(k) + "\"";
  };
  // Adding 100000 keeps the numeric tail at six digits, so ids are distinct and equally long: i =
  // 7 ends in 100007.
  const std::string tid = "5a0c1b2d3e4f" + std::to_string(100000 + i);
  std::string s = "{" + key("tid") + ":" + q + tid + q + "," + key("uin") + ":123456789,";
  s += key("name") + ":" + q + "小明同学" + q + ",";
  s += key("content") + ":" + q +
       "今天天气很好，去公园散步了 [em]e100[/em] @{uin:10001,nick:阿强,who:1} 第" +
       std::to_string(i) + "条" + q + ",";
  s += key("created_time") + ":" + std::to_string(1500000000 + i * 3600) + ",";
  s += key("createTime") + ":" + q + "2017年07月14日" + q + ",";
  s += key("cmtnum") + ":2," + key("fwdnum") + ":0,";
  s += key("pic") + ":[{" + key("url1") + ":" + q +
       "https://a1.qpic.cn/psc?/V50x/b&ek=1&kp=1&pt=0&bo=gAJVAQ" + q + "," + key("url2") + ":" + q +
       "https://a1.qpic.cn/psc?/V50x/m&ek=1&kp=1" + q + "," + key("width") + ":640," +
       key("height") + ":480}],";
  s += key("commentlist") + ":[{" + key("uin") + ":10002," + key("name") + ":" + q + "小红" + q +
       "," + key("content") + ":" + q + "好看！" + q + "," + key("create_time") + ":1500000100}],";
  s += key("lbs") + ":" + (json5 ? std::string("undefined") : std::string("null"));
  s += "}";
  return s;
}

std::string mood_page(bool json5) {
  std::string items;
  // The size is tested before each append, so the list ends with the first item that brings it to
  // 1 MiB or more. Bare names make JSON5 items shorter, so that page holds more of them.
  for (int i = 0; items.size() < 1024 * 1024; ++i) {
    if (i) items += ",";
    items += mood_item(i, json5);
  }
  const std::string total = json5 ? "undefined" : "3000";
  return "_preloadCallback({\"code\":0,\"subcode\":0,\"message\":\"\",\"msglist\":[" + items +
         "],\"total\":" + total + "});";
}

// The first call builds both pages, whichever is asked for. Callers take the reference before
// their timed loop, which keeps generation out of the measurement.
const std::string& page(bool json5) {
  static const std::string strict = mood_page(false);
  static const std::string loose = mood_page(true);
  return json5 ? loose : strict;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = page(false);
  // The plain parser accepts no callback wrapper, so the view covers only what lies between the
  // first "(" and the last ")": in "f({});" these are at 1 and 4, giving two characters from index
  // 2. It points into the static page and copies nothing.
  const std::string_view object =
      std::string_view(text).substr(text.find('(') + 1, text.rfind(')') - text.find('(') - 1);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(object));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object.size()));
}

void BM_DecodeStrict(benchmark::State& state) {
  const std::string& text = page(false);
  // The whole page goes in, callback included, so unwrapping counts towards the time and the
  // wrapper's few bytes towards the throughput.
  for (auto _ : state) benchmark::DoNotOptimize(velmora::protocol::decode_response(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeJson5(benchmark::State& state) {
  const std::string& text = page(true);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::protocol::decode_response(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJson5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
