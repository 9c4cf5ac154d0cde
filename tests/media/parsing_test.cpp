#include "media/parsing.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::media {
namespace {

using core::Json;

Json collected(std::string_view html) {
  return images_from_html(html);
}

// The same text fed as consecutive pieces of `size` bytes.
Json collected_in_pieces(std::string_view html, std::size_t size) {
  ImageParser parser;
  for (std::size_t pos = 0; pos < html.size(); pos += size) parser.feed(html.substr(pos, size));
  return parser.photos_json();
}

TEST(HttpUrl, AcceptsHttpUrlsWithHostAndKeepsTheirText) {
  struct Case {
    Json value;
    std::optional<std::string> want;
  } cases[] = {
      {"  //a.qpic.cn/x \n", "https://a.qpic.cn/x"},
      {"\xe3\x80\x80https://a.qpic.cn/x\xc2\xa0", "https://a.qpic.cn/x"},  // Unicode white space
      {"HTTPS://A.QPIC.CN/X", "HTTPS://A.QPIC.CN/X"},
      {"http://a.qpic.cn/x", "http://a.qpic.cn/x"},  // stays http here
      {"https://example.com:8443/%7Ex?Q=1#Frag", "https://example.com:8443/%7Ex?Q=1#Frag"},
      {"https://a.qpic.cn/x?next=/ac/y", "https://a.qpic.cn/x?next=/ac/y"},  // "/ac/" in the query
      {"https://a.qpic.cn/x#/ac/", "https://a.qpic.cn/x#/ac/"},
      {"https://[::1]/x", "https://[::1]/x"},
      {"https://a.qpic.cn/ac/x", std::nullopt},
      {"https://a.qpic.cn/p/ac/", std::nullopt},
      {"https://user@a.qpic.cn/x", std::nullopt},
      {"https://user:secret@a.qpic.cn/x", std::nullopt},
      {"https://:secret@a.qpic.cn/x", std::nullopt},
      {"ftp://a.qpic.cn/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https:///x", std::nullopt},
      {"https:a.qpic.cn/x", std::nullopt},
      {"a.qpic.cn/x", std::nullopt},
      {"/x", std::nullopt},
      {"  ", std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({"https://a.qpic.cn/x"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(http_url(c.value), c.want);
  }
  EXPECT_EQ(http_url(std::string_view(" //a.qpic.cn/x")), "https://a.qpic.cn/x");
  EXPECT_EQ(http_url(std::string("//a.qpic.cn/x")), "https://a.qpic.cn/x");
}

TEST(HttpUrl, UnsplittableAuthorityIsAnErrorThatEveryCallerPassesOn) {
  for (const char* url : {"https://[::1/x", "https://::1]/x", "//[not-an-ip]/x"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(http_url(url), core::ValueError);
    EXPECT_THROW(photo_candidates(Json::array({url})), core::ValueError);
    EXPECT_THROW(images_from_html(std::string("<img src='") + url + "'>"), core::ValueError);
  }
  // The photo test answers as soon as it finds a photo; a later bad element is never read.
  EXPECT_TRUE(photo_candidates(Json::array({"https://a.qpic.cn/x", "https://[::1/x"})));
}

TEST(PhotoHost, MatchesTheDomainsAndTheirSubDomainsOnly) {
  struct Case {
    std::string_view host;
    bool want;
  } cases[] = {
      {"qpic.cn", true},
      {"a.qpic.cn", true},
      {"b.a.qpic.cn", true},
      {"photo.store.qq.com", true},
      {"x.photo.store.qq.com", true},
      {"xqpic.cn", false},
      {"qpic.cn.example.com", false},
      {"store.qq.com", false},
      {"qq.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_photo_host(c.host), c.want);
  }
}

TEST(PhotoCandidates, TrueWhenOneElementIsAPhotoUrl) {
  struct Case {
    Json values;
    bool want;
  } cases[] = {
      {Json::array(), false},
      {nullptr, false},
      {Json::array({"https://example.com/a.jpg", 7, nullptr, Json::array({"https://a.qpic.cn/x"})}),
       false},
      {Json::array({"https://a.qpic.cn/ac/x", "https://user@a.qpic.cn/x"}), false},
      {Json::array({"https://example.com/a.jpg", " //m.qpic.cn/x "}), true},
      {Json::array({"HTTP://PHOTO.STORE.QQ.COM/x"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    EXPECT_EQ(photo_candidates(c.values), c.want);
  }
  EXPECT_THROW(photo_candidates(Json::object()), core::TypeError);
}

struct TagCase {
  std::string html;
  std::string want;  // photos as JSON text
};

// Each case is also fed in every two-piece split and byte by byte (see below).
const std::vector<TagCase>& tag_cases() {
  static const std::vector<TagCase> cases = {
      // What an img tag yields.
      {R"(<p>x</p><img src="https://a.qpic.cn/1"><img src='//b.qpic.cn/2'/>)",
       R"([["https://a.qpic.cn/1"], ["https://b.qpic.cn/2"]])"},
      {R"(<IMG SRC="http://b.qpic.cn/s" trueSrc="//a.qpic.cn/t">)",
       R"([["https://a.qpic.cn/t", "http://b.qpic.cn/s"]])"},
      {R"(<img src=https://a.qpic.cn/s data-src=https://a.qpic.cn/d truesrc=https://a.qpic.cn/t>)",
       R"([["https://a.qpic.cn/t", "https://a.qpic.cn/d", "https://a.qpic.cn/s"]])"},
      {R"(<img data-src="https://a.qpic.cn/1" src="https://a.qpic.cn/1">)",
       R"([["https://a.qpic.cn/1"]])"},
      {R"(<img src="https://example.com/1" data-src="https://a.qpic.cn.example.com/2">)", "[]"},
      {R"(<img src="https://a.qpic.cn/ac/1"><img src><img src=""><img>)", "[]"},
      {R"(<img class="Avatar-Box" src="https://a.qpic.cn/1">)", "[]"},
      {R"(<img id="site-LOGO" src="https://a.qpic.cn/1">)", "[]"},
      {R"(<img class="x" id="bigicons" src="https://a.qpic.cn/1">)", "[]"},
      {R"(<img class="ic" id="on" src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<img class="&#97;vatar" src="https://a.qpic.cn/1">)", "[]"},
      {R"(<img class src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<imgx src="https://a.qpic.cn/1"><im src="https://a.qpic.cn/1"><image src="https://a.qpic.cn/1">)",
       "[]"},
      {R"(</img src="https://a.qpic.cn/1">< img src="https://a.qpic.cn/1">)", "[]"},
      // Repeated attributes: the last one counts.
      {R"(<img src="https://example.com/1" src="https://a.qpic.cn/last">)",
       R"([["https://a.qpic.cn/last"]])"},
      {R"(<img src="https://a.qpic.cn/first" SRC="https://example.com/2">)", "[]"},
      {R"(<img class="avatar" CLASS="photo" src="https://a.qpic.cn/1">)",
       R"([["https://a.qpic.cn/1"]])"},
      // Attribute syntax.
      {"<img\n\tsrc\n=\f\"https://a.qpic.cn/1\"\n>", R"([["https://a.qpic.cn/1"]])"},
      {R"(<img/src="https://a.qpic.cn/1"/>)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<img src=https://a.qpic.cn/1/>)", R"([["https://a.qpic.cn/1/"]])"},
      {R"(<img src="https://a.qpic.cn/1"data-src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2", "https://a.qpic.cn/1"]])"},
      {R"(<img alt="a > b" title='>' src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<img alt="it's" src='https://a.qpic.cn/"1"'>)", R"([["https://a.qpic.cn/\"1\""]])"},
      {R"(<img alt=a=b src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<img =src="https://a.qpic.cn/1" src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<<img src="https://a.qpic.cn/1"><a href="x"><img src="https://a.qpic.cn/2"></a>)",
       R"([["https://a.qpic.cn/1"], ["https://a.qpic.cn/2"]])"},
      {"<img src=\"https://a.qpic.cn/a\r\nb\rc\">", R"([["https://a.qpic.cn/a\nb\nc"]])"},
      {std::string("<img src=\"https://a.qpic.cn/a") + '\0' + "b\">",
       R"([["https://a.qpic.cn/a\ufffdb"]])"},
      {"<img src=\"https://a.qpic.cn/\xff\xe4\xbd\">", R"([["https://a.qpic.cn/\ufffd\ufffd"]])"},
      // Comments and bogus comments hide tags.
      {R"(<!-- <img src="https://a.qpic.cn/1"> --><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<!-- -- > <img src="https://a.qpic.cn/1"> --!><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<!--><img src="https://a.qpic.cn/1"><!---><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/1"], ["https://a.qpic.cn/2"]])"},
      {R"(<!----><img src="https://a.qpic.cn/1"><!--x---><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/1"], ["https://a.qpic.cn/2"]])"},
      {R"(<!-- <!-- --> <img src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<!DOCTYPE html><?xml x?><img src="https://a.qpic.cn/1">)",
       R"([["https://a.qpic.cn/1"]])"},
      {R"(<! x <img src="https://a.qpic.cn/1"> <img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<![CDATA[<img src="https://a.qpic.cn/1">]]><!-x><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(</ <img src="https://a.qpic.cn/1"></><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      // Script and style content is text.
      {R"(<script>document.write('<img src="https://a.qpic.cn/1">')</script><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<STYLE media=x><img src="https://a.qpic.cn/1"></sTyLe ><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<script></scripts><style></style><img src="https://a.qpic.cn/1"></script/><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<script><!-- <img src="https://a.qpic.cn/1"> --></script><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<script></script x=">"><img src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      {R"(<script/><img src="https://a.qpic.cn/1"></script><img src="https://a.qpic.cn/2">)",
       R"([["https://a.qpic.cn/2"]])"},
      {R"(<script><img src="https://a.qpic.cn/1">)", "[]"},
      {R"(<scripts><img src="https://a.qpic.cn/1">)", R"([["https://a.qpic.cn/1"]])"},
      // A tag still open at the end is not reported.
      {R"(<img src="https://a.qpic.cn/1"><img src="https://a.qpic.cn/2")",
       R"([["https://a.qpic.cn/1"]])"},
      {R"(<img src="https://a.qpic.cn/1" )", "[]"},
      {R"(<img src=https://a.qpic.cn/1)", "[]"},
  };
  return cases;
}

TEST(ImageParser, CollectsImgTagsAsHtmlTokenizes) {
  for (const auto& c : tag_cases()) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(collected(c.html), Json::parse(c.want));
  }
}

TEST(ImageParser, PiecesGiveTheSameResultAsTheWholeText) {
  for (const auto& c : tag_cases()) {
    SCOPED_TRACE(c.html);
    const Json want = Json::parse(c.want);
    EXPECT_EQ(collected_in_pieces(c.html, 1), want);
    for (std::size_t split = 1; split < c.html.size(); ++split) {
      ImageParser parser;
      parser.feed(std::string_view(c.html).substr(0, split));
      parser.feed(std::string_view(c.html).substr(split));
      EXPECT_EQ(parser.photos_json(), want) << "split at " << split;
    }
  }
}

TEST(ImageParser, DecodesCharacterReferencesAsInAnAttributeValue) {
  struct Case {
    std::string raw;   // after "https://a.qpic.cn/p?" in a src value
    std::string want;  // the same part of the collected URL
  } cases[] = {
      {"a=1&amp;b=2", "a=1&b=2"},
      {"a=1&AMP;b=2", "a=1&b=2"},
      {"a=1&amp;amp;b", "a=1&amp;b"},  // decoded once
      {"a=1&amp b", "a=1& b"},         // a legacy name needs no ";"...
      {"x&amp", "x&"},
      {"a=1&ampb=2", "a=1&ampb=2"},  // ...but stays text before a letter, digit or "="
      {"a=1&amp=2", "a=1&amp=2"},
      {"&copy=1&copy;&copy-", "&copy=1\u00a9\u00a9-"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&notit;", "&notit;"},  // "&not" is followed by a letter: not decoded in an attribute
      {"&not;&notin;&not.", "\u00ac\u2209\u00ac."},
      {"&notin", "&notin"},
      {"&bogus;&;& &", "&bogus;&;& &"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},
      {"&#x27;&#39;&#X41;&#65&#x6a;", "''AAj"},
      {"&#;&#x;&#xZ&#a", "&#;&#x;&#xZ&#a"},
      {"&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"&#x80;&#x81;&#150;&#x9F;&#xA0;.", "\u20ac\u0081\u2013\u0178\u00a0."},
      {"&#x1F600;&#128512", "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string html = "<img src=\"https://a.qpic.cn/p?" + c.raw + "\">";
    Json want = Json::array({Json::array({"https://a.qpic.cn/p?" + c.want})});
    EXPECT_EQ(collected(html), want);
    EXPECT_EQ(collected_in_pieces(html, 1), want);
  }
}

TEST(ImageParser, KeepsCollectingAfterATagWithABadUrl) {
  ImageParser parser;
  EXPECT_THROW(parser.feed(R"(<img src="https://[::1/x">)"), core::ValueError);
  parser.feed(R"(<img src="https://a.qpic.cn/1">)");
  EXPECT_EQ(parser.photos(), (std::vector<std::vector<std::string>>{{"https://a.qpic.cn/1"}}));
}

TEST(ImageParser, HugeAndDegenerateInputsEndNormally) {
  constexpr std::size_t kMegabyte = 1 << 20;
  auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  // One endless tag, one endless attribute value full of references, endless comments: no result.
  for (const std::string& html :
       {repeated("<img ", kMegabyte), repeated("<img src=", kMegabyte),
        "<img src=\"" + repeated("&", kMegabyte) + "\">",
        "<img src=\"&" + repeated("a", kMegabyte) + "\">",
        "<img src=\"" + repeated("&#1", kMegabyte) + "\">", repeated("<!--", kMegabyte),
        "<script>" + repeated("</scrip", kMegabyte), repeated("<!", kMegabyte)}) {
    EXPECT_EQ(collected(html), Json::array());
  }
  const std::string many = repeated(R"(<img src="https://a.qpic.cn/1">)", kMegabyte);
  EXPECT_EQ(images_from_html(many).size(), (many.size() + 30) / 31);
  const std::string references = repeated("&amp;", kMegabyte);
  const Json long_value = images_from_html("<img src=\"https://a.qpic.cn/" + references + "\">");
  EXPECT_EQ(long_value[0][0], "https://a.qpic.cn/" + std::string(references.size() / 5, '&'));
}

}  // namespace
}  // namespace velmora::media
