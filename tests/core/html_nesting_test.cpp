/*
 * Compares two ways to find how deeply markup nests: html_nesting_depth, which works on the text
 * alone and takes a limit, and element_depth run on the tree that parse_html builds. The tree is
 * the reference throughout. Ordinary markup must give equal numbers, while hand-picked hard markup
 * and random tag soup need only a measure that is not below the tree's. The last test leaves the
 * tree out and pins what the limit and cut-off input do to the result.
 */
#include "core/html_nesting.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/html.h"
#include "support/python.h"

namespace velmora::core {
namespace {

// Far above the depth of any markup measured with it, so the scan runs to its real result. A limit
// below the tree's depth would cap the measure and make the comparisons fail for the wrong reason.
constexpr std::size_t kNoLimit = 1'000'000;

// The depth of the tree the builder makes: how many elements enclose its deepest element, that
// one included.
std::size_t tree_depth(std::string_view markup) {
  // The fragment at the root is not counted, so empty markup gives 0. The temporary tree lives
  // until the end of this expression, by when the depth is a plain number.
  return element_depth(*parse_html(markup));
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Markup whose tags the scan reads as the tree builder does: the depths agree.
TEST(HtmlNestingDepth, AgreesWithTheTreeOnOrdinaryMarkup) {
  const struct {
    const char* name;
    std::string markup;
    // Counts the elements built, not the tags written: table, tr and td give 4 because the builder
    // puts a tbody between table and tr. In the paragraph case each new p or div closes the open
    // p, so the depth stays 1.
    std::size_t depth;
  } cases[] = {
      {"empty", "", 0},
      {"text with a lone <", "a < b <3 <", 0},
      {"balanced", "<div><p><span>x</span></p><p>y</p></div>", 3},
      {"void elements", "<div><br><img src=x><hr><input></div>", 2},
      {"self-closing HTML elements still open", "<div/><span/><b/>", 3},
      {"self-closing svg elements close at once", "<svg><g><path/><circle/></g><g></g></svg>", 3},
      {"comments hide tags", "<!-- <div><div> --><b></b>", 1},
      {"comment closed by --!>", "<!-- x --!><div><div></div></div>", 2},
      {"empty comments", "<!--><b><!---><i></i></b>", 2},
      {"bogus comments", "<!doctype html><?xml <div>?><b></b>", 1},
      {"quoted > in attributes", "<div title=\"a>b\" x='>'><span></span></div>", 2},
      {"raw text", "<script><div><div></script><style><b></style><textarea><i></textarea>", 1},
      {"title is text", "<title><b><i></title><u></u>", 1},
      {"end tag with mixed case", "<SCRIPT><div></ScRiPt ><DIV></div>", 1},
      {"paragraphs closed by the next", "<p>a<p>b<div>c</div><p>d", 1},
      {"list items closed by the next", "<ul><li>a<li>b<li><p>c</ul>", 3},
      {"definitions", "<dl><dt>a<dd>b<dt>c</dl>", 2},
      {"table parts implied", "<table><tr><td>x<td>y<tr><td>z</table>", 4},
      {"end tag closing open paragraphs", "<div><p>a</div><div><li>b</div>", 2},
      {"svg title reads HTML", "<svg><title><div><div>x</div></div></title></svg>", 4},
      {"HTML names inside svg make svg elements", "<svg><g><div/><div><p>x</p></div></g></svg>", 4},
      {"math text reads HTML", "<math><mi><b><i>x</i></b></mi></math>", 4},
      {"select", "<select><option>a<option>b</select>", 2},
      {"a slash ending an unquoted value", "<svg><g a=b/><c>x</c></g></svg>", 3},
      {"</p> without a p", "<div></p></div>", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_nesting_depth(c.markup, kNoLimit), c.depth);
    // Checks the table itself. If this fails, the written number differs from the tree's depth,
    // whatever the scan measured.
    EXPECT_EQ(tree_depth(c.markup), c.depth) << "the test's expectation";
  }
  for (const std::string name : {"own_mood_card.html", "related_card.html", "blog_card.html"}) {
    SCOPED_TRACE(name);
    const std::string card = testing::read_test_file("records/fixtures/" + name);
    // No depth is written down for the cards, so the two results are checked against each other,
    // and here too they must be equal.
    EXPECT_EQ(html_nesting_depth(card, kNoLimit), tree_depth(card));
  }
}

// Markup the scan cannot follow exactly: it never measures less than the tree's depth. Each case
// nests; each once misled an earlier form of the scan.
TEST(HtmlNestingDepth, NeverMeasuresLessThanTheTree) {
  // Repetition turns a small misreading into a large gap. In the first case the open div makes the
  // builder ignore each span end tag, so 50 rounds nest 100 deep, while a scan that believed those
  // end tags would stay near 2. In the xmp case, xmp inside math is no raw text, so the quoted
  // value ends before the 80 d tags. Read as raw text, it would leave a quote open that hides them
  // all.
  const std::vector<std::string> cases = {
      repeated("<span><div></span>", 50),  // end tags the builder drops
      repeated("<div/>", 80),              // self-closing means nothing to HTML elements
      "<svg>" + repeated("<div/>", 80),    // ... but closes the svg elements of those names
      "<svg><title>" + repeated("<x/>", 80),
      "<math><annotation-xml>" + repeated("<x>", 80),  // svg content without an HTML encoding
      "<math><annotation-xml encoding=text/html encoding=x>" + repeated("<x/>", 80),
      "<math><annotation-xml><svg><title>" + repeated("<x/>", 80),
      "<svg><desc><tbody></desc>" + repeated("<br>", 80),  // a table part the body drops
      "<select><title></select>" + repeated("<div>", 80),  // title there is no raw text
      "<select><style>" + repeated("<b>", 80),
      "<template><math><xmp><v e='</xmp><v e='>" + repeated("<d>", 80),
      "<script><!--<script></script><plaintext></script>" + repeated("<e>", 80),
      "<svg><![CDATA[ > <!-- ]]>" + repeated("<g>", 80),
      "<math><html><mtext><select></select>" + repeated("<e>", 80),  // a tree builder misled
      repeated("<isindex>", 80),
      repeated("<table><tr><td>", 30),
      repeated("<a href=x>", 80),  // anchors the builder closes itself
      repeated("<b><p></b>", 40),  // formatting the builder makes anew
      "<div>" + repeated("<b x=1><i y=2>", 40) + "</div>" + repeated("text<div>", 40),
      repeated("<option><p>", 40),
      repeated("<li><ul>", 40),
      repeated("<font color=red><svg>", 40),
      "<!-- a --!>" + repeated("<div>", 80),
      "<div title='a\"b'>" + repeated("<div x=\"y'\">", 80),
  };
  for (const std::string& markup : cases) {
    SCOPED_TRACE(markup.substr(0, 60));
    // Measuring too much is allowed here. Measuring too little would let markup pass a limit that
    // its tree exceeds.
    EXPECT_GE(html_nesting_depth(markup, kNoLimit), tree_depth(markup));
  }
}

// Random tag soup of the names and constructs that change how markup is read.
TEST(HtmlNestingDepth, NeverMeasuresLessThanTheTreeOnTagSoup) {
  // Start and end tags draw from this list alike. Adding, removing or moving a name changes the
  // markup that the fixed seed produces.
  static constexpr const char* kNames[] = {"div",
                                           "p",
                                           "span",
                                           "b",
                                           "i",
                                           "a",
                                           "li",
                                           "ul",
                                           "dd",
                                           "dt",
                                           "table",
                                           "tr",
                                           "td",
                                           "th",
                                           "tbody",
                                           "caption",
                                           "col",
                                           "colgroup",
                                           "select",
                                           "option",
                                           "optgroup",
                                           "svg",
                                           "math",
                                           "title",
                                           "desc",
                                           "foreignObject",
                                           "mi",
                                           "mtext",
                                           "annotation-xml",
                                           "mglyph",
                                           "script",
                                           "style",
                                           "textarea",
                                           "xmp",
                                           "iframe",
                                           "noembed",
                                           "noframes",
                                           "plaintext",
                                           "template",
                                           "form",
                                           "button",
                                           "h1",
                                           "h2",
                                           "br",
                                           "img",
                                           "input",
                                           "hr",
                                           "html",
                                           "body",
                                           "frameset",
                                           "font",
                                           "nobr",
                                           "ruby",
                                           "rt",
                                           "rb",
                                           "pre",
                                           "applet",
                                           "object",
                                           "image",
                                           "isindex",
                                           "g",
                                           "path"};
  // Openers and closers are separate pieces, so a comment or quoted value can swallow the tags
  // that follow until a later piece happens to end it, or until the input ends.
  static constexpr const char* kPieces[] = {"x",    "<!-- ",       " -->", "--!>",      "\"", "'",
                                            "<!x>", " <i title='", "<",    "<![CDATA[", "]]>"};
  // The seed is fixed and the draws use the remainder instead of a library distribution, whose
  // results may differ between standard libraries, so a failing round comes back on the next run.
  std::mt19937 random(20240607);
  for (int round = 0; round < 10000; ++round) {
    std::string markup;
    const int pieces = static_cast<int>(random() % 60) + 1;
    for (int k = 0; k < pieces; ++k) {
      const unsigned kind = random() % 100;
      // Drawn even when a stray piece is added and the name goes unused. Moving this draw into the
      // branches would change the later markup.
      const std::string name = kNames[random() % std::size(kNames)];
      // Of 100 values, 0 to 44 give a start tag, 45 to 74 an end tag and the other 25 a stray
      // piece. Having more start than end tags favours nesting.
      if (kind < 45) {
        markup += "<" + name;
        // This value makes annotation-xml read its content as HTML, and the color below makes a
        // font tag leave svg or math.
        if (random() % 5 == 0) markup += " encoding=\"text/html\"";
        if (random() % 6 == 0) markup += " color=red";
        // Right after color=red the slash joins the unquoted value, giving "red/", and the tag
        // does not close itself. Without that attribute it is a real self-closing slash.
        if (random() % 4 == 0) markup += "/";
        markup += ">";
      } else if (kind < 75) {
        // Drawn without regard to what is open, so many end tags match nothing. Some still build
        // an element, as a p end tag does when no p is open.
        markup += "</" + name + ">";
      } else {
        markup += kPieces[random() % std::size(kPieces)];
      }
    }
    const std::size_t measured = html_nesting_depth(markup, kNoLimit);
    const std::size_t built = tree_depth(markup);
    // Stops at the first failing round and prints the whole markup, which can then be added to the
    // fixed cases above.
    ASSERT_GE(measured, built) << markup;
  }
}

TEST(HtmlNestingDepth, StopsOnceTheLimitIsPassed) {
  const std::string deep = repeated("<div>", 100'000);
  // One more than the limit means only "deeper than allowed", not the real depth, which is 100,000
  // here.
  EXPECT_EQ(html_nesting_depth(deep, 512), 513U);
  // A div start tag has five characters, so this prefix holds exactly 512 of them. Reaching the
  // limit is not passing it.
  EXPECT_EQ(html_nesting_depth(deep.substr(0, 5 * 512), 512), 512U);
  // The limit bounds depth, not the number of tags: each div closes before the next opens.
  EXPECT_EQ(html_nesting_depth(repeated("<div></div>", 10'000), 512), 1U);
  // Cut-off tags are never emitted.
  EXPECT_EQ(html_nesting_depth("<div><span title=\"x", kNoLimit), 1U);
  EXPECT_EQ(html_nesting_depth("<div><span", kNoLimit), 1U);
  // A comment that is never closed runs to the end of the input, so the b inside it does not
  // count.
  EXPECT_EQ(html_nesting_depth("<div><!-- <b>", kNoLimit), 1U);
}

}  // namespace
}  // namespace velmora::core
