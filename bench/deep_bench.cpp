// The CPU cost of one deep-scan page without the network: decode, page_cards, classification of
// every card, save (ingest into an archive) and persist (the whole state, a full plan included),
// for a 100-card feed page of 3-8 KB cards, beside what bounds a page from below: decoding it and
// parsing every card's markup with gumbo alone (BM_FloorDecodeAndParseCards). The scan paces its
// fetches 0.8 s apart; the aim is at most 60 ms a page.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include "archive/storage.h"
#include "collect/deep_history.h"
#include "core/json.h"
#include "protocol/decode.h"
#include "records/history.h"
#include "records/social.h"
#include "support/scan_state.h"

namespace {

using velmora::core::Json;
using velmora::testing::ScanState;

constexpr const char* kUin = "10001";

// A comment of a friend with one reply of the account: about 700 bytes of markup.
std::string comment(int page, int card, int n) {
  const std::string id =
      std::to_string(page) + "-" + std::to_string(card) + "-" + std::to_string(n);
  return R"(<li class="comments-item bor3" data-type="commentroot" data-tid=")" + id +
         R"(" data-uin="30003" data-nick="小红"><div class="comments-item-bd"><div class="comments-content">)"
         R"(<a class="nickname name c_tx q_namecard" href="http://user.qzone.qq.com/30003" )"
         R"(link="nameCard_30003">小红</a>：好呀，几点出发？)" +
         id +
         R"(<div class="comments-op"><span class="ui-mr10 state">11月15日 07:00</span>)"
         R"(<a class="act-reply" href="javascript:;">回复</a></div></div>)"
         R"(<div class="comments-list mod-comments-sub"><ul><li class="comments-item" )"
         R"(data-type="replyroot" data-tid="r)" +
         id +
         R"(" data-uin="10001" data-nick="我自己"><div class="comments-content">)"
         R"(<a class="nickname name c_tx q_namecard" href="http://user.qzone.qq.com/10001" )"
         R"(link="nameCard_10001">我自己</a> 回复<a class="nickname name c_tx q_namecard" )"
         R"(href="http://user.qzone.qq.com/30003" link="nameCard_30003">@小红</a>：六点)"
         R"(<div class="comments-op"><span class="ui-mr10 state">11月15日 07:05</span></div>)"
         R"(</div></li></ul></div></div></li>)";
}

// The account's own mood as a history card, 3-8 KB depending on its comments.
std::string card_html(int page, int card) {
  const std::string tid = "a1b2" + std::to_string(page * 1000 + card);
  const std::string time = std::to_string(1700000000 - page * 100000 - card * 600);
  std::string html =
      R"(<li class="f-single f-s-s" id="fct_20002_311_0_)" + time + "_0_" + std::to_string(card) +
      R"("><i name="feed_data" data-tid=")" + tid +
      R"(" data-uin="10001" data-appid="311" data-abstime=")" + time +
      R"(" data-origuin="10001"></i><div class="f-single-head f-aside"><div class="user-pto">)"
      R"(<a href="http://user.qzone.qq.com/20002" class="f-s-a q_namecard" link="nameCard_20002">)"
      R"(<img class="user-avatar" src="https://qlogo2.store.qq.com/qzone/20002/20002/50"></a>)"
      R"(</div><div class="user-info"><div class="f-nick"><a href="http://user.qzone.qq.com/20002" )"
      R"(class="f-name q_namecard" link="nameCard_20002">小明</a><span class="state">赞了我的说说)"
      R"(</span></div><div class="info-detail"><span class="ui-mr8">11月15日 06:13</span></div>)"
      R"(</div></div><div class="f-single-content f-wrap"><div class="f-item"><div class="f-info">)"
      R"(<div class="txt-box"><p class="txt-box-title ellipsis-one"><a class="nickname name c_tx )"
      R"(q_namecard" href="http://user.qzone.qq.com/10001" link="nameCard_10001">我自己</a>：)"
      R"(周末去爬山 &amp; 看日出 <a class="nickname c_tx q_namecard" )"
      R"(href="http://user.qzone.qq.com/30003" link="nameCard_30003">@小红</a> 一起吗[em]e100[/em] )" +
      tid +
      R"(</p></div></div><div class="img-box"><a class="img-item" href="javascript:;"><img src=")"
      R"(https://a1.qpic.cn/psc?/V0/)" +
      tid + R"(/m&amp;ek=1" trueSrc="https://a1.qpic.cn/psc?/V0/)" + tid +
      R"(/b&amp;ek=1"></a></div></div></div><div class="f-single-foot"><div class="comments-list"><ul>)";
  for (int n = 0; n < 2 + card % 8; ++n) html += comment(page, card, n);
  return html + "</ul></div></div></li>";
}

// One feeds2 page of 100 cards as the service sends it (JSONP).
std::string page_text(int page) {
  Json cards = Json::array();
  for (int card = 0; card < 100; ++card) {
    Json item = velmora::core::object_with_room(4);
    item["abstime"] = std::to_string(1700000000 - page * 100000 - card * 600);
    item["appid"] = "311";
    item["key"] = "fk" + std::to_string(page * 1000 + card);
    item["html"] = card_html(page, card);
    cards.push_back(std::move(item));
  }
  const Json body = {{"code", 0},
                     {"subcode", 0},
                     {"message", ""},
                     {"data", {{"main", {{"hasMoreFeeds", true}}}, {"data", std::move(cards)}}}};
  return "_Callback(" + velmora::core::dump_line(body) + ");";
}

void BM_DecodeOnly(benchmark::State& state) {
  const std::string text = page_text(0);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::protocol::decode_response(text));
  state.counters["page_kb"] = static_cast<double>(text.size()) / 1024;
}

