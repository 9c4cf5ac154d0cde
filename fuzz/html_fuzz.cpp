// libFuzzer target: the HTML fragment tree on arbitrary bytes. The first line is a selector, the
// rest markup. Any crash, hang or exception other than ValueError for a malformed selector is a
// finding, and so is a copy that serializes differently from its original, or an element that
// says it reads back unchanged and whose serialization parses into another tree or nests other
// than the nesting scan says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/html.h"
#include "core/html_nesting.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::HtmlNode;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view selector =
      line_end == std::string_view::npos ? std::string_view() : input.substr(0, line_end);
  const std::string_view markup =
      line_end == std::string_view::npos ? input : input.substr(line_end + 1);

  const auto tree = velmora::core::parse_html(markup);
  const std::string html = tree->html();
  (void)velmora::core::parse_html(html)->html();
  (void)tree->text();
  (void)tree->stripped_text(" ");

  const auto copy = tree->copy();
  check(copy->html() == html);

  // Elements that read back unchanged, up to a bound on the markup parsed again.
  std::size_t reparsed = 0;
  for (const HtmlNode* node : std::as_const(*tree).select("*")) {
    if (reparsed > 256 * 1024) break;
    if (!node->reads_back_unchanged()) continue;
    const std::string element = node->html();
    reparsed += element.size();
    const auto again = velmora::core::parse_html(element);
    check(again->children().size() == 1 && again->children().front()->same_as(*node));
    // The nesting scan measures such markup exactly.
    check(velmora::core::html_nesting_depth(element, 1U << 20) ==
          velmora::core::element_depth(*again));
  }

  try {
    for (HtmlNode* node : tree->select(selector)) {
      (void)node->html();
      (void)node->stripped_text("");
      (void)node->attribute("class");
      (void)node->select_one(selector);
    }
  } catch (const velmora::core::ValueError&) {
  }

  // The edits of the record parsers: replace every anchor, then remove every element carrying a
  // class, including those inside subtrees already taken out.
  for (HtmlNode* anchor : copy->select("a")) anchor->replace_with_text("@");
  for (HtmlNode* node : copy->select("[class]")) node->remove();
  (void)copy->stripped_text(" ");
  (void)copy->html();
  check(tree->html() == html);
  return 0;
}
