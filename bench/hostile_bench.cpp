// Hostile input refused in bounded time. The PNG bomb: 2.3 MB of image data behind one pixel,
// inflating to 2.4 GB, beside the check of an honest one-pixel PNG. The deep page: a 12 MiB
// history page (its JSON decoded, every card classified) whose cards nest 100 000 elements deep,
// and one whose cards nest just within the limit, beside a page of the same size made of ordinary
// cards. Both hostile inputs should be refused in well under a second. The same for a time-cursor
// page, whose cards come joined in one markup text that the scan splits: one card 100 000 deep
// among ordinary ones, cards that each leave 11 elements unclosed (read one by one), and cards
// that each open a list they never close (so that the page's tree really nests ever deeper).
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include "collect/deep_history.h"
#include "core/json.h"
#include "media/image_check.h"
#include "records/history.h"

namespace {

using velmora::core::Json;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFU;
}

std::string chunk(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32(type + body));
}

// `count` zero bytes as one zlib stream at the highest compression.
std::string zlib_zeros(std::uint64_t count) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  const std::string zeros(1 << 20, '\0');
  std::array<char, 1 << 16> buffer{};
  std::string out;
  GConverterResult result = G_CONVERTER_CONVERTED;
  while (result != G_CONVERTER_FINISHED) {
    const std::size_t piece = count < zeros.size() ? count : zeros.size();
    gsize read = 0;
    gsize written = 0;
    result = g_converter_convert(
        G_CONVERTER(compressor), zeros.data(), piece, buffer.data(), buffer.size(),
        piece == count ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, nullptr);
    if (result == G_CONVERTER_ERROR) throw std::runtime_error("zlib failed");
    count -= read;
    out.append(buffer.data(), written);
  }
  g_object_unref(compressor);
  return out;
}

// A PNG of one 8-bit grey pixel whose image data inflates to `inflated` zero bytes.
std::string one_pixel_png(std::uint64_t inflated) {
  const std::string ihdr = be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", zlib_zeros(inflated)) + chunk("IEND", "");
}

void BM_PngOnePixel(benchmark::State& state) {
  const std::string png = one_pixel_png(2);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::media::validate_image(png));
}
BENCHMARK(BM_PngOnePixel)->Unit(benchmark::kMicrosecond);

void BM_PngBomb(benchmark::State& state) {
  static const std::string bomb = one_pixel_png(2'400'000'000ULL);
  for (auto _ : state) {
    try {
      velmora::media::validate_image(bomb);
      state.SkipWithError("the bomb was accepted");
    } catch (const velmora::media::ImageDecodeError&) {
    }
  }
  state.counters["bytes"] = static_cast<double>(bomb.size());
}
BENCHMARK(BM_PngBomb)->Unit(benchmark::kMicrosecond);

// A card as the feeds write one: the account's own mood with a like and a comment.
constexpr std::string_view kCard =
    "<li class=\"f-single f-s-s\" id=\"fct_20002_311_0_1700000000_0_1\">"
    "<i name=\"feed_data\" data-tid=\"a1b2c3d4\" data-uin=\"10001\" data-appid=\"311\" "
    "data-abstime=\"1700000000\"></i>"
    "<div class=\"f-single-head f-aside\"><div class=\"f-nick\"><a class=\"f-name q_namecard\" "
    "href=\"http://user.qzone.qq.com/20002\" link=\"nameCard_20002\">小明</a>"
    "<span class=\"state\">赞了我的说说</span></div></div>"
    "<div class=\"f-single-content f-wrap\"><div class=\"f-info\"><div class=\"txt-box\">"
    "<p class=\"txt-box-title ellipsis-one\"><a class=\"nickname name c_tx q_namecard\" "
    "href=\"http://user.qzone.qq.com/10001\" link=\"nameCard_10001\">我自己</a>：周末去爬山 "
    "&amp; 看日出</p></div></div><div class=\"img-box\"><a class=\"img-item\"><img "
    "src=\"https://a1.qpic.cn/psc?/V0/abc/m&amp;ek=1\"></a></div></div>"
    "<div class=\"f-single-foot\"><div class=\"comments-list\"><ul>"
    "<li class=\"comments-item\" data-uin=\"30003\" data-nick=\"小红\"><div "
    "class=\"comments-content\"><a class=\"nickname\" data-uin=\"30003\">小红</a>：好呀"
    "<div class=\"comments-op\"><span class=\"state\">11月15日 07:00</span></div></div></li>"
    "</ul></div></div></li>";

constexpr std::size_t kPageBytes = 12 << 20;

// A history page of about 12 MiB whose cards are `card` (wrapped into the ordinary card).
std::string page_of(const std::string& card) {
  Json cards = Json::array();
  std::size_t size = 0;
  while (size < kPageBytes) {
    cards.push_back(Json{{"html", card}, {"abstime", 1700000000}});
    size += card.size() + 40;
  }
  return velmora::core::dump_line(Json{{"code", 0}, {"data", {{"data", cards}}}});
}

std::string nested(int depth) {
  std::string card(kCard);
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<div>";
    close += "</div>";
  }
  return card.insert(card.find("<p class="), open + "x" + close);
}

