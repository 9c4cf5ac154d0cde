#include "core/html.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/html_nesting.h"
#include "core/text.h"

namespace velmora::core {
namespace {

// A history card as the feeds deliver it: a like, the post with its title paragraph and meta
// node, and a comment holding a reply in its own comment list.
constexpr const char* kCard =
    "<li class=\"f-single f-s-s\" id=\"fct_10001_311_0_1700000000_0_1\">"
    "<div class=\"f-single-head f-aside\">"
    "<div class=\"f-nick\"><a class=\"f-name q_namecard\" href=\"http://user.qzone.qq.com/10001\" "
    "link=\"nameCard_10001\">Alice</a> <span class=\"state\">赞了我的说说</span></div>"
    "</div>"
    "<div class=\"f-single-content f-wrap\">"
    "<div class=\"f-info\"><p class=\"txt-box-title ellipsis-one\">"
    "<a class=\"nickname\" data-uin=\"20002\">Me</a>：Hello&nbsp;world&amp;more</p>"
    "<p class=\"info\">Line one</p><img src=\"http://a.qpic.cn/x/0\"></div>"
    "<i name=\"feed_data\" data-tid=\"tid1\" data-uin=\"20002\" data-abstime=\"1700000000\"></i>"
    "</div>"
    "<div class=\"comments-list\"><ul>"
    "<li class=\"comments-item\" data-uin=\"30003\" data-nick=\"Bob\">"
    "<div class=\"comments-content\"><a class=\"nickname\" data-uin=\"30003\">Bob</a>：Nice"
    "<div class=\"comments-op\"><span class=\"state\">10:00</span></div>"
    "<div class=\"comments-list\"><ul><li class=\"comments-item\">"
    "<div class=\"comments-content\"><a class=\"nickname\">Carol</a>：回复"
    "<a class=\"nickname\" data-uin=\"30003\">@Bob</a>：thanks</div>"
    "</li></ul></div>"
    "</div></li>"
    "</ul></div>"
    "</li>";

// Each match named by its id, else its first text: enough to tell the card's elements apart.
std::vector<std::string> labels(const std::vector<HtmlNode*>& nodes) {
  std::vector<std::string> out;
  for (const HtmlNode* node : nodes) {
    out.push_back(node->attribute("id").value_or(node->stripped_text("|")));
  }
  return out;
}

TEST(HtmlParse, FragmentHasNoWrappersAndKeepsSourceDetails) {
  const auto tree = parse_html("<!-- c --><li>a</li>text<p>b");
  EXPECT_EQ(tree->kind(), HtmlNode::Kind::fragment);
  EXPECT_EQ(tree->parent(), nullptr);
  const auto& top = tree->children();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->kind(), HtmlNode::Kind::comment);
  EXPECT_EQ(top[0]->data(), " c ");
  EXPECT_EQ(top[1]->name(), "li");
  EXPECT_EQ(top[2]->kind(), HtmlNode::Kind::text);
  EXPECT_EQ(top[2]->data(), "text");
  EXPECT_EQ(top[3]->name(), "p");
  EXPECT_EQ(top[1]->parent(), tree.get());
  EXPECT_EQ(tree->first_element(), top[1].get());

  // Lower-case names (unknown ones too), attributes in source order, the first of a repeated one.
  const auto tags = parse_html("<My-Widget Data-B=\"2\" a=1 data-b=3 flag>x</my-widget>");
  const HtmlNode& widget = *tags->children().at(0);
  EXPECT_EQ(widget.name(), "my-widget");
  ASSERT_EQ(widget.attributes().size(), 3u);
  EXPECT_EQ(widget.attributes()[0].name, "data-b");
  EXPECT_EQ(widget.attributes()[0].value, "2");
  EXPECT_EQ(widget.attributes()[1].name, "a");
  EXPECT_EQ(widget.attribute("flag"), std::optional<std::string>(""));
  EXPECT_EQ(widget.attribute("DATA-B"), std::optional<std::string>("2"));
  EXPECT_EQ(widget.attribute("missing"), std::nullopt);
  EXPECT_TRUE(widget.has_attribute("flag"));
  EXPECT_FALSE(widget.has_attribute("fla"));

