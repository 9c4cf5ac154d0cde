#include "core/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace velmora::core {

namespace {

// Memory for gumbo's parses. gumbo frees its tree recursively (deep markup would overflow the
// stack there), so its output is never handed back to it: every block comes from this arena, and
// a reset frees the whole parse at once. Freed blocks are reused through free lists per
// power-of-two size, so gumbo's growing buffers cost at most twice their final size. A reset keeps
// a few chunks for the next parse, which then needs no fresh memory from the system.
class GumboArena {
 public:
  // Room for the kept chunks up front, so that a reset never allocates.
  GumboArena() { spare_.reserve(kKeptChunks); }
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena() {
    reset();
    for (void* chunk : spare_) std::free(chunk);
  }

  static void* allocate(void* self, std::size_t size) {
    return static_cast<GumboArena*>(self)->take(size);
  }
  static void deallocate(void* self, void* payload) {
    static_cast<GumboArena*>(self)->give(payload);
  }

  // Every block is free again; up to kKeptChunks chunks stay for the next parse.
  void reset() {
    for (void* block : large_) std::free(block);
    large_.clear();
    for (void* chunk : chunks_) {
      if (spare_.size() < kKeptChunks) {
        spare_.push_back(chunk);
      } else {
        std::free(chunk);
      }
    }
    chunks_.clear();
    free_.fill(nullptr);
    cursor_ = nullptr;
    left_ = 0;
  }

 private:
  // The header holds the size class; it keeps payloads aligned for any type.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static constexpr unsigned kSmallestClass = 5;  // 32 bytes: header and a free-list link
  static constexpr unsigned kClasses = 48;
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kKeptChunks = 16;  // 1 MiB

  void* take(std::size_t size) {
    if (size > (std::size_t{1} << (kClasses - 1)) - kHeader) throw std::bad_alloc();
    const auto size_class =
        std::max(kSmallestClass, static_cast<unsigned>(std::bit_width(size + kHeader - 1)));
    char* block = free_[size_class];
    if (block != nullptr) {
      std::memcpy(&free_[size_class], block + kHeader, sizeof(char*));
    } else {
      block = carve(std::size_t{1} << size_class);
    }
    std::memcpy(block, &size_class, sizeof size_class);
    return block + kHeader;
  }

  void give(void* payload) {
    if (payload == nullptr) return;
    char* block = static_cast<char*>(payload) - kHeader;
    unsigned size_class = 0;
    std::memcpy(&size_class, block, sizeof size_class);
    std::memcpy(block + kHeader, &free_[size_class], sizeof(char*));
    free_[size_class] = block;
  }

  char* carve(std::size_t bytes) {
    if (bytes > kChunk / 4) return allocated(large_, bytes);
    if (left_ < bytes) {
      if (spare_.empty()) {
        cursor_ = allocated(chunks_, kChunk);
      } else {
        chunks_.reserve(chunks_.size() + 1);
        cursor_ = static_cast<char*>(spare_.back());
        spare_.pop_back();
        chunks_.push_back(cursor_);
      }
      left_ = kChunk;
    }
    char* block = cursor_;
    cursor_ += bytes;
    left_ -= bytes;
    return block;
  }

  static char* allocated(std::vector<void*>& owner, std::size_t bytes) {
    owner.reserve(owner.size() + 1);
    void* memory = std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    owner.push_back(memory);
    return static_cast<char*>(memory);
  }

