// HTML fragments as a tree of our own (elements, text, comments), built leniently by an HTML5 tree
// builder with no document or body wrapper. Owns the small selector subset, text extraction,
// copy/remove/replace and the HTML standard's fragment serialization that the record parsers use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct HtmlAttribute {
  std::string name;  // lower case for HTML; SVG's adjusted case ("viewBox"); "xlink:href" and kin
  std::string value;
};

// One node of a tree. A tree is owned through the std::unique_ptr that parse_html() or copy()
// returns; its root has no parent. Every walk over a tree (search, text, serialization, copy,
// destruction) is iterative, so nesting depth is bounded by memory only.
//
// Nodes taken out of a tree by remove() or replace_with_text() are not destroyed: they stay alive,
// detached, until the tree they were taken from is destroyed. So pointers from an earlier
// select() stay valid, and removing or replacing an element that lies inside an element already
// removed is harmless (it changes only the detached subtree).
//
// Not thread-safe for concurrent changes; distinct trees may be used from distinct threads.
class HtmlNode {
 public:
  enum class Kind {
    fragment,  // the root of a parsed fragment: holds the top-level nodes, has no name
    element,
    text,
    comment,
  };

  ~HtmlNode();  // iterative, however deep the subtree
  HtmlNode(const HtmlNode&) = delete;
  HtmlNode& operator=(const HtmlNode&) = delete;

  Kind kind() const { return kind_; }
  bool is_element() const { return kind_ == Kind::element; }
  // Element name: lower case for HTML elements, the HTML parser's case for SVG ones
  // ("foreignObject"); empty for other nodes.
  const std::string& name() const { return name_; }
  // The characters of a text node or comment; empty for others.
  const std::string& data() const { return data_; }
  // Attributes in source order (of repeated names, the first one is kept by the parser).
  const std::vector<HtmlAttribute>& attributes() const { return attributes_; }
  // The parent, or null for the root of a tree (or of a detached subtree).
  HtmlNode* parent() const { return parent_; }
  const std::vector<std::unique_ptr<HtmlNode>>& children() const { return children_; }

  // The value of the attribute `name` (compared ASCII case-insensitively); absent when the node
  // has no such attribute. An attribute written without a value reads as empty text.
  std::optional<std::string> attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const;
  // True when `name` is one of the words of the class attribute split on ASCII white space
  // (exact, case-sensitive).
  bool has_class(std::string_view name) const;

  // Selectors: one or more compound selectors separated by white space (the descendant
  // combinator). A compound is an optional element name or "*", then any number of ".class",
  // "[attr]" and "[attr=value]" (value bare or in single or double quotes; compared exactly),
  // e.g. "span.state", "a.nickname", ".comments-op span.state", "[name=feed_data]",
  // "li.f-single[data-tid]". Element and attribute names are compared ASCII case-insensitively.
  // Candidates are the descendants of this node (never the node itself), in document order; the
  // ancestors a descendant combinator looks at may lie above this node, up to the tree's root.
  // A malformed selector (or one using syntax outside this subset) fails with ValueError.
  HtmlNode* select_one(std::string_view selector);
  const HtmlNode* select_one(std::string_view selector) const;
  std::vector<HtmlNode*> select(std::string_view selector);
  std::vector<const HtmlNode*> select(std::string_view selector) const;
  // The first descendant element in document order, or null.
  HtmlNode* first_element() { return select_one("*"); }
  const HtmlNode* first_element() const { return select_one("*"); }

  // Plain text: the text nodes of the subtree concatenated unchanged. Comments and the contents
  // of script and style elements are not text. A text node gives its own characters.
  std::string text() const;
  // Stripped text with a separator: the same text nodes, each with Unicode white space stripped
  // from both ends (as Python's str.strip()), empty ones dropped, joined by `separator`.
  std::string stripped_text(std::string_view separator) const;

  // The HTML standard's serialization: an element with its start tag, subtree and end tag (none
  // for void elements); a text node escaped (& U+00A0 < > as &amp; &nbsp; &lt; &gt;) except inside
  // style, script, xmp, iframe, noembed, noframes and plaintext, whose text is written as is;
  // a comment as <!--data-->; a fragment as its children. Attribute values escape & U+00A0 " as
  // &amp; &nbsp; &quot;. The tree builder runs with scripting off, so noscript content is markup
  // and its text is escaped too.
  std::string html() const;
  // The serialization of the children only (the node's inner HTML).
  std::string inner_html() const;