// The floor of a page: the page decoded and every card's markup parsed by gumbo as a fragment of
// a body, the tree dropped; no tree of our own, no classification, no storing.
void BM_FloorDecodeAndParseCards(benchmark::State& state) {
  const std::string text = page_text(0);
  for (auto _ : state) {
    const Json decoded = velmora::protocol::decode_response(text);
    std::size_t nodes = 0;
    for (const Json& card : decoded["data"]["data"]) {
      const std::string& html = card["html"].get_ref<const std::string&>();
      GumboOptions options = kGumboDefaultOptions;
      options.max_errors = 0;
      options.fragment_context = GUMBO_TAG_BODY;
      options.fragment_namespace = GUMBO_NAMESPACE_HTML;
      GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
      nodes += output->root->v.element.children.length;
      gumbo_destroy_output(&options, output);
    }
    benchmark::DoNotOptimize(nodes);
  }
}

// The pieces of a page on their own, to see where its time goes.
void BM_PageCards(benchmark::State& state) {
  const Json decoded = velmora::protocol::decode_response(page_text(0));
  for (auto _ : state) benchmark::DoNotOptimize(velmora::collect::page_cards(decoded));
}

// Each card parsed by record() itself, as cards from elsewhere are; after the first round the
// memo of social fields knows every card.
void BM_Classify(benchmark::State& state) {
  const Json cards =
      velmora::collect::page_cards(velmora::protocol::decode_response(page_text(0))).cards;
  for (auto _ : state) {
    for (const Json& card : cards) benchmark::DoNotOptimize(velmora::records::record(card, kUin));
  }
}

// As the scan classifies: each card with the tree page_cards handed over, the memo of social
// fields cold as it is for new cards.
void BM_ClassifyGivenTrees(benchmark::State& state) {
  const Json decoded = velmora::protocol::decode_response(page_text(0));
  for (auto _ : state) {
    state.PauseTiming();
    velmora::records::clear_history_social_memo_for_testing();
    velmora::collect::FeedPage read = velmora::collect::page_cards(decoded);
    state.ResumeTiming();
    for (std::size_t i = 0; i < read.cards.size(); ++i) {
      benchmark::DoNotOptimize(
          velmora::records::record(read.cards[i], kUin, std::move(read.trees[i])));
    }
    state.PauseTiming();
    read = velmora::collect::FeedPage();
    state.ResumeTiming();
  }
}

// An archive in a fresh folder under /tmp with a running job, removed afterwards.
class ScratchArchive {
 public:
  ScratchArchive() : dir_(make_dir()), archive_(std::in_place, dir_ / kUin) {
    job = archive_->create_job("online-trial");
    archive_->transition(job, "running");
  }
  ScratchArchive(const ScratchArchive&) = delete;
  ScratchArchive& operator=(const ScratchArchive&) = delete;
  ~ScratchArchive() {
    archive_.reset();
    std::filesystem::remove_all(dir_);
  }
  velmora::archive::Archive& archive() { return *archive_; }
  std::string job;

 private:
  static std::filesystem::path make_dir() {
    char pattern[] = "/tmp/velmora-deep-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return pattern;
  }
  std::filesystem::path dir_;
  std::optional<velmora::archive::Archive> archive_;
};

void BM_Persist(benchmark::State& state) {
  ScratchArchive scratch;
  ScanState scan_state = ScanState::minimal(velmora::collect::plan());
  int page = 0;
  for (auto _ : state) {
    scan_state.page(++page);
    velmora::collect::persist(scratch.archive(), scan_state.json());
  }
}

// The records of a page's cards, each classified with the tree page_cards handed over.
Json records_of(velmora::collect::FeedPage read) {
  Json records = Json::array();
  for (std::size_t i = 0; i < read.cards.size(); ++i) {
    velmora::records::Classification classified =
        velmora::records::record(read.cards[i], kUin, std::move(read.trees[i]));
    if (classified.record) records.push_back(std::move(*classified.record));
  }
  return records;
}

// The storing part of a page alone: ingest of its records (new posts, evidence and photo slots)
// and persist of a full-plan state, the records made beforehand.
void BM_Store(benchmark::State& state) {
  ScratchArchive scratch;
  ScanState scan_state = ScanState::minimal(velmora::collect::plan());
  int page = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Json records = records_of(
        velmora::collect::page_cards(velmora::protocol::decode_response(page_text(++page))));
    state.ResumeTiming();
    scratch.archive().ingest(records, scratch.job, Json{{"phase", "deep-history"}, {"segment", 0}});
    scan_state.page(page);
    velmora::collect::persist(scratch.archive(), scan_state.json());
  }
}

// Decode + page_cards + record() of every card + ingest + persist of a full-plan state. Every
// page carries new cards, so each ingest stores new posts, evidence and photo slots.
void BM_DeepPage(benchmark::State& state) {
  ScratchArchive scratch;
  ScanState scan_state = ScanState::fresh(velmora::collect::plan());
  int page = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = page_text(++page);
    state.ResumeTiming();

    const Json decoded = velmora::protocol::decode_response(text);
    const Json records = records_of(velmora::collect::page_cards(decoded));
    scratch.archive().ingest(records, scratch.job, Json{{"phase", "deep-history"}, {"segment", 0}});
    scan_state.page(page).raw_cards(page * 100);
    velmora::collect::persist(scratch.archive(), scan_state.json());
  }
  state.counters["state_kb"] =
      static_cast<double>(velmora::core::dump_line(scan_state.json()).size()) / 1024;
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorDecodeAndParseCards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageCards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Classify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyGivenTrees)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Persist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
