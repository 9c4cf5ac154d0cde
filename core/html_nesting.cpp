#include "core/html_nesting.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/html.h"

namespace velmora::core {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// What the scan needs to know of an HTML element, by name.
enum Trait : unsigned {
  kVoid = 1U << 0,        // never has content, so it is never open
  kIgnored = 1U << 1,     // dropped inside a body (html, head, body, frameset)
  kRawText = 1U << 2,     // its content is text up to its own end tag
  kPlainText = 1U << 3,   // everything after its start tag is text
  kClosesP = 1U << 4,     // its start tag closes an open p
  kImpliedEnd = 1U << 5,  // the end tag of an element around it closes it too
  kScopeEnd = 1U << 6,    // its end tag closes the implied-end elements still open inside it
  kHeading = 1U << 7,
  kTablePart = 1U << 8,  // dropped outside a table
  kRuby = 1U << 9,       // may close the ruby annotations open inside a ruby
};

struct NameTraits {
  std::string_view name;
  unsigned traits;
};

constexpr unsigned kBlock = kClosesP | kScopeEnd;

// Sorted by name. Elements without any trait are left out.
constexpr NameTraits kTraits[] = {
    {"address", kBlock},
    {"applet", kScopeEnd},
    {"area", kVoid},
    {"article", kBlock},
    {"aside", kBlock},
    {"base", kVoid},
    {"basefont", kVoid},
    {"bgsound", kVoid},
    {"blockquote", kBlock},
    {"body", kIgnored},
    {"br", kVoid},
    {"button", kScopeEnd},
    {"caption", kTablePart},
    {"center", kBlock},
    {"col", kVoid | kTablePart},
    {"colgroup", kTablePart},
    {"dd", kBlock | kImpliedEnd},
    {"details", kBlock},
    {"dialog", kBlock},
    {"dir", kBlock},
    {"div", kBlock},
    {"dl", kBlock},
    {"dt", kBlock | kImpliedEnd},
    {"embed", kVoid},
    {"fieldset", kBlock},
    {"figcaption", kBlock},
    {"figure", kBlock},
    {"footer", kBlock},
    {"form", kClosesP},
    {"frame", kVoid},
    {"frameset", kIgnored},
    {"h1", kBlock | kHeading},
    {"h2", kBlock | kHeading},
    {"h3", kBlock | kHeading},
    {"h4", kBlock | kHeading},
    {"h5", kBlock | kHeading},
    {"h6", kBlock | kHeading},
    {"head", kIgnored},
    {"header", kBlock},
    {"hgroup", kBlock},
    {"hr", kVoid | kClosesP},
    {"html", kIgnored},
    {"iframe", kRawText},
    {"image", kVoid},
    {"img", kVoid},
    {"input", kVoid},
    {"keygen", kVoid},
    {"li", kBlock | kImpliedEnd},
    {"link", kVoid},
    {"listing", kBlock},
    {"main", kBlock},
    {"marquee", kScopeEnd},
    {"menu", kBlock},
    {"meta", kVoid},
    {"nav", kBlock},
    {"noembed", kRawText},
    {"noframes", kRawText},
    {"object", kScopeEnd},
    {"ol", kBlock},
    {"optgroup", kImpliedEnd},
    {"option", kImpliedEnd},
    {"p", kBlock | kImpliedEnd},
    {"param", kVoid},
    {"plaintext", kClosesP | kPlainText},
    {"pre", kBlock},
    {"rb", kImpliedEnd | kRuby},
    {"rp", kImpliedEnd | kRuby},
    {"rt", kImpliedEnd | kRuby},
    {"rtc", kImpliedEnd | kRuby},
    {"script", kRawText},
    {"section", kBlock},
    {"source", kVoid},
    {"style", kRawText},
    {"summary", kBlock},
    {"tbody", kTablePart},
    {"td", kTablePart},
    {"textarea", kRawText},
    {"tfoot", kTablePart},
    {"th", kTablePart},
    {"thead", kTablePart},
    {"title", kRawText},
    {"tr", kTablePart},
    {"track", kVoid},
    {"ul", kBlock},
    {"wbr", kVoid},
    {"xmp", kClosesP | kRawText},
};

constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kTraits); ++i) {
    if (!(kTraits[i - 1].name < kTraits[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name());

// Where the names of kTraits that start with each letter begin: kLetterStart[l] to
// kLetterStart[l + 1], for l from 0 ('a') to 25 ('z').
constexpr std::array<unsigned char, 27> letter_starts() {
  std::array<unsigned char, 27> starts{};
  std::size_t i = 0;
  for (std::size_t letter = 0; letter < 26; ++letter) {
    starts[letter] = static_cast<unsigned char>(i);
    while (i < std::size(kTraits) && static_cast<std::size_t>(kTraits[i].name[0] - 'a') == letter) {
      ++i;
    }
  }
  starts[26] = static_cast<unsigned char>(i);
  return starts;
}
constexpr std::array<unsigned char, 27> kLetterStart = letter_starts();
static_assert(kLetterStart[26] == std::size(kTraits));

unsigned traits_of(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return 0;
  const std::size_t letter = static_cast<std::size_t>(name[0] - 'a');
  for (std::size_t i = kLetterStart[letter]; i < kLetterStart[letter + 1]; ++i) {
    if (kTraits[i].name == name) return kTraits[i].traits;
  }
  return 0;
}

// True when `text` in lower case is `lower`.
bool equals_lowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// Names compared with a literal by length first, where most comparisons end.
bool is(const std::string& name, std::string_view literal) {
  return std::string_view(name) == literal;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// One tag as the tokenizer emits it, with the few attributes that change how it is built.
struct Tag {
  std::string name;  // lower case
  bool end = false;
  bool self_closing = false;
  bool html_encoding = false;  // encoding text/html or application/xhtml+xml
};

enum class Space { Html, Svg, Math };

// One open element.
struct Open {
  std::string name;
  Space space = Space::Html;
  bool integration = false;  // an svg or math element whose content is read as HTML again
  // The tree builder made this very element as its current node when the scan opened it.
  bool sure = false;
  // The nearest entry at or below this one that is not an implied-end HTML element, or kNone.
  std::size_t base = kNone;
  bool foreign() const { return space != Space::Html; }
  bool html(std::string_view other) const { return space == Space::Html && name == other; }
};

// Which rules the tree builder applies to a start tag.
enum class Rules { Html, Foreign, Unknown };

class Scan {
 public:
  Scan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::size_t run() {
    while (!done_ && deepest_ <= limit_) {
      const std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt + 1;
      if (pos_ >= text_.size()) break;
      const char c = text_[pos_];
      if (c == '!') {
        if (text_.substr(pos_ + 1, 2) == "--") {
          skip_comment(pos_ + 3);
        } else if (text_.substr(pos_ + 1, 7) == "[CDATA[") {
          cdata();
        } else {
          skip_bogus_comment();
        }
      } else if (c == '?') {
        skip_bogus_comment();
      } else if (c == '/') {
        const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        if (is_alpha(next)) {
          ++pos_;
          read_tag(true);
        } else if (next == '>') {
          pos_ += 2;  // "</>" is dropped
        } else if (pos_ + 1 < text_.size()) {
          skip_bogus_comment();
        }
      } else if (is_alpha(c)) {
        read_tag(false);
      }
      // Anything else: the "<" was text.
    }
    return std::min(deepest_, limit_ + 1);
  }

 private:
  // Comments end at "-->", "--!>", or at once as "<!-->" and "<!--->"; unclosed, at the end.
  void skip_comment(std::size_t from) {
    if (text_.substr(from, 1) == ">") {
      pos_ = from + 1;
      return;
    }
    if (text_.substr(from, 2) == "->") {
      pos_ = from + 2;
      return;
    }
    for (std::size_t at = text_.find("--", from); at != std::string_view::npos;
         at = text_.find("--", at + 1)) {
      if (text_.substr(at + 2, 1) == ">") {
        pos_ = at + 3;
        return;
      }
      if (text_.substr(at + 2, 2) == "!>") {
        pos_ = at + 4;
        return;
      }
    }
    done_ = true;
  }

  // "<![CDATA[" is a bogus comment in HTML but opens a CDATA section, up to "]]>", in svg and math
  // content; where the scan cannot tell which, it reads the rest loosely.
  void cdata() {
    if (open_.empty() || (top_trusted() && !open_.back().foreign()) || all_foreign_ == 0) {
      skip_bogus_comment();
    } else if (top_trusted()) {
      const std::size_t close = text_.find("]]>", pos_);
      if (close == std::string_view::npos) {
        done_ = true;
      } else {
        pos_ = close + 3;
      }
    } else {
      loose_rest();
    }
  }

  // "<!…>", "<?…>" and "</" + a non-letter: up to the next ">".
  void skip_bogus_comment() {
    const std::size_t gt = text_.find('>', pos_);
    if (gt == std::string_view::npos) {
      done_ = true;
    } else {
      pos_ = gt + 1;
    }
  }

  void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Reads the tag whose name starts at pos_ and acts on it. A tag cut off by the end of the text
  // is never emitted.
  void read_tag(bool end) {
    Tag tag;
    tag.end = end;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '/' &&
           text_[pos_] != '>') {
      ++pos_;
    }
    tag.name = lowered(text_.substr(start, pos_ - start));
    bool seen_encoding = false;
    while (true) {
      skip_spaces();
      if (pos_ >= text_.size()) {
        done_ = true;
        return;
      }
      if (text_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (text_[pos_] == '/') {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '>') {
          ++pos_;
          tag.self_closing = true;
          break;
        }
        continue;
      }
      // An attribute: its name (a leading "=" belongs to it), then maybe "=" and a value.
      const std::size_t name_start = pos_++;
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '/' &&
             text_[pos_] != '>' && text_[pos_] != '=') {
        ++pos_;
      }
      const bool encoding_name =
          equals_lowered(text_.substr(name_start, pos_ - name_start), "encoding");
      skip_spaces();
      std::string_view value;
      if (pos_ < text_.size() && text_[pos_] == '=') {
        ++pos_;
        skip_spaces();
        if (pos_ >= text_.size()) {
          done_ = true;
          return;
        }
        const char quote = text_[pos_];
        if (quote == '"' || quote == '\'') {
          const std::size_t close = text_.find(quote, pos_ + 1);
          if (close == std::string_view::npos) {
            done_ = true;
            return;
          }
          value = text_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
        } else {
          const std::size_t value_start = pos_;
          while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '>') ++pos_;
          value = text_.substr(value_start, pos_ - value_start);
        }
      }
      if (encoding_name && !seen_encoding) {  // of repeated attributes, the first counts
        seen_encoding = true;
        const std::string encoding = lowered(value);
        tag.html_encoding = is(encoding, "text/html") || is(encoding, "application/xhtml+xml");
      }
    }
    if (tag.end) {
      end_tag(tag);
    } else {
      start_tag(tag);
    }
  }

  // The scan keeps every element that the tree builder may hold open, and some it does not. Where
  // markup is ordinary the two agree exactly: an entry is trusted while it is known to be the
  // tree builder's own element with nothing but trusted entries above it; whatever the scan cannot
  // follow (an end tag that matches no open element, a start tag that may close elements deeper
  // down, table and select content) takes that trust from every entry open at the time. Without
  // trust the scan assumes whichever reading keeps more elements open.

  bool top_is(std::string_view name) const { return !open_.empty() && open_.back().html(name); }
  bool trusted(std::size_t index) const { return index >= trusted_from_ && open_[index].sure; }
  bool top_trusted() const { return !open_.empty() && trusted(open_.size() - 1); }
  void distrust() { trusted_from_ = open_.size(); }
  // No select, template or table is open: start tags are built by the rules of a body.
  bool plain() const { return selects_ == 0 && templates_ == 0 && tables_ == 0; }

  Rules rules_for(const Tag& tag) const {
    if (open_.empty()) return Rules::Html;
    // Template content switches among the rules of tables, rows, cells and bodies.
    if (templates_ > 0) return Rules::Unknown;
    if (top_trusted()) return foreign_rules(tag) ? Rules::Foreign : Rules::Html;
    // With no svg or math content open, whatever element the tree builder has current reads HTML.
    if (foreign_ == 0 && !is(tag.name, "mglyph") && !is(tag.name, "malignmark")) return Rules::Html;
    return Rules::Unknown;
  }

  // Whether the open element on top makes a start tag an svg or math element: foreign content,
  // unless that element reads its content as HTML (a MathML text integration point does so except
  // for mglyph and malignmark; annotation-xml lets svg in).
  bool foreign_rules(const Tag& tag) const {
    const Open& parent = open_.back();
    if (!parent.foreign()) return false;
    if (parent.space == Space::Math && is(parent.name, "annotation-xml") && is(tag.name, "svg")) {
      return false;
    }
    if (!parent.integration) return true;
    const bool text_point = parent.space == Space::Math && !is(parent.name, "annotation-xml");
    return text_point && (is(tag.name, "mglyph") || is(tag.name, "malignmark"));
  }

  // The open elements of each kind that change what a start tag does.
  void count(const Open& entry, int step) {
    auto add = [step](std::size_t& counter) { counter += static_cast<std::size_t>(step); };
    if (entry.foreign()) {
      add(all_foreign_);
      if (!entry.integration) add(foreign_);
      return;
    }
    const std::string& n = entry.name;
    if (is(n, "select")) add(selects_);
    if (is(n, "template")) add(templates_);
    if (is(n, "table") || (traits_of(n) & kTablePart) != 0) add(tables_);
    if (is(n, "p")) add(paragraphs_);
    if (is(n, "li") || is(n, "dd") || is(n, "dt")) add(items_);
    if (is(n, "a") || is(n, "nobr") || is(n, "button") || is(n, "form")) add(closers_);
  }

  void push(std::string name, Space space, bool integration, bool sure) {
    const bool implied = space == Space::Html && (traits_of(name) & kImpliedEnd) != 0;
    const std::size_t index = open_.size();
    const std::size_t below = index == 0 ? kNone : open_.back().base;
    open_.push_back({std::move(name), space, integration, sure, implied ? below : index});
    count(open_.back(), 1);
    deepest_ = std::max(deepest_, open_.size());
  }
  // An svg or math element of these names can mislead the tree builder, which then takes it for
  // the HTML element when it works out where it is (after a select, a table part or a template
  // ends) and goes on as in a document's head, a table or a select, making html, head and body
  // elements of its own. The scan does not follow that and reads the rest loosely.
  static bool misleads_tree_builder(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "body",  "caption", "colgroup", "frameset", "head", "html",  "select", "table",
        "tbody", "td",      "template", "tfoot",    "th",   "thead", "tr"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  }

  // <isindex> makes a form holding a label that holds an input, all closed at once; it may close a
  // paragraph first.
  void isindex() {
    deepest_ = std::max(deepest_, open_.size() + 3);
    distrust();
  }
  // An element closed as soon as it is made (a void element, a self-closing svg element): one
  // level deeper for a moment.
  void leaf() { deepest_ = std::max(deepest_, open_.size() + 1); }
  // Closes the top element, which the tree builder closes too when the entry is trusted.
  void pop() {
    const bool was_trusted = top_trusted();
    count(open_.back(), -1);
    open_.pop_back();
    trusted_from_ = std::min(trusted_from_, open_.size());
    if (!was_trusted) distrust();
  }

  void start_tag(const Tag& tag) {
    const unsigned traits = traits_of(tag.name);
    const Rules rules = rules_for(tag);
    if (rules == Rules::Foreign) {
      // When a fragment is parsed, even the names of HTML elements (div, p, b, ...) make svg or
      // math elements here rather than end the foreign content.
      if (tag.self_closing) {
        leaf();
      } else {
        push_foreign(tag, open_.back().space, true);
        if (misleads_tree_builder(tag.name)) loose_rest();
      }
      return;
    }
    if (rules == Rules::Unknown) {
      unknown_start_tag(tag, traits);
      if ((traits & (kRawText | kPlainText)) != 0) loose_rest();
      return;
    }
    if ((traits & kIgnored) != 0) return;
    if (!plain()) distrust();
    if (is(tag.name, "isindex")) {
      isindex();
      return;
    }
    if (is(tag.name, "svg") || is(tag.name, "math")) {
      if (tag.self_closing) {
        leaf();
      } else {
        push_foreign(tag, is(tag.name, "svg") ? Space::Svg : Space::Math, plain());
      }
      return;
    }
    // Elements the start tag may close further down than the scan can follow, and table parts,
    // which a body drops.
    const bool table_part = (traits & kTablePart) != 0;
    if (((traits & kClosesP) != 0 && paragraphs_ > 0 && !top_is("p")) ||
        ((is(tag.name, "li") || is(tag.name, "dd") || is(tag.name, "dt")) && items_ > 0) ||
        ((is(tag.name, "a") || is(tag.name, "nobr") || is(tag.name, "button") ||
          is(tag.name, "form")) &&
         closers_ > 0) ||
        (is(tag.name, "table") && paragraphs_ > 0) || (traits & kRuby) != 0 || table_part) {
      distrust();
    }
    // The elements a start tag closes for sure when they are on top.
    if ((traits & kClosesP) != 0 && top_is("p")) pop();
    if (is(tag.name, "li") && top_is("li")) pop();
    if ((is(tag.name, "dd") || is(tag.name, "dt")) && (top_is("dd") || top_is("dt"))) pop();
    if ((is(tag.name, "option") || is(tag.name, "optgroup")) && top_is("option")) pop();
    if ((traits & kHeading) != 0 && !open_.empty() && !open_.back().foreign() &&
        (traits_of(open_.back().name) & kHeading) != 0) {
      pop();
    }
    if (is(tag.name, "td") || is(tag.name, "th") || is(tag.name, "tr")) {
      if (top_is("td") || top_is("th")) pop();
      if (is(tag.name, "tr") && top_is("tr")) pop();
    }
    implied_table_parts(tag);
    if ((traits & kVoid) != 0) {
      leaf();
      return;
    }
    push(tag.name, Space::Html, false, plain() && !table_part);
    if ((traits & (kRawText | kPlainText)) == 0) return;
    // Inside a select the tree builder drops most start tags, and then the content is markup.
    if (selects_ > 0 && !is(tag.name, "script")) {
      loose_rest();
    } else if ((traits & kPlainText) != 0) {
      done_ = true;
    } else {
      skip_raw_text(tag.name);
    }
  }

  // A start tag whose rules the scan does not know: an element is kept open unless both readings
  // close it at once (void or dropped in HTML, self-closing in svg), with the table parts HTML
  // would add, and without closing anything. While svg or math content may be current, the new
  // element may be foreign too, and counts as such.
  void unknown_start_tag(const Tag& tag, unsigned traits) {
    if (is(tag.name, "isindex")) isindex();
    implied_table_parts(tag);
    if (tag.self_closing && (traits & (kVoid | kIgnored)) != 0) {
      leaf();
    } else if (is(tag.name, "svg") || is(tag.name, "math")) {
      push(tag.name, is(tag.name, "svg") ? Space::Svg : Space::Math, false, false);
    } else if (foreign_ > 0) {
      push(tag.name, Space::Svg, false, false);
      if (misleads_tree_builder(tag.name)) loose_rest();
    } else {
      push(tag.name, Space::Html, false, false);
    }
    distrust();
  }

  // Raw text or markup, the scan cannot tell: from here on it cannot know where tags are (read as
  // markup, an attribute value or a comment may run past the raw text's end tag). So the rest is
  // read loosely: every "<" and a letter as a start tag whose element stays open, with the table
  // parts it may imply, up to the next ">"; nothing is closed. A tag the tree builder sees can only
  // start right after a ">" or in text, so none is missed.
  void loose_rest() {
    std::size_t depth = open_.size();
    while (deepest_ <= limit_) {
      const std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt + 1;
      const bool closing = pos_ < text_.size() && text_[pos_] == '/';
      if (closing) ++pos_;
      if (pos_ >= text_.size() || !is_alpha(text_[pos_])) continue;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '/' &&
             text_[pos_] != '>') {
        ++pos_;
      }
      const std::string name = lowered(text_.substr(start, pos_ - start));
      if (!closing) {
        // The element, the table parts it may imply, and the head and body elements a misled
        // tree builder may add.
        depth += (is(name, "td") || is(name, "th")    ? 3
                  : is(name, "tr") || is(name, "col") ? 2
                                                      : 1) +
                 2;
        deepest_ = std::max(deepest_, is(name, "isindex") ? depth + 2 : depth);
      } else if (is(name, "p") || is(name, "br")) {
        deepest_ = std::max(deepest_, depth + 1);  // an element made and closed at once
      }
      const std::size_t gt = text_.find('>', pos_);
      if (gt == std::string_view::npos) break;
      pos_ = gt + 1;
    }
    done_ = true;
  }

  // The row group and the row that a cell needs, and the column group of a column, are made when
  // missing. (The tree builder also closes what a table holds open in between; the scan counts
  // that as still open.)
  void implied_table_parts(const Tag& tag) {
    const bool in_group = top_is("tbody") || top_is("thead") || top_is("tfoot");
    if (is(tag.name, "tr")) {
      if (!in_group) push("tbody", Space::Html, false, false);
    } else if ((is(tag.name, "td") || is(tag.name, "th")) && !top_is("tr")) {
      if (!in_group) push("tbody", Space::Html, false, false);
      push("tr", Space::Html, false, false);
    } else if (is(tag.name, "col") && !top_is("colgroup")) {
      push("colgroup", Space::Html, false, false);
    }
  }

  // An svg or math element; the integration points read their content as HTML.
  void push_foreign(const Tag& tag, Space space, bool sure) {
    bool integration = false;
    if (space == Space::Svg) {
      integration = is(tag.name, "foreignobject") || is(tag.name, "desc") || is(tag.name, "title");
    } else {
      integration = is(tag.name, "mi") || is(tag.name, "mo") || is(tag.name, "mn") ||
                    is(tag.name, "ms") || is(tag.name, "mtext") ||
                    (is(tag.name, "annotation-xml") && tag.html_encoding);
    }
    push(tag.name, space, integration, sure);
  }

  // Where the end tag of raw text element `name` starts ("</name" and a space, "/" or ">"), or the
  // end of the text.
  std::size_t raw_text_end(const std::string& name) const {
    for (std::size_t at = text_.find("</", pos_); at != std::string_view::npos;
         at = text_.find("</", at + 2)) {
      const std::size_t after = at + 2 + name.size();
      if (after > text_.size()) break;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) {
        same = lower(text_[at + 2 + i]) == name[i];
      }
      if (!same) continue;
      if (after < text_.size() && !is_space(text_[after]) && text_[after] != '/' &&
          text_[after] != '>') {
        continue;
      }
      return at;
    }
    return text_.size();
  }

  // The content of a raw text element up to its end tag, which closes it. In a script, "<!--"
  // may hide end tags behind a nested "<script>": the scan does not follow that, and reads the
  // rest loosely instead.
  void skip_raw_text(const std::string& name) {
    const std::size_t end = raw_text_end(name);
    if (is(name, "script") &&
        text_.substr(pos_, end - pos_).find("<!--") != std::string_view::npos) {
      loose_rest();
      return;
    }
    if (end >= text_.size()) {
      done_ = true;
      return;
    }
    pos_ = end + 2;
    read_tag(true);
  }

  void end_tag(const Tag& tag) {
    if (!open_.empty() && open_.back().name == tag.name) {
      pop();
      return;
    }
    // A </p> without an open p makes an empty p element, and </br> a br element.
    if (is(tag.name, "br") || is(tag.name, "p")) {
      leaf();
      if (paragraphs_ > 0) distrust();
      return;
    }
    if (open_.empty()) return;
    // </div>, </li> and the like also close the paragraphs and list items left open inside their
    // element, when the scan knows that element to be the tree builder's.
    const std::size_t base = open_.back().base;
    if (!open_.back().foreign() && (traits_of(tag.name) & kScopeEnd) != 0 && base != kNone &&
        open_[base].html(tag.name) && trusted(base)) {
      while (open_.size() > base) {
        count(open_.back(), -1);
        open_.pop_back();
      }
      trusted_from_ = std::min(trusted_from_, open_.size());
      return;
    }
    // The tree builder may close any number of elements here, or none: the scan closes none.
    distrust();
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::size_t trusted_from_ = 0;  // entries below this index are not trusted
  // Open elements by kind.
  std::size_t all_foreign_ = 0;  // svg and math elements
  std::size_t foreign_ = 0;      // of those, the ones that are not integration points
  std::size_t selects_ = 0;
  std::size_t templates_ = 0;
  std::size_t tables_ = 0;      // table and its parts
  std::size_t paragraphs_ = 0;  // p
  std::size_t items_ = 0;       // li, dd, dt
  std::size_t closers_ = 0;     // a, nobr, button, form: a second one closes the first
  std::size_t deepest_ = 0;
  bool done_ = false;
};

}  // namespace

std::size_t html_nesting_depth(std::string_view markup, std::size_t limit) {
  // The very text parse_html() builds its tree from.
  const std::string renamed = without_misleading_foreign_content(markup);
  return Scan(renamed.empty() ? markup : std::string_view(renamed), limit).run();
}

}  // namespace velmora::core