  // A separate tree holding a deep copy of this node and its subtree (no parent); changes to
  // either leave the other untouched.
  std::unique_ptr<HtmlNode> copy() const;
  // The copy that copy() followed by remove() of every descendant for which `leave_out` is true
  // would leave in the tree, made without copying those subtrees.
  std::unique_ptr<HtmlNode> copy_without(bool (*leave_out)(const HtmlNode&)) const;
  // Takes this node and its subtree out of its parent. Nothing happens for a node without parent.
  void remove();

  // True when parse_html(html()) is sure to build a fragment that holds exactly this subtree (see
  // same_as): an HTML element whose subtree uses only common elements nested as the tree builder
  // itself leaves them (no block inside a paragraph, no list item inside another without a list
  // between, no link inside a link), with no character that the parser's input stream changes or
  // flags and nothing the foreign-content guard would rewrite. False says only that it cannot
  // tell. Linear in the subtree's size.
  bool reads_back_unchanged() const;
  // A new tree whose fragment root holds a deep copy of this node and its subtree.
  std::unique_ptr<HtmlNode> copy_as_fragment() const;
  // Moves this node and its subtree out of its tree into a new tree whose fragment root holds it
  // alone, so that no copy is made. Pointers into the subtree stay valid and now belong to the new
  // tree; pointers to the subtree's nodes must no longer be used through the old one. A node
  // without parent gives a copy, as copy_as_fragment does.
  std::unique_ptr<HtmlNode> take_as_fragment();
  // True when both subtrees have the same shape and, node for node, the same kind, name,
  // namespace, attributes (in order) and data.
  bool same_as(const HtmlNode& other) const;
  // Puts a text node holding `text` in this node's place and takes this node and its subtree out
  // (adjacent text nodes are not merged). Nothing happens for a node without parent.
  void replace_with_text(std::string text);

 private:
  friend class HtmlAccess;

  explicit HtmlNode(Kind kind) : kind_(kind) {}
  static std::unique_ptr<HtmlNode> make(Kind kind);
  HtmlNode& root();
  std::unique_ptr<HtmlNode> detach();

  Kind kind_;
  bool foreign_ = false;  // an SVG or MathML element: no void elements, no raw text
  std::string name_;
  std::string data_;
  std::vector<HtmlAttribute> attributes_;
  std::vector<std::unique_ptr<HtmlNode>> children_;
  HtmlNode* parent_ = nullptr;
  std::vector<std::unique_ptr<HtmlNode>> detached_;  // on a root: subtrees taken out of the tree
};

// Builds the tree of an HTML fragment as the HTML5 fragment parsing algorithm does in the context
// of a body element (scripting off): no html, head or body wrapper; character references are
// decoded; malformed markup is repaired, never refused; invalid UTF-8 reads as U+FFFD. Adjacent
// text is one text node. Returns a node of kind fragment whose children are the top-level nodes.
// Markup that opens svg or math and later has a start tag named like a select, a table part, a
// template or a document element is built with its svg and math tags renamed "x-svg" and "x-math"
// (see without_misleading_foreign_content). Thread-safe.
std::unique_ptr<HtmlNode> parse_html(std::string_view markup);

// The tree builder of the HTML parser we use (Debian's gumbo 0.10.1, assertions kept) aborts the
// process on some markup where an svg or math element bears such a name (for instance
// "<svg><head><foreignObject><select><input></body>"). For that markup: a copy with an "x-" put
// before the name of every svg and math tag (unknown HTML elements, so no foreign content is built
// at all), counting every "<svg" and "<math" that could be a tag; for all other markup: empty
// text, meaning it is read unchanged.
std::string without_misleading_foreign_content(std::string_view markup);

// How many elements enclose the deepest element below `node`, that element included (0 when no
// element lies below it; `node` itself is not counted, so a fragment root gives the depth of its
// tree). Iterative: any depth the tree holds is measured.
std::size_t element_depth(const HtmlNode& node);

}  // namespace velmora::core