  std::vector<void*> chunks_;  // 64 KiB chunks in use
  std::vector<void*> large_;   // blocks too large for a chunk
  std::vector<void*> spare_;   // chunks kept for the next parse
  std::array<char*, kClasses> free_{};
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

// The arena of this thread's parses: reset after each one.
GumboArena& thread_arena() {
  thread_local GumboArena arena;
  return arena;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Text as gumbo decoded it, made valid UTF-8: a numeric character reference whose value overflows
// its counter comes out as a lone byte ("&#x999999cf" gives 0xCF), which no JSON text can hold.
std::string valid_text(const char* decoded) {
  const std::string_view text(decoded);
  return is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
}

// The tokenizer's tag name from the raw start tag ("<my-Tag x=1>" -> "my-tag"): gumbo keeps the
// names of unknown elements only as source text.
std::string name_from_source(const GumboStringPiece& source) {
  std::string_view raw(source.data, source.length);
  if (!raw.empty() && raw.front() == '<') raw.remove_prefix(1);
  std::string name;
  for (char c : raw) {
    if (is_ascii_space(c) || c == '/' || c == '>') break;
    if (c == '\0') {
      name += "\xEF\xBF\xBD";
    } else {
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return sanitize_utf8(name);
}

std::string element_name(const GumboElement& element) {
  std::string name;
  if (element.tag == GUMBO_TAG_UNKNOWN) {
    name = name_from_source(element.original_tag);
  } else {
    name = gumbo_normalized_tagname(element.tag);
  }
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece piece{name.data(), name.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) name = adjusted;
  }
  return name;
}

std::string attribute_name(const GumboAttribute& attribute) {
  switch (attribute.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return std::string("xlink:") + attribute.name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return std::string("xml:") + attribute.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (std::strcmp(attribute.name, "xmlns") == 0) return "xmlns";
      return std::string("xmlns:") + attribute.name;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return attribute.name;
}

bool holds_no_text(const HtmlNode& node) {
  return node.is_element() && (node.name() == "script" || node.name() == "style");
}

void escape_into(std::string& out, std::string_view text, bool attribute_mode) {
  // Runs without a character to escape are copied at once.
  const auto special = [attribute_mode](char c) {
    return c == '&' || c == '\xC2' || (attribute_mode ? c == '"' : (c == '<' || c == '>'));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t next = i;
    while (next < text.size() && !special(text[next])) ++next;
    out.append(text.substr(i, next - i));
    if (next == text.size()) return;
    i = next;
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute_mode && c == '"') {
      out += "&quot;";
    } else if (!attribute_mode && c == '<') {
      out += "&lt;";
    } else if (!attribute_mode && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// ---- Selectors ----

struct AttributeTest {
  std::string name;
  std::optional<std::string> value;
};

struct Compound {
  std::string name;  // empty: any element
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
};

// Descendant combinators only: chain[0] chain[1] ... chain[n-1].
using Chain = std::vector<Compound>;

bool is_name_char(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
         u == '_' || u >= 0x80;
}

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  Chain parse() {
    Chain chain;
    skip_space();
    while (pos_ < text_.size()) {
      chain.push_back(compound());
      const std::size_t before = pos_;
      skip_space();
      if (pos_ < text_.size() && pos_ == before) fail();
    }
    if (chain.empty()) fail();
    return chain;
  }

 private:
  [[noreturn]] void fail() const { throw ValueError("invalid selector: " + std::string(text_)); }

  void skip_space() {
    while (pos_ < text_.size() && is_ascii_space(text_[pos_])) ++pos_;
  }

  std::string name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    if (pos_ == start) fail();
    return std::string(text_.substr(start, pos_ - start));
  }

  Compound compound() {
    Compound compound;
    bool any = false;
    if (text_[pos_] == '*') {
      ++pos_;
      any = true;
    } else if (is_name_char(text_[pos_])) {
      compound.name = name();
      any = true;
    }
    while (pos_ < text_.size()) {
      if (text_[pos_] == '.') {
        ++pos_;
        compound.classes.push_back(name());
      } else if (text_[pos_] == '[') {
        ++pos_;
        compound.attributes.push_back(attribute());
      } else {
        break;
      }
      any = true;
    }
    if (!any) fail();
    return compound;
  }

  AttributeTest attribute() {
    AttributeTest test;
    skip_space();
    test.name = name();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '=') {
      ++pos_;
      skip_space();
      if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
        const char quote = text_[pos_++];
        const std::size_t end = text_.find(quote, pos_);
        if (end == std::string_view::npos) fail();
        test.value = std::string(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
      } else {
        test.value = name();
      }
      skip_space();
    }
    if (pos_ >= text_.size() || text_[pos_] != ']') fail();
    ++pos_;
    return test;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The parsed form of a selector. The record parsers use a few dozen selectors over and over, so
// each thread keeps the ones it has parsed (the first kKeptSelectors of them); a malformed one
// fails every time.
const Chain& parsed_selector(std::string_view selector) {
  constexpr std::size_t kKeptSelectors = 64;
  thread_local std::vector<std::pair<std::string, Chain>> kept = [] {
    std::vector<std::pair<std::string, Chain>> room;
    room.reserve(kKeptSelectors);  // so that references handed out stay valid
    return room;
  }();
  thread_local Chain latest;
  for (const auto& [text, chain] : kept) {
    if (text == selector) return chain;
  }
  Chain chain = SelectorParser(selector).parse();
  if (kept.size() < kKeptSelectors) {
    kept.emplace_back(std::string(selector), std::move(chain));
    return kept.back().second;
  }
  latest = std::move(chain);
  return latest;
}

bool matches(const HtmlNode& node, const Compound& compound) {
  if (!node.is_element()) return false;
  if (!compound.name.empty() && !ascii_iequal(node.name(), compound.name)) return false;
  for (const std::string& name : compound.classes) {
    if (!node.has_class(name)) return false;
  }
  for (const AttributeTest& test : compound.attributes) {
    if (test.value) {
      const std::optional<std::string> value = node.attribute(test.name);
      if (!value || *value != *test.value) return false;
    } else if (!node.has_attribute(test.name)) {
      return false;
    }
  }
  return true;
}

// Walks the descendants of `scope` in document order and calls `found` for each element that
// matches `chain`; stops when `found` returns false. Each node carries how many leading compounds
// of the chain its ancestors have matched so far (greedy matching is exact for descendant
// combinators), so every node is tested once whatever the depth.
template <typename Found>
void each_match(const HtmlNode& scope, const Chain& chain, Found found) {
  const std::size_t last = chain.size() - 1;
  std::size_t start = 0;
  if (last > 0) {  // a single compound needs nothing of the ancestors
    std::vector<const HtmlNode*> ancestors;
    for (const HtmlNode* node = &scope; node != nullptr; node = node->parent()) {
      ancestors.push_back(node);
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend() && start < last; ++it) {
      if (matches(**it, chain[start])) ++start;
    }
  }
  std::vector<std::pair<const HtmlNode*, std::size_t>> pending;
  const auto push_children = [&pending](const HtmlNode& node, std::size_t progress) {
    const auto& children = node.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if ((*it)->is_element()) pending.emplace_back(it->get(), progress);
    }
  };
  push_children(scope, start);
  while (!pending.empty()) {
    const auto [node, progress] = pending.back();
    pending.pop_back();
    if (progress == last && matches(*node, chain[last]) && !found(node)) return;
    const bool advances = progress < last && matches(*node, chain[progress]);
    push_children(*node, advances ? progress + 1 : progress);
  }
}

// Calls `visit` with each text node of the subtree in document order, skipping comments and the
// contents of script and style elements.
template <typename Visit>
void each_text(const HtmlNode& top, Visit visit) {
  if (top.kind() == HtmlNode::Kind::text) {
    visit(top.data());
    return;
  }
  if (holds_no_text(top)) return;
  std::vector<const HtmlNode*> pending;
  const auto push_children = [&pending](const HtmlNode& node) {
    const auto& children = node.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(it->get());
  };
  push_children(top);
  while (!pending.empty()) {
    const HtmlNode* node = pending.back();
    pending.pop_back();
    if (node->kind() == HtmlNode::Kind::text) {
      visit(node->data());
    } else if (node->is_element() && !holds_no_text(*node)) {
      push_children(*node);
    }
  }
}

}  // namespace

// The parts that need the nodes' private members: building trees and serializing them.
class HtmlAccess {
 public:
  static std::unique_ptr<HtmlNode> make(HtmlNode::Kind kind) {
    return std::unique_ptr<HtmlNode>(new HtmlNode(kind));
  }

  static HtmlNode& append(HtmlNode& parent, std::unique_ptr<HtmlNode> child) {
    child->parent_ = &parent;
    parent.children_.push_back(std::move(child));
    return *parent.children_.back();
  }

  // Our tree from gumbo's fragment root (the html element that holds the top-level nodes).
  static std::unique_ptr<HtmlNode> convert(const GumboNode& html_root) {
    std::unique_ptr<HtmlNode> fragment = make(HtmlNode::Kind::fragment);
    fragment->children_.reserve(html_root.v.element.children.length);
    struct Level {
      const GumboVector* children;
      unsigned int next;
      HtmlNode* parent;
    };
    std::vector<Level> levels{{&html_root.v.element.children, 0, fragment.get()}};
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.children->length) {
        levels.pop_back();
        continue;
      }
      const auto& source = *static_cast<const GumboNode*>(level.children->data[level.next++]);
      HtmlNode& parent = *level.parent;
      switch (source.type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& element = source.v.element;
          std::unique_ptr<HtmlNode> node = make(HtmlNode::Kind::element);
          node->name_ = element_name(element);
          node->foreign_ = element.tag_namespace != GUMBO_NAMESPACE_HTML;
          node->attributes_.reserve(element.attributes.length);
          // Text nodes may merge, so this is an upper bound.
          node->children_.reserve(element.children.length);
          for (unsigned int i = 0; i < element.attributes.length; ++i) {
            const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
            node->attributes_.push_back({attribute_name(attribute), valid_text(attribute.value)});
          }
          HtmlNode& added = append(parent, std::move(node));
          levels.push_back({&element.children, 0, &added});  // `level` is invalid from here on
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          // Foster parenting and CDATA sections can leave gumbo with neighbouring text nodes
          // that a DOM holds as one.
          if (!parent.children_.empty() && parent.children_.back()->kind_ == HtmlNode::Kind::text) {
            parent.children_.back()->data_ += valid_text(source.v.text.text);
          } else {
            std::unique_ptr<HtmlNode> node = make(HtmlNode::Kind::text);
            node->data_ = valid_text(source.v.text.text);
            append(parent, std::move(node));
          }
          break;
        case GUMBO_NODE_COMMENT: {
          std::unique_ptr<HtmlNode> node = make(HtmlNode::Kind::comment);
          node->data_ = valid_text(source.v.text.text);
          append(parent, std::move(node));
          break;
        }
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
    return fragment;
  }

  static std::unique_ptr<HtmlNode> shallow_copy(const HtmlNode& node) {
    std::unique_ptr<HtmlNode> copy = make(node.kind_);
    copy->foreign_ = node.foreign_;
    copy->name_ = node.name_;
    copy->data_ = node.data_;
    copy->attributes_ = node.attributes_;
    return copy;
  }

  static bool writes_raw_text(const HtmlNode* parent) {
    if (parent == nullptr || !parent->is_element() || parent->foreign_) return false;
    static constexpr std::array<std::string_view, 7> kRawText = {
        "style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
    return std::find(kRawText.begin(), kRawText.end(), parent->name_) != kRawText.end();
  }

  static bool is_void(const HtmlNode& node) {
    if (node.foreign_) return false;
    static constexpr std::array<std::string_view, 18> kVoid = {
        "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
        "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
    return std::find(kVoid.begin(), kVoid.end(), node.name_) != kVoid.end();
  }

  static void serialize(const HtmlNode& top, bool with_self, std::string& out) {
    struct Step {
      const HtmlNode* node;
      bool end_tag;
    };
    std::vector<Step> pending;
    const auto push_children = [&pending](const HtmlNode& node) {
      const auto& children = node.children_;
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        pending.push_back({it->get(), false});
      }
    };
    if (with_self && top.kind_ != HtmlNode::Kind::fragment) {
      pending.push_back({&top, false});
    } else {
      push_children(top);
    }
    while (!pending.empty()) {
      const Step step = pending.back();
      pending.pop_back();
      const HtmlNode& node = *step.node;
      if (step.end_tag) {
        out += "</";
        out += node.name_;
        out += '>';
        continue;
      }
      switch (node.kind_) {
        case HtmlNode::Kind::element:
          out += '<';
          out += node.name_;
          for (const HtmlAttribute& attribute : node.attributes_) {
            out += ' ';
            out += attribute.name;
            out += "=\"";
            escape_into(out, attribute.value, true);
            out += '"';
          }
          out += '>';
          if (is_void(node)) break;
          pending.push_back({&node, true});
          push_children(node);
          break;
        case HtmlNode::Kind::text:
          if (writes_raw_text(node.parent_)) {
            out += node.data_;
          } else {
            escape_into(out, node.data_, false);
          }
          break;
        case HtmlNode::Kind::comment:
          out += "<!--";
          out += node.data_;
          out += "-->";
          break;
        case HtmlNode::Kind::fragment:
          push_children(node);
          break;
      }
    }
  }
};

HtmlNode::~HtmlNode() {
  // Children are destroyed from a list of our own rather than by their destructors' recursion.
  std::vector<std::unique_ptr<HtmlNode>> pending = std::move(children_);
  std::move(detached_.begin(), detached_.end(), std::back_inserter(pending));
  while (!pending.empty()) {
    std::unique_ptr<HtmlNode> node = std::move(pending.back());
    pending.pop_back();
    std::move(node->children_.begin(), node->children_.end(), std::back_inserter(pending));
    std::move(node->detached_.begin(), node->detached_.end(), std::back_inserter(pending));
    node->children_.clear();
    node->detached_.clear();
  }
}

std::unique_ptr<HtmlNode> HtmlNode::make(Kind kind) {
  return HtmlAccess::make(kind);
}

std::optional<std::string> HtmlNode::attribute(std::string_view name) const {
  for (const HtmlAttribute& attribute : attributes_) {
    if (ascii_iequal(attribute.name, name)) return attribute.value;
  }
  return std::nullopt;
}

bool HtmlNode::has_attribute(std::string_view name) const {
  return std::any_of(
      attributes_.begin(), attributes_.end(),
      [name](const HtmlAttribute& attribute) { return ascii_iequal(attribute.name, name); });
}

bool HtmlNode::has_class(std::string_view name) const {
  if (name.empty()) return false;
  for (const HtmlAttribute& attribute : attributes_) {
    if (!ascii_iequal(attribute.name, "class")) continue;
    const std::string_view words = attribute.value;
    std::size_t pos = 0;
    while (pos < words.size()) {
      while (pos < words.size() && is_ascii_space(words[pos])) ++pos;
      const std::size_t start = pos;
      while (pos < words.size() && !is_ascii_space(words[pos])) ++pos;
      if (words.substr(start, pos - start) == name) return true;
    }
    return false;
  }
  return false;
}

const HtmlNode* HtmlNode::select_one(std::string_view selector) const {
  const Chain& chain = parsed_selector(selector);
  const HtmlNode* first = nullptr;
  each_match(*this, chain, [&first](const HtmlNode* node) {
    first = node;
    return false;
  });
  return first;
}

HtmlNode* HtmlNode::select_one(std::string_view selector) {
  return const_cast<HtmlNode*>(std::as_const(*this).select_one(selector));
}

std::vector<const HtmlNode*> HtmlNode::select(std::string_view selector) const {
  const Chain& chain = parsed_selector(selector);
  std::vector<const HtmlNode*> found;
  each_match(*this, chain, [&found](const HtmlNode* node) {
    found.push_back(node);
    return true;
  });
  return found;
}

std::vector<HtmlNode*> HtmlNode::select(std::string_view selector) {
  std::vector<HtmlNode*> found;
  for (const HtmlNode* node : std::as_const(*this).select(selector)) {
    found.push_back(const_cast<HtmlNode*>(node));
  }
  return found;
}

std::string HtmlNode::text() const {
  std::string out;
  each_text(*this, [&out](const std::string& data) { out += data; });
  return out;
}

std::string HtmlNode::stripped_text(std::string_view separator) const {
  std::string out;
  bool first = true;
  each_text(*this, [&](const std::string& data) {
    const std::string_view stripped = strip(data);
    if (stripped.empty()) return;
    if (!first) out += separator;
    out += stripped;
    first = false;
  });
  return out;
}

std::string HtmlNode::html() const {
  std::string out;
  HtmlAccess::serialize(*this, true, out);
  return out;
}

std::string HtmlNode::inner_html() const {
  std::string out;
  HtmlAccess::serialize(*this, false, out);
  return out;
}

std::unique_ptr<HtmlNode> HtmlNode::copy() const {
  return copy_without([](const HtmlNode&) { return false; });
}

std::unique_ptr<HtmlNode> HtmlNode::copy_without(bool (*leave_out)(const HtmlNode&)) const {
  std::unique_ptr<HtmlNode> root = HtmlAccess::shallow_copy(*this);
  std::vector<std::pair<const HtmlNode*, HtmlNode*>> pending{{this, root.get()}};
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    target->children_.reserve(source->children_.size());
    for (const auto& child : source->children_) {
      if (leave_out(*child)) continue;
      HtmlNode& added = HtmlAccess::append(*target, HtmlAccess::shallow_copy(*child));
      if (!child->children_.empty()) pending.emplace_back(child.get(), &added);
    }
  }
  return root;
}

HtmlNode& HtmlNode::root() {
  HtmlNode* node = this;
  while (node->parent_ != nullptr) node = node->parent_;
  return *node;
}

std::unique_ptr<HtmlNode> HtmlNode::detach() {
  auto& siblings = parent_->children_;
  const auto it =
      std::find_if(siblings.begin(), siblings.end(),
                   [this](const std::unique_ptr<HtmlNode>& node) { return node.get() == this; });
  std::unique_ptr<HtmlNode> self = std::move(*it);
  siblings.erase(it);
  parent_ = nullptr;
  return self;
}

void HtmlNode::remove() {
  if (parent_ == nullptr) return;
  HtmlNode& owner = root();
  owner.detached_.push_back(detach());
}

void HtmlNode::replace_with_text(std::string text) {
  if (parent_ == nullptr) return;
  HtmlNode& owner = root();
  std::unique_ptr<HtmlNode> replacement = make(Kind::text);
  replacement->data_ = std::move(text);
  replacement->parent_ = parent_;
  auto& siblings = parent_->children_;
  const auto it =
      std::find_if(siblings.begin(), siblings.end(),
                   [this](const std::unique_ptr<HtmlNode>& node) { return node.get() == this; });
  owner.detached_.push_back(std::move(*it));
  *it = std::move(replacement);
  parent_ = nullptr;
}

namespace {

// ---- Reading a serialization back ----

// How the tree builder treats the start tag of an element of the subset that reads back
// unchanged. Elements outside the subset are refused.
enum class Build {
  ordinary,    // inserted where it stands
  formatting,  // also kept in the list of active formatting elements
  link,        // "a": a formatting element that closes an open "a"
  block,       // closes an open paragraph; list items look through it
  list,        // closes an open paragraph; list items inside it start afresh
  paragraph,   // "p"
  item,        // "li": closes an open list item up to the nearest list
  void_block,  // no content; closes an open paragraph
  void_inline,
  raw_text,  // script and style: text up to their own end tag
};

struct BuildOf {
  std::string_view name;
  Build build;
};

// Sorted by name.
constexpr BuildOf kBuilds[] = {
    {"a", Build::link},          {"abbr", Build::ordinary},     {"address", Build::block},
    {"article", Build::list},    {"aside", Build::list},        {"b", Build::formatting},
    {"big", Build::formatting},  {"blockquote", Build::list},   {"br", Build::void_inline},
    {"center", Build::list},     {"cite", Build::ordinary},     {"code", Build::formatting},
    {"del", Build::ordinary},    {"div", Build::block},         {"em", Build::formatting},
    {"font", Build::formatting}, {"footer", Build::list},       {"header", Build::list},
    {"hr", Build::void_block},   {"i", Build::formatting},      {"img", Build::void_inline},
    {"ins", Build::ordinary},    {"label", Build::ordinary},    {"li", Build::item},
    {"mark", Build::ordinary},   {"nav", Build::list},          {"ol", Build::list},
    {"p", Build::paragraph},     {"q", Build::ordinary},        {"s", Build::formatting},
    {"script", Build::raw_text}, {"section", Build::list},      {"small", Build::formatting},
    {"span", Build::ordinary},   {"strike", Build::formatting}, {"strong", Build::formatting},
    {"style", Build::raw_text},  {"sub", Build::ordinary},      {"sup", Build::ordinary},
    {"tt", Build::formatting},   {"u", Build::formatting},      {"ul", Build::list},
    {"wbr", Build::void_inline},
};

constexpr bool builds_sorted() {
  for (std::size_t i = 1; i < std::size(kBuilds); ++i) {
    if (!(kBuilds[i - 1].name < kBuilds[i].name)) return false;
  }
  return true;
}
static_assert(builds_sorted());

std::optional<Build> build_of(std::string_view name) {
  const auto* end = std::end(kBuilds);
  const auto* found =
      std::lower_bound(std::begin(kBuilds), end, name,
                       [](const BuildOf& b, std::string_view n) { return b.name < n; });
  if (found == end || found->name != name) return std::nullopt;
  return found->build;
}

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// The bytes reads_back_as_is looks at closer: controls but tab, line feed and form feed, DEL,
// and the lead bytes of the sequences it checks.
constexpr std::array<bool, 256> kLooksCloser = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n' && c != '\f';
  table[0x7F] = true;
  table[0xC2] = true;
  table[0xEF] = true;
  for (unsigned c = 0xF0; c < 0x100; ++c) table[c] = true;
  return table;
}();

// Characters the parser reads back as they are: none that its input stream turns into other
// characters (carriage returns, NUL) or flags (other controls, non-characters), and no "<svg" or
// "<math" that would make parse_html rewrite the markup. The text is valid UTF-8.
bool reads_back_as_is(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kLooksCloser[c]) continue;
    if (c < 0x20 || c == 0x7F) {
      return false;
    } else if (c == 0xC2) {  // U+0080 to U+009F
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    } else if (c == 0xEF && i + 2 < text.size()) {  // U+FDD0 to U+FDEF, U+FFFE, U+FFFF
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if (b1 == 0xB7 && b2 >= 0x90 && b2 <= 0xAF) return false;
      if (b1 == 0xBF && b2 >= 0xBE) return false;
    } else if (c >= 0xF0 && i + 3 < text.size()) {  // U+1FFFE, U+1FFFF and so on
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      const auto b3 = static_cast<unsigned char>(text[i + 3]);
      if ((b1 & 0x0F) == 0x0F && b2 == 0xBF && b3 >= 0xBE) return false;
    }
  }
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (starts_with_ascii_ci(rest, "svg") || starts_with_ascii_ci(rest, "math")) return false;
  }
  return true;
}

bool attribute_reads_back(const HtmlAttribute& attribute) {
  if (attribute.name.empty()) return false;
  for (const char c : attribute.name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                       c == ':' || c == '.';
    if (!plain) return false;
  }
  return reads_back_as_is(attribute.value);
}

// Raw text that ends where its element's end tag is written, and never earlier: no end tag of
// its own inside, and no "<!--" that could start the script states in which an end tag is text.
bool raw_text_reads_back(std::string_view text, std::string_view element) {
  if (text.find("<!--") != std::string_view::npos) return false;
  const std::string end_tag = "</" + std::string(element);
  for (std::size_t at = text.find("</"); at != std::string_view::npos;
       at = text.find("</", at + 1)) {
    if (starts_with_ascii_ci(text.substr(at), end_tag)) return false;
  }
  return reads_back_as_is(text);
}

// A comment that the tokenizer reads back whole: no "-" or "<" that could end or nest it, and no
// ">" first that would end it at once.
bool comment_reads_back(std::string_view data) {
  return data.find_first_of("-<") == std::string_view::npos && !data.starts_with('>') &&
         reads_back_as_is(data);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The start and end tags of `markup` as the tokenizer can see them, by position: every "<" (or
// "</") followed by an ASCII letter, with its name up to white space, "/" or ">", in lower case.
// Tags inside comments, attribute values or raw text are listed too, so the list holds every tag
// the tree builder sees and maybe more.
struct TagAt {
  std::size_t name_at;  // where the name starts
  std::string name;
  bool end;
};

template <typename Visit>
void each_tag(std::string_view markup, Visit&& visit) {
  for (std::size_t lt = markup.find('<'); lt != std::string_view::npos;
       lt = markup.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    const bool end = at < markup.size() && markup[at] == '/';
    if (end) ++at;
    if (at >= markup.size() || !is_ascii_letter(markup[at])) continue;
    std::size_t stop = at;
    std::string name;
    while (stop < markup.size() && !is_ascii_space(markup[stop]) && markup[stop] != '/' &&
           markup[stop] != '>' && name.size() <= 16) {
      const char c = markup[stop++];
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    visit(TagAt{at, std::move(name), end});
  }
}

bool foreign_root(std::string_view name) {
  return name == "svg" || name == "math";
}

// Names that gumbo's tree builder takes for the HTML element of that name whatever the element's
// namespace, when it works out where it is after a select, a table part or a template ends.
bool misleading_name(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "body",  "caption", "col", "colgroup", "frameset", "head", "html",  "select",
      "table", "tbody",   "td",  "template", "tfoot",    "th",   "thead", "tr"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

bool HtmlNode::reads_back_unchanged() const {
  if (!is_element()) return false;
  // What the ancestors inside the subtree leave open when a node's start tag is read.
  struct Context {
    bool in_paragraph = false;  // a "p" is open: a block start tag would close it
    bool in_link = false;       // an "a" is open: another would close it
    bool in_item = false;       // an "li" is open with no list since: another would close it
  };
  std::vector<std::pair<const HtmlNode*, Context>> pending{{this, Context{}}};
  while (!pending.empty()) {
    const auto [node, context] = pending.back();
    pending.pop_back();
    if (node->kind_ != Kind::element || node->foreign_) return false;
    const std::optional<Build> build = build_of(node->name_);
    if (!build) return false;
    for (const HtmlAttribute& attribute : node->attributes_) {
      if (!attribute_reads_back(attribute)) return false;
    }
    Context inner = context;
    switch (*build) {
      case Build::ordinary:
      case Build::formatting:
        break;
      case Build::link:
        if (context.in_link) return false;
        inner.in_link = true;
        break;
      case Build::block:
        if (context.in_paragraph) return false;
        break;
      case Build::list:
        if (context.in_paragraph) return false;
        inner.in_item = false;
        break;
      case Build::paragraph:
        if (context.in_paragraph) return false;
        inner.in_paragraph = true;
        break;
      case Build::item:
        if (context.in_paragraph || context.in_item) return false;
        inner.in_item = true;
        break;
      case Build::void_block:
        if (context.in_paragraph) return false;
        [[fallthrough]];
      case Build::void_inline:
        if (!node->children_.empty()) return false;
        break;
      case Build::raw_text:
        if (node->children_.size() > 1) return false;
        if (!node->children_.empty()) {
          const HtmlNode& text = *node->children_.front();
          if (text.kind_ != Kind::text || text.data_.empty() ||
              !raw_text_reads_back(text.data_, node->name_)) {
            return false;
          }
        }
        continue;
    }
    bool after_text = false;
    for (auto it = node->children_.rbegin(); it != node->children_.rend(); ++it) {
      const HtmlNode& child = **it;
      // Neighbouring text nodes would be read back as one.
      const bool text = child.kind_ == Kind::text;
      if (text && after_text) return false;
      after_text = text;
      if (text) {
        if (child.data_.empty() || !reads_back_as_is(child.data_)) return false;
      } else if (child.kind_ == Kind::comment) {
        if (!comment_reads_back(child.data_)) return false;
      } else {
        pending.emplace_back(&child, inner);
      }
    }
  }
  return true;
}

std::unique_ptr<HtmlNode> HtmlNode::copy_as_fragment() const {
  std::unique_ptr<HtmlNode> fragment = make(Kind::fragment);
  HtmlAccess::append(*fragment, copy());
  return fragment;
}

std::unique_ptr<HtmlNode> HtmlNode::take_as_fragment() {
  if (parent_ == nullptr) return copy_as_fragment();
  std::unique_ptr<HtmlNode> fragment = make(Kind::fragment);
  HtmlAccess::append(*fragment, detach());
  return fragment;
}

bool HtmlNode::same_as(const HtmlNode& other) const {
  const auto same_node = [](const HtmlNode& a, const HtmlNode& b) {
    if (a.kind_ != b.kind_ || a.foreign_ != b.foreign_ || a.name_ != b.name_ ||
        a.data_ != b.data_ || a.children_.size() != b.children_.size() ||
        a.attributes_.size() != b.attributes_.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.attributes_.size(); ++i) {
      if (a.attributes_[i].name != b.attributes_[i].name ||
          a.attributes_[i].value != b.attributes_[i].value) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::pair<const HtmlNode*, const HtmlNode*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (!same_node(*a, *b)) return false;
    for (std::size_t i = 0; i < a->children_.size(); ++i) {
      pending.emplace_back(a->children_[i].get(), b->children_[i].get());
    }
  }
  return true;
}

std::string without_misleading_foreign_content(std::string_view markup) {
  // Most markup has no tag that could open svg or math content at all.
  bool may_be_foreign = false;
  for (std::size_t lt = markup.find('<'); lt != std::string_view::npos && !may_be_foreign;
       lt = markup.find('<', lt + 1)) {
    const std::string_view rest = markup.substr(lt + 1);
    may_be_foreign = starts_with_ascii_ci(rest, "svg") || starts_with_ascii_ci(rest, "math");
  }
  if (!may_be_foreign) return {};
  bool foreign = false;
  bool misleading = false;
  each_tag(markup, [&](const TagAt& tag) {
    if (tag.end) return;
    if (foreign_root(tag.name)) foreign = true;
    if (foreign && misleading_name(tag.name)) misleading = true;
  });
  if (!misleading) return {};
  std::string renamed;
  renamed.reserve(markup.size() + 64);
  std::size_t copied = 0;
  each_tag(markup, [&](const TagAt& tag) {
    if (!foreign_root(tag.name)) return;
    renamed.append(markup.substr(copied, tag.name_at - copied));
    renamed += "x-";
    copied = tag.name_at;
  });
  renamed.append(markup.substr(copied));
  return renamed;
}

std::unique_ptr<HtmlNode> parse_html(std::string_view markup) {
  const std::string renamed = without_misleading_foreign_content(markup);
  if (!renamed.empty()) markup = renamed;
  if (markup.size() > std::numeric_limits<unsigned int>::max()) {
    throw ValueError("HTML markup too large");
  }
  GumboArena& arena = thread_arena();
  // Frees the parse however it ends (gumbo's allocator may throw std::bad_alloc).
  struct Reset {
    GumboArena& arena;
    ~Reset() { arena.reset(); }
  } reset{arena};
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::allocate;
  options.deallocator = &GumboArena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not reported; keep no list of them
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  const GumboOutput* output = gumbo_parse_with_options(&options, markup.data(), markup.size());
  // The output lives in the arena: it is freed with it, never through gumbo_destroy_output.
  return HtmlAccess::convert(*output->root);
}

std::size_t element_depth(const HtmlNode& node) {
  std::size_t deepest = 0;
  std::vector<std::pair<const HtmlNode*, std::size_t>> pending{{&node, 0}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& child : at->children()) {
      if (child->is_element()) pending.emplace_back(child.get(), depth + 1);
    }
  }
  return deepest;
}

}  // namespace velmora::core