  EXPECT_TRUE(parse_html("")->children().empty());
  EXPECT_EQ(parse_html("")->first_element(), nullptr);
}

TEST(HtmlParse, DecodesReferencesAndRepairsBrokenInput) {
  const auto tree = parse_html("<p title=\"&quot;&amp;x\">&lt;&#x4E2D;&nbsp;&copy&unknown;</p>");
  const HtmlNode& p = *tree->children().at(0);
  EXPECT_EQ(p.attribute("title"), std::optional<std::string>("\"&x"));
  EXPECT_EQ(p.text(), "<中\u00A0©&unknown;");

  // NUL is dropped from body text, invalid UTF-8 reads as U+FFFD, also in unknown element names.
  const char raw[] = "<x-\xFF>a\0b\xC3</x-\xFF>";
  const std::string bytes(raw, sizeof raw - 1);
  const auto broken = parse_html(bytes);
  const HtmlNode& element = *broken->children().at(0);
  EXPECT_EQ(element.name(), "x-\uFFFD");
  EXPECT_EQ(element.text(), "ab\uFFFD");

  const struct {
    const char* markup;
    const char* html;
  } cases[] = {
      {"<p>a<p>b", "<p>a</p><p>b</p>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
      {"</div>stray<span>open", "stray<span>open</span>"},
      {"<table><tr><td>1", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
      // Text moved out of a table joins the text before it, as in a DOM.
      {"a<table>b</table>", "ab<table></table>"},
      {"<li>one<li>two", "<li>one</li><li>two</li>"},
      {"<html><head><body class=x>in", "in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_html(c.markup)->html(), c.html) << c.markup;
  }
  EXPECT_EQ(parse_html("a<table>b</table>")->children().size(), 2u);
}

TEST(HtmlSelect, CardSelectors) {
  const auto card = parse_html(kCard);
  const struct {
    const char* selector;
    std::vector<std::string> expected;
  } cases[] = {
      {"span.state", {"赞了我的说说", "10:00"}},
      {".f-nick span.state", {"赞了我的说说"}},
      {".comments-op span.state", {"10:00"}},
      {"a.f-name", {"Alice"}},
      {"a.nickname", {"Me", "Bob", "Carol", "@Bob"}},
      {"p.txt-box-title a.nickname", {"Me"}},
      {"li.f-single", {"fct_10001_311_0_1700000000_0_1"}},
      {".f-single.f-s-s", {"fct_10001_311_0_1700000000_0_1"}},
      {".comments-item",
       {"Bob|：Nice|10:00|Carol|：回复|@Bob|：thanks", "Carol|：回复|@Bob|：thanks"}},
      {".comments-list .comments-list .comments-item", {"Carol|：回复|@Bob|：thanks"}},
      {"li li li", {"Carol|：回复|@Bob|：thanks"}},
      {".f-single-content p.info", {"Line one"}},
      {"[name=feed_data]", {""}},
      {"[data-tid]", {""}},
      {"i[data-tid='tid1'][data-uin=\"20002\"]", {""}},
      {"[data-tid=tid2]", {}},
      {"[data-uin=30003]", {"Bob|：Nice|10:00|Carol|：回复|@Bob|：thanks", "Bob", "@Bob"}},
      {"SPAN.state", {"赞了我的说说", "10:00"}},  // element names ignore case
      {".State", {}},                             // classes do not
      {"span.state.other", {}},
      {"p.txt-box", {}},  // whole words only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(card->select(c.selector)), c.expected) << c.selector;
    HtmlNode* first = card->select_one(c.selector);
    if (c.expected.empty()) {
      EXPECT_EQ(first, nullptr) << c.selector;
    } else {
      EXPECT_EQ(first, card->select(c.selector).front()) << c.selector;
    }
  }
  EXPECT_EQ(card->select("*").size(), 25u);
  EXPECT_EQ(card->first_element(), card->select_one("li.f-single"));
}

TEST(HtmlSelect, ScopeIsDescendantsButAncestorsMayLieAbove) {
  const auto card = parse_html(kCard);
  HtmlNode* outer = card->select_one(".comments-item");
  HtmlNode* inner = outer->select_one(".comments-item");
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, outer);  // the scope itself is never a candidate
  EXPECT_TRUE(inner->select(".comments-item").empty());
  EXPECT_EQ(outer->select_one(".comments-op span.state")->text(), "10:00");
  EXPECT_EQ(inner->select_one(".comments-op span.state"), nullptr);
  // "li.f-single" lies above the scope, yet it satisfies the left side of the combinator.
  EXPECT_EQ(labels(inner->select("li.f-single a.nickname")),
            (std::vector<std::string>{"Carol", "@Bob"}));
  // A copy is a tree of its own: nothing above it.
  const auto copy = inner->copy();
  EXPECT_TRUE(copy->select("li.f-single a.nickname").empty());
  EXPECT_EQ(copy->select("a.nickname").size(), 2u);
  // Text and comment nodes have no descendants.
  EXPECT_TRUE(card->select_one("p.info")->children().at(0)->select("*").empty());
}

TEST(HtmlSelect, ClassWordsAndMalformedSelectors) {
  const auto tree =
      parse_html("<b class=\" a\tb\nc\fd\re \">x</b><i class=\"p\u3000q\">y</i><u class>z</u>");
  const HtmlNode& b = *tree->children().at(0);
  for (const char* word : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(b.has_class(word)) << word;
  EXPECT_FALSE(b.has_class(""));
  EXPECT_FALSE(b.has_class("a b"));
  // Only ASCII white space separates class words.
  EXPECT_FALSE(tree->children().at(1)->has_class("q"));
  EXPECT_TRUE(tree->children().at(1)->has_class("p\u3000q"));
  EXPECT_FALSE(tree->children().at(2)->has_class("u"));
  EXPECT_EQ(tree->select("[class]").size(), 3u);
  EXPECT_EQ(tree->select("[class='']").size(), 1u);
  EXPECT_EQ(tree->select("  b.c  ").size(), 1u);

  for (const char* selector : {"", "   ", "a,b", "a > b", "a>b", "#id", ".", "a.", "[x", "[x=]",
                               "[=y]", "[x='y]", "a:first-child", "a..b", "[x=y z]", "a*"}) {
    EXPECT_THROW(tree->select(selector), ValueError) << '"' << selector << '"';
  }
}

TEST(HtmlText, StrippedAndPlainText) {
  const auto tree = parse_html(
      "<div>\u3000 a \u00A0<b> b  c </b><!-- comment -->&nbsp;<script>var s = '<b>';</script>"
      "<style>p { }</style>\n<span>\u2028d\te\u3000</span>\u00A0</div>");
  const HtmlNode& div = *tree->children().at(0);
  EXPECT_EQ(div.stripped_text("|"), "a|b  c|d\te");
  EXPECT_EQ(div.stripped_text(""), "ab  cd\te");
  EXPECT_EQ(div.stripped_text(" "), "a b  c d\te");
  EXPECT_EQ(div.text(), "\u3000 a \u00A0 b  c \u00A0\n\u2028d\te\u3000\u00A0");
  EXPECT_EQ(tree->text(), div.text());
  // A text node reads as itself; a comment and a script hold no text.
  EXPECT_EQ(div.children().at(0)->stripped_text("|"), "a");
  EXPECT_EQ(div.select_one("script")->text(), "");
  EXPECT_EQ(div.children().at(2)->text(), "");
  EXPECT_EQ(parse_html("<p> \u3000 </p>")->stripped_text("|"), "");
}

TEST(HtmlEdit, CopyRemoveAndReplaceFollowTheCommentRecipe) {
  const auto card = parse_html(kCard);
  const std::string original = card->html();
  HtmlNode* item = card->select(".comments-item").at(0);
  HtmlNode* container = item->select_one(".comments-content");

  const auto copy = container->copy();
  EXPECT_EQ(copy->parent(), nullptr);
  EXPECT_EQ(copy->html(), container->html());
  for (const char* selector : {".comments-op", ".comments-list", ".comments-thumbnails"}) {
    for (HtmlNode* node : copy->select(selector)) node->remove();
  }
  // A copy made without those parts equals the copy they were removed from, for the content and
  // for the whole item, whose reply list holds a comment of its own.
  const auto leave_out = [](const HtmlNode& node) {
    return node.has_class("comments-op") || node.has_class("comments-list") ||
           node.has_class("comments-thumbnails");
  };
  EXPECT_TRUE(container->copy_without(leave_out)->same_as(*copy));
  const auto whole = item->copy();
  for (const char* selector : {".comments-op", ".comments-list", ".comments-thumbnails"}) {
    for (HtmlNode* node : whole->select(selector)) node->remove();
  }
  EXPECT_TRUE(item->copy_without(leave_out)->same_as(*whole));
  EXPECT_NE(whole->html(), item->html());
  copy->select_one("a.nickname")->remove();
  EXPECT_EQ(copy->stripped_text(" "), "：Nice");
  EXPECT_EQ(copy->html(), "<div class=\"comments-content\">：Nice</div>");
  EXPECT_EQ(card->html(), original);  // the card's tree is untouched

  // The reply: the mention anchor becomes a text node of its own, not merged with its neighbours.
  HtmlNode* reply = card->select(".comments-content").at(1);
  const auto reply_copy = reply->copy();
  reply_copy->select_one("a.nickname")->remove();
  HtmlNode* mention = reply_copy->select_one("a.nickname");
  mention->replace_with_text("@{uin:30003,nick:Bob,who:1} <&>");
  EXPECT_EQ(mention->parent(), nullptr);
  EXPECT_EQ(reply_copy->children().size(), 3u);
  EXPECT_EQ(reply_copy->stripped_text(" "), "：回复 @{uin:30003,nick:Bob,who:1} <&> ：thanks");
  EXPECT_EQ(reply_copy->text(), "：回复@{uin:30003,nick:Bob,who:1} <&>：thanks");
  EXPECT_EQ(
      reply_copy->html(),
      "<div class=\"comments-content\">：回复@{uin:30003,nick:Bob,who:1} &lt;&amp;&gt;：thanks"
      "</div>");
  EXPECT_EQ(card->html(), original);

  // Changes to the card leave an earlier copy untouched too.
  const auto before = item->copy();
  const std::string copied = before->html();
  item->select_one(".comments-op")->remove();
  EXPECT_EQ(before->html(), copied);
  EXPECT_NE(card->html(), original);
}

TEST(HtmlEdit, RemovedNodesStayUsableUntilTheTreeGoes) {
  const auto card = parse_html(kCard);
  // Every match first, then removal: the inner item lies inside the outer one, removed first.
  const std::vector<HtmlNode*> items = card->select(".comments-item");
  ASSERT_EQ(items.size(), 2u);
  for (HtmlNode* node : items) node->remove();
  EXPECT_TRUE(card->select(".comments-item").empty());
  EXPECT_EQ(items[0]->parent(), nullptr);
  EXPECT_EQ(items[1]->parent(), nullptr);  // taken out of the detached outer item in turn
  EXPECT_EQ(items[0]->select(".comments-item").size(), 0u);
  EXPECT_EQ(items[1]->stripped_text("|"), "Carol|：回复|@Bob|：thanks");
  items[1]->select_one("a.nickname")->replace_with_text("X");
  EXPECT_EQ(items[1]->stripped_text("|"), "X|：回复|@Bob|：thanks");
  EXPECT_EQ(card->select_one(".comments-list")->html(),
            "<div class=\"comments-list\"><ul></ul></div>");

  // Roots have no place to leave: nothing happens.
  card->remove();
  card->replace_with_text("x");
  EXPECT_EQ(card->select("li.f-single").size(), 1u);
}

TEST(HtmlSerialize, FollowsTheHtmlStandard) {
  const struct {
    const char* markup;
    const char* html;
    bool reparses = true;  // the standard's serialization does not round-trip everything
  } cases[] = {
      {"<p class=a title='x\"y&amp;z&nbsp;&lt;'>1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;&quot;'</p>",
       "<p class=\"a\" title=\"x&quot;y&amp;z&nbsp;<\">1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;\"'</p>"},
      {"<br><img src=a.png alt><input disabled><hr/><wbr></wbr>x",
       "<br><img src=\"a.png\" alt=\"\"><input disabled=\"\"><hr><wbr>x"},
      {"<script>if (a < b && c > d) {}</script><style>p>a{content:'&amp;'}</style>",
       "<script>if (a < b && c > d) {}</script><style>p>a{content:'&amp;'}</style>"},
      {"<xmp>a<b>&</xmp><iframe>a<b></iframe><noembed><i></noembed><noframes>&</noframes>",
       "<xmp>a<b>&</xmp><iframe>a<b></iframe><noembed><i></noembed><noframes>&</noframes>"},
      {"<plaintext>a</plaintext><b>&", "<plaintext>a</plaintext><b>&</plaintext>", false},
      // Scripting is off: noscript holds markup, and its text is escaped.
      {"<noscript><b>x</b> &lt;</noscript>", "<noscript><b>x</b> &lt;</noscript>"},
      {"<textarea>a &lt;b&gt;</textarea><title>&amp;</title>",
       "<textarea>a &lt;b&gt;</textarea><title>&amp;</title>"},
      {"<!-- a -- b --><!---->", "<!-- a -- b --><!---->"},
      {"<svg viewbox=\"0 0 1 1\"><clippath><path d=\"M0\"/></clippath><source/>"
       "<a xlink:href=\"#x\"/><style>a&lt;b</style></svg>",
       "<svg viewBox=\"0 0 1 1\"><clipPath><path d=\"M0\"></path></clipPath><source></source>"
       "<a xlink:href=\"#x\"></a><style>a&lt;b</style></svg>"},
      {"<math><mi>x</mi></math>", "<math><mi>x</mi></math>"},
      {"<template><b>t</b></template>", "<template><b>t</b></template>"},
      // The parser drops a line feed right after <pre>; the serializer does not put one back.
      {"<pre>\n\nx</pre>", "<pre>\nx</pre>", false},
  };
  for (const auto& c : cases) {
    const auto tree = parse_html(c.markup);
    EXPECT_EQ(tree->html(), c.html) << c.markup;
    EXPECT_EQ(tree->inner_html(), c.html) << c.markup;
    if (c.reparses) {
      EXPECT_EQ(parse_html(tree->html())->html(), c.html) << c.markup;
    }
  }

  const auto card = parse_html(kCard);
  EXPECT_EQ(card->html(), kCard);
  const HtmlNode* title = card->select_one("p.txt-box-title");
  EXPECT_EQ(
      title->html(),
      "<p class=\"txt-box-title ellipsis-one\"><a class=\"nickname\" data-uin=\"20002\">Me</a>"
      "：Hello&nbsp;world&amp;more</p>");
  EXPECT_EQ(title->inner_html(),
            "<a class=\"nickname\" data-uin=\"20002\">Me</a>：Hello&nbsp;world&amp;more");
  EXPECT_EQ(title->children().at(1)->html(), "：Hello&nbsp;world&amp;more");
  EXPECT_EQ(card->select_one("script"), nullptr);
  EXPECT_EQ(parse_html("<script>a<b</script>")->children().at(0)->children().at(0)->html(), "a<b");
  EXPECT_EQ(parse_html("x<!--c-->")->children().at(1)->html(), "<!--c-->");
}

// Nesting far beyond any stack: every walk is iterative.
TEST(HtmlDeep, HundredThousandLevels) {
  constexpr std::size_t kDepth = 100000;
  std::string markup;
  for (std::size_t i = 0; i < kDepth; ++i) markup += "<span class=\"c\">";
  markup += " x ";
  for (std::size_t i = 0; i < kDepth; ++i) markup += "</span>";

  auto tree = parse_html(markup);
  std::size_t depth = 0;
  HtmlNode* deepest = tree.get();
  while (!deepest->children().empty() && deepest->children().front()->is_element()) {
    deepest = deepest->children().front().get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(element_depth(*tree), kDepth);
  EXPECT_EQ(element_depth(*tree->first_element()), kDepth - 1);  // the node itself not counted
  EXPECT_EQ(element_depth(*deepest), 0u);
  EXPECT_EQ(tree->select("span").size(), kDepth);
  EXPECT_EQ(tree->select(".c .c .c").size(), kDepth - 2);
  EXPECT_EQ(tree->select_one("div .c"), nullptr);
  EXPECT_EQ(deepest->select_one("span"), nullptr);
  EXPECT_EQ(tree->stripped_text("|"), "x");
  EXPECT_EQ(tree->text(), " x ");
  EXPECT_EQ(tree->html(), markup);

  auto copy = tree->first_element()->copy();
  EXPECT_EQ(copy->select("span").size(), kDepth - 1);
  deepest->replace_with_text("y");
  EXPECT_EQ(tree->stripped_text(""), "y");
  EXPECT_EQ(copy->stripped_text(""), "x");
  tree->select_one("span")->remove();
  EXPECT_TRUE(tree->children().empty());
  tree.reset();
  copy.reset();

  // Unclosed start tags of every kind that nests freely.
  for (const char* tag : {"<span>", "<svg>", "<a>"}) {
    std::string open;
    for (std::size_t i = 0; i < kDepth; ++i) open += tag;
    const auto unclosed = parse_html(open + "z");
    EXPECT_EQ(unclosed->stripped_text(""), "z") << tag;
    EXPECT_FALSE(unclosed->html().empty());
  }
}

// gumbo turns a numeric reference whose value overflows into a lone byte; the tree holds valid
// UTF-8 only, as a JSON text must.
TEST(HtmlParse, OverflowingReferencesStayValidUtf8) {
  const auto tree = parse_html("<p title='&#x999999cf'>a&#x999999cf;b<!--&#x999999cf-->");
  const HtmlNode* p = tree->select_one("p");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(is_valid_utf8(p->attribute("title").value_or("")));
  EXPECT_EQ(p->text(), "a\uFFFDb");
  EXPECT_TRUE(is_valid_utf8(tree->html()));
}

// Every element a parse builds that says it reads back unchanged does: its serialization parsed
// again gives a fragment holding exactly the same subtree. The markups are cards and the kinds of
// tree where a serialization does not read back (the tree builder moves, closes or drops what the
// serialization writes, or the input stream changes characters).
TEST(HtmlReadBack, WhatClaimsToReadBackUnchangedDoes) {
  const std::vector<std::string> markups = {
      kCard,
      "<li><ul><li>x</li><li>y<ol><li>z</li></ol></li></ul></li>",
      "<li><p>a<b>b<i>c</i></b><br>d</p><img src=\"http://a.qpic.cn/x\"></li>",
      "<li><script>var a = \"</b>\" < 1 && b;</script><style>p > b {}</style></li>",
      "<li><!-- note --><span title='&quot;&amp;&nbsp;&lt;'>t</span></li>",
      "<li><pre>\n\nx</pre><textarea>\ny</textarea><listing>\nz</listing></li>",
      "<li>a&#13;b<span title=\"c&#13;d\">e\r\nf</span></li>",
      "<li>&#0;&#x80;&#x81;&#xFDD0;&#1;&#xFFFF;&#x1FFFF;x</li>",
      "<li><b><p>x</b>y</p></li>",
      "<li><a href=1>1<a href=2>2</a></a><a>3<div><a>4</a></div></a></li>",
      "<li><p>a<div>b</div>c</p><p><span><ul><li>d</li></ul></span></p></li>",
      "<li><span><li>x</li></span><div><li>y</li></div></li>",
      "<li><table><tr><td>x</td></tr></table>t<table>u<tr>v</table></li>",
      "<li><svg><p>x</svg><math><mi>y</mi></math></li>",
      "<li title=\"<svg><table>\">x<svg><table></svg></li>",
      "<li title=\"&lt;svg&gt;&lt;table&gt;\">x</li><li title=\"&lt;MATH&gt;&lt;td&gt;\">y</li>",
      "<li><script><!--<script></script>--></script></li><li><script><!--<script>",
      "<li><b><b><b><b>x</b></b></b></b>y</li><li><p>a<b>b<p>c</b>d</li>",
      "<li><!-- a -- b --><!--->--><?php x ?><!---x--></li>",
      "<li><font color=red><li>x</font></li><li><nobr>a<nobr>b</li>",
      "<li><br></br></p><img src=x>t</img><hr><h1><h2>x</h2></h1></li>",
      "<li><select><option>x</select><plaintext>y</plaintext></li>",
      "<li><DIV Class=A data-X='1' x:y=2 =z=3 a\"b=4>x</DIV><my-tag>y</my-tag></li>",
      "<li>\xC2\xA0&nbsp;\xF0\x9F\x98\x80 ok</li>",
  };
  // The scan of such markup measures exactly the tree's depth, too (the deep cards below sit just
  // within and just beyond the bound a card may nest to).
  std::vector<std::string> deep_markups = markups;
  for (const int levels : {510, 511, 512}) {
    std::string deep = "<li>";
    for (int i = 0; i < levels; ++i) deep += i % 2 == 0 ? "<div>" : "<span>";
    deep += "x";
    for (int i = levels - 1; i >= 0; --i) deep += i % 2 == 0 ? "</div>" : "</span>";
    deep_markups.push_back(deep + "<img></li>");
  }
  int accepted = 0;
  for (const std::string& markup : deep_markups) {
    SCOPED_TRACE(markup.substr(0, 200));
    const auto tree = parse_html(markup);
    for (const HtmlNode* node : std::as_const(*tree).select("*")) {
      if (!node->reads_back_unchanged()) continue;
      ++accepted;
      const std::string html = node->html();
      const auto again = parse_html(html);
      EXPECT_TRUE(again->children().size() == 1 && again->children().front()->same_as(*node))
          << html;
      EXPECT_EQ(html_nesting_depth(html, 100000), element_depth(*again)) << html;
    }
  }
  EXPECT_GT(accepted, 0);

  // Cards of the ordinary kind are accepted; each refusal below guards a real difference.
  EXPECT_TRUE(parse_html(kCard)->first_element()->reads_back_unchanged());
  const struct {
    const char* markup;
    bool accepted;
  } cases[] = {
      {"<li><ul><li>x</li></ul><script>a = \"</b>\";</script><!-- n --></li>", true},
      {"<li><pre>\n\nx</pre></li>", false},  // the line break after <pre> is dropped
      {"<li>a&#13;b</li>", false},           // a carriage return reads back as a line feed
      {"<li title=\"&lt;svg&gt;&lt;table&gt;\">x</li>", false},  // the guard would rewrite it
      {"<li><table><tr><td>x</td></tr></table></li>", false},
      {"<li><p>a<span>b</span></p></li>", true},
      {"<li><script><!--<script>", false},  // an end tag written after it would be text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_html(c.markup)->first_element()->reads_back_unchanged(), c.accepted)
        << c.markup;
  }
  // Text nodes made by an edit that would read back as one are refused.
  const auto edited = parse_html("<li>a<b>x</b>c</li>");
  ASSERT_TRUE(edited->first_element()->reads_back_unchanged());
  edited->select_one("b")->replace_with_text("x");
  EXPECT_FALSE(edited->first_element()->reads_back_unchanged());
}

TEST(HtmlReadBack, TakenAndCopiedFragments) {
  const auto card = parse_html(kCard);
  HtmlNode* outer = card->select(".comments-item").at(0);
  HtmlNode* inner = outer->select_one(".comments-item");
  const std::string inner_html = inner->html();

  const auto copied = inner->copy_as_fragment();
  EXPECT_EQ(copied->kind(), HtmlNode::Kind::fragment);
  EXPECT_EQ(copied->html(), inner_html);
  EXPECT_TRUE(copied->children().at(0)->same_as(*inner));
  EXPECT_EQ(card->select(".comments-item").size(), 2u);

  // Taken: the node itself moves, so earlier pointers into it stay valid in the new tree.
  const HtmlNode* reply_text = inner->select_one(".comments-content");
  const auto taken = inner->take_as_fragment();
  EXPECT_EQ(taken->children().at(0).get(), inner);
  EXPECT_EQ(inner->parent(), taken.get());
  EXPECT_EQ(taken->select_one(".comments-content"), reply_text);
  EXPECT_EQ(taken->html(), inner_html);
  EXPECT_EQ(card->select(".comments-item").size(), 1u);
  EXPECT_FALSE(taken->same_as(*copied->children().at(0)));  // a fragment is no element
  EXPECT_TRUE(taken->same_as(*copied));

  // A root has no tree to leave: it is copied.
  const auto root = card->take_as_fragment();
  EXPECT_EQ(root->children().at(0)->kind(), HtmlNode::Kind::fragment);
  EXPECT_EQ(card->select(".comments-item").size(), 1u);
}

// Debian's gumbo aborts the process on these (an assertion in its tree builder): svg elements
// named like select or head send it looking for a table or template that is not there.
TEST(HtmlForeign, MisleadingSvgContentIsReadWithoutForeignElements) {
  for (const std::string_view markup : {
           "<svg><head><foreignObject><select><input></body>",
           "<table><svg><select><foreignObject><select><table>",
           "<svg><keygen><head><div><foreignObject><select><select></body>",
           "<p>前<SVG\tclass=a><head><foreignObject><select><input></body></svg>后</p>",
       }) {
    SCOPED_TRACE(markup);
    const auto tree = parse_html(markup);
    EXPECT_EQ(tree->select_one("svg"), nullptr);
    EXPECT_NE(tree->select_one("x-svg"), nullptr);
  }
  const auto text =
      parse_html("<p>前<SVG\tclass=a><head><foreignObject><select><input></body></svg>后</p>");
  EXPECT_EQ(text->stripped_text(""), "前后");

  // Ordinary svg (an icon) and math keep their foreign elements, whatever follows them.
  const std::string icon =
      "<svg viewBox=\"0 0 1 1\"><use xlink:href=\"#i\"></use></svg><math><mi>x</mi></math>"
      "<span>select table</span>";
  const auto tree = parse_html(icon);
  ASSERT_NE(tree->select_one("svg"), nullptr);
  EXPECT_TRUE(tree->select_one("svg")->attribute("viewBox").has_value());
  EXPECT_EQ(tree->html(), icon);
  // A table before any svg does not count.
  EXPECT_NE(parse_html("<table><tr><td>1</td></tr></table><svg><g></g></svg>")->select_one("svg"),
            nullptr);
}

}  // namespace
}  // namespace velmora::core