void classify_page(benchmark::State& state, const std::string& page) {
  std::int64_t rejected = 0;
  for (auto _ : state) {
    const Json reply = velmora::core::parse_json(page);
    rejected = 0;
    for (const Json& card : reply.at("data").at("data")) {
      if (!velmora::records::record(card, "10001").record) ++rejected;
    }
  }
  state.counters["cards"] =
      static_cast<double>(velmora::core::parse_json(page).at("data").at("data").size());
  state.counters["rejected"] = static_cast<double>(rejected);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

void BM_OrdinaryPage(benchmark::State& state) {
  static const std::string page = page_of(std::string(kCard));
  classify_page(state, page);
}
BENCHMARK(BM_OrdinaryPage)->Unit(benchmark::kMillisecond);

void BM_DeepNestingPage(benchmark::State& state) {
  static const std::string page = page_of(nested(100'000));
  classify_page(state, page);
}
BENCHMARK(BM_DeepNestingPage)->Unit(benchmark::kMillisecond);

void BM_NestingAtTheLimitPage(benchmark::State& state) {
  static const std::string page = page_of(nested(500));
  classify_page(state, page);
}
BENCHMARK(BM_NestingAtTheLimitPage)->Unit(benchmark::kMillisecond);

// A time-cursor page of about 12 MiB: `first` and then ordinary cards, joined in one text.
Json time_cursor_page(const std::string& first, const std::string& card) {
  std::string html = first;
  while (html.size() < kPageBytes) html += card;
  return Json{{"code", 0}, {"data", {{"hasMoreFeeds", true}, {"html", std::move(html)}}}};
}

void split_and_classify(benchmark::State& state, const Json& page) {
  std::int64_t cards = 0;
  std::int64_t rejected = 0;
  for (auto _ : state) {
    velmora::collect::FeedPage read = velmora::collect::page_cards(page);
    cards = static_cast<std::int64_t>(read.cards.size());
    rejected = 0;
    for (std::size_t i = 0; i < read.cards.size(); ++i) {
      if (!velmora::records::record(read.cards[i], "10001", std::move(read.trees[i])).record) {
        ++rejected;
      }
    }
  }
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["rejected"] = static_cast<double>(rejected);
}

void BM_DeepCardOnATimeCursorPage(benchmark::State& state) {
  static const Json page = time_cursor_page(nested(100'000), std::string(kCard));
  split_and_classify(state, page);
}
BENCHMARK(BM_DeepCardOnATimeCursorPage)->Unit(benchmark::kMillisecond);

void BM_SloppyCardsOnATimeCursorPage(benchmark::State& state) {
  std::string sloppy(kCard);
  std::string open;
  for (int i = 0; i < 11; ++i) open += "<div>";
  sloppy.insert(sloppy.size() - std::string_view("</li>").size(), open);
  static const Json page = time_cursor_page("", sloppy);
  split_and_classify(state, page);
}
BENCHMARK(BM_SloppyCardsOnATimeCursorPage)->Unit(benchmark::kMillisecond);

void BM_UnclosedListsOnATimeCursorPage(benchmark::State& state) {
  static const Json page = time_cursor_page("", "<li class=f-single><ul>");
  split_and_classify(state, page);
}
BENCHMARK(BM_UnclosedListsOnATimeCursorPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
