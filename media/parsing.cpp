/*
 * Reads HTML through a tokenizer state machine and gathers the photo addresses of its img tags.
 * The feed loop skips what cannot matter, normalises line breaks and hands the remaining
 * characters to step(), which builds up names and values. A ">" that closes a tag leads to
 * emit_tag(), which picks the next state and passes images to collect_image(). The parse state
 * lives in members, so a tag may be split between chunks as long as these arrive in document
 * order. The collector and the JSON helpers share one rule for accepting a URL, accept_url().
 */
#include "media/parsing.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"

namespace velmora::media {

namespace {

struct NamedReference {
  std::string_view name;  // without the "&"; legacy names have no final ";"
  std::string_view text;  // UTF-8
};

#include "media/html_entities.inc"

// find_reference() does a binary search, so an entry out of order could be missed silently; this
// turns such a table into a build error. Order is by bytes, which puts "amp" before "amp;".
static_assert(std::ranges::is_sorted(kNamedReferences, {}, &NamedReference::name));

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Explicit ranges keep the result independent of the locale, and bytes of 0x80 and above, negative
// where char is signed, simply count as no letter.
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// White space between tag parts; CR never gets here (it is read as LF).
bool is_tag_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}

// Gives -1 for anything but a hex digit, which ends the digit run in decode_attribute_value(); "b"
// and "B" both give 11.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exact match only: "amp" and "amp;" are separate keys. The lower bound is merely the first entry
// not less than the name, hence the equality test before it is returned.
const NamedReference* find_reference(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* it = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
  return it != end && it->name == name ? it : nullptr;
}

}  // namespace

// The name is looked up as it stands, with its ";" if the entry has one. An unknown name gives
// nullopt, while an entry with empty text would still count as found.
std::optional<std::string_view> named_reference(std::string_view name) {
  if (const NamedReference* entry = find_reference(name)) return entry->text;
  return std::nullopt;
}

namespace {

// The longest reference name that prefixes `text` (which starts right after the "&").
const NamedReference* longest_reference(std::string_view text) {
  // The cap on the run bounds the number of lookups below, however many letters follow the "&".
  std::size_t run = 0;
  while (run < text.size() && run < kLongestReferenceName && is_ascii_alnum(text[run])) ++run;
  // Only the whole run can be followed by ";", so that is the one longer candidate.
  if (run < text.size() && text[run] == ';') {
    if (const auto* entry = find_reference(text.substr(0, run + 1))) return entry;
  }
  // Shortening from the full run makes the longest name win: for "notit" it tries "notit", "noti",
  // "not" and so on, stopping at the first one in the table.
  for (std::size_t length = run; length > 0; --length) {
    if (const auto* entry = find_reference(text.substr(0, length))) return entry;
  }
  return nullptr;
}

// What a numeric reference stands for: NUL, surrogates and values beyond Unicode read as U+FFFD,
// and 0x80-0x9F as windows-1252 where that code page has a character there.
char32_t numeric_reference(char32_t value) {
  // Indexed by value - 0x80, so 0x80 gives U+20AC and "&#128;" reads as the euro sign. Positions
  // without a character, such as 0x81, map to themselves.
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // This test also catches 0x110000, the ceiling at which the caller's digit loop saturates.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  return value;
}

// Character references decoded as in an HTML attribute value: a legacy name without ";" stays
// text when "=" or an ASCII letter or digit follows it (so "?a=1&not=2" keeps its "&not").
std::string decode_attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  // Everything before `i` has already been written to `out`, and each pass moves `i` beyond at
  // least one "&" or ends the loop.
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t next = amp + 1;
    if (next < raw.size() && raw[next] == '#') {
      std::size_t pos = next + 1;
      const bool hex = pos < raw.size() && (raw[pos] == 'x' || raw[pos] == 'X');
      if (hex) ++pos;
      const std::size_t digits = pos;
      char32_t value = 0;
      // For "&#x41;" the value goes 4, then 4 * 16 + 1 = 65, which is "A". Clamping after each
      // digit also keeps the next multiplication within 32 bits, so a very long number cannot wrap
      // round to a valid character.
      for (; pos < raw.size(); ++pos) {
        const int digit =
            hex ? hex_value(raw[pos]) : (is_ascii_digit(raw[pos]) ? raw[pos] - '0' : -1);
        if (digit < 0) break;
        // Saturate: anything past U+10FFFF reads the same.
        value =
            std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
      }
      if (pos == digits) {  // "&#" or "&#x" without digits is text
        out.append(raw.substr(amp, pos - amp));
        i = pos;
        continue;
      }
      // The ";" is optional here: "&#65" and "&#65;" both give "A", whatever follows.
      if (pos < raw.size() && raw[pos] == ';') ++pos;
      core::append_utf8(out, numeric_reference(value));
      i = pos;
      continue;
    }
    const NamedReference* entry = next < raw.size() && is_ascii_alnum(raw[next])
                                      ? longest_reference(raw.substr(next))
                                      : nullptr;
    if (entry == nullptr) {  // a lone "&"; the letters after it are plain text
      out.push_back('&');
      i = next;
      continue;
    }
    const std::size_t after = next + entry->name.size();
    // `after` is where the matched name ends, not the run of letters: in "&notit" matched as
    // "not", the character tested is "i", so the text is kept. At the end of the value nothing
    // follows and a legacy name is decoded.
    if (entry->name.back() != ';' && after < raw.size() &&
        (raw[after] == '=' || is_ascii_alnum(raw[after]))) {
      out.append(raw.substr(amp, after - amp));
    } else {
      out.append(entry->text);
    }
    // Scanning resumes behind the reference, so decoded text is never decoded again: "&amp;lt;"
    // becomes "&lt;" and not "<".
    i = after;
  }
  return out;
}

// Carries the host from the same split that accepted the URL, so callers can test the domain
// without parsing again.
struct AcceptedUrl {
  std::string url;
  std::string host;
};

// The result is the stripped text itself, not a URL rebuilt from its parts; the split serves only
// the checks and the host. Whether the host is a photo host is left to the caller.
std::optional<AcceptedUrl> accept_url(std::string_view text) {
  const std::string_view stripped = core::strip(text);
  std::string url =
      stripped.starts_with("//") ? "https:" + std::string(stripped) : std::string(stripped);
  core::SplitUrl parts = core::split_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  if (parts.host.empty() || parts.has_userinfo) return std::nullopt;
  if (parts.path.find("/ac/") != std::string::npos) return std::nullopt;
  return AcceptedUrl{std::move(url), std::move(parts.host)};
}

constexpr std::string_view kScript = "script";
constexpr std::string_view kStyle = "style";
// Longest tag and attribute names the collector tells apart.
constexpr std::size_t kLongestTagName = 6;        // "script"
// A name that outgrows its limit is flagged and no longer stored, so endless names take no memory.
// Recognising a longer name means raising the matching limit too.
constexpr std::size_t kLongestAttributeName = 8;  // "data-src"

}  // namespace

// Any JSON value other than a string gives nullopt instead of an error; the explicit view selects
// the text overload.
std::optional<std::string> http_url(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return http_url(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<std::string> http_url(std::string_view text) {
  auto accepted = accept_url(text);
  if (!accepted) return std::nullopt;
  return std::move(accepted->url);
}

// A subdomain must meet the domain at a dot: with "example.com" in the list, "a.example.com"
// matches and "notexample.com" does not. The strict size test comes first, so the index of that
// dot cannot fall below zero.
bool is_photo_host(std::string_view host) {
  return std::ranges::any_of(PHOTO_DOMAINS, [host](std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  });
}

// Stops at the first string that is an accepted URL on a photo host. Entries of other types are
// skipped, and an empty list gives false.
bool photo_candidates(const core::Json& values) {
  for (const core::Json& value : core::as_list(values)) {
    if (!value.is_string()) continue;
    const auto accepted = accept_url(value.get_ref<const std::string&>());
    if (accepted && is_photo_host(accepted->host)) return true;
  }
  return false;
}

// The three bulk skips are shortcuts for step(): each passes over only characters that would
// change neither the state nor any stored text. A new state that reacts to more characters must
// keep that true.
void ImageParser::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (state_ == State::kData) {  // only "<" matters here: skip to it
      const std::size_t open = chunk.find('<', i);
      if (open == std::string_view::npos) {
        // A CR at the end of the chunk need not be remembered here, since an LF that follows it is
        // ignored in this state anyway.
        after_cr_ = false;
        return;
      }
      if (open > i) after_cr_ = false;
      i = open;
    } else if (attribute_ == kOther && (state_ == State::kAttributeValueDoubleQuoted ||
                                        state_ == State::kAttributeValueSingleQuoted)) {
      // A value of no interest: only its closing quote matters.
      const char quote = state_ == State::kAttributeValueDoubleQuoted ? '"' : '\'';
      const std::size_t close = chunk.find(quote, i);
      if (close == std::string_view::npos) {
        after_cr_ = chunk.back() == '\r';
        return;
      }
      if (close > i) after_cr_ = false;
      i = close;
    } else if (state_ == State::kAttributeName && !is_image_) {
      // The name of an attribute of no interest: only what ends it matters (a carriage return
      // reads as a line feed, which does).
      std::size_t end = i;
      // These stops must match what ends a name in step(). Names outside an img tag are skipped
      // because append_name() would drop them as well.
      while (end < chunk.size() && !is_tag_space(chunk[end]) && chunk[end] != '\r' &&
             chunk[end] != '/' && chunk[end] != '>' && chunk[end] != '=') {
        ++end;
      }
      if (end == chunk.size()) {
        // The scan stops at a CR, so reaching the end means that the chunk did not finish with
        // one.
        after_cr_ = false;
        return;
      }
      if (end > i) after_cr_ = false;
      i = end;
    }
    char c = chunk[i++];
    // Line breaks are normalised first, as browsers do: CR LF and lone CR read as LF.
    if (after_cr_) {
      // The flag outlives the call, so a CR ending one chunk and an LF opening the next still make
      // a single line break.
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      c = '\n';
      after_cr_ = true;
    }
    // A false result means the state changed but the character is still to be read: the "i" of
    // "<img" makes kTagOpen begin a tag, then kTagName takes the same "i" as the first letter of
    // the name.
    while (!step(c)) {
    }
  }
}

// Gives an array with one inner array per collected image, or an empty array when there is none.
// The collector is left unchanged, so feeding may go on afterwards.
core::Json ImageParser::photos_json() const {
  core::Json list = core::Json::array();
  for (const auto& candidates : photos_) list.push_back(candidates);
  return list;
}

// Handles `c` in the current state and returns true once it is consumed. A branch that returns
// false must have moved to another state first, or the loop in feed() would not end.
bool ImageParser::step(char c) {
  switch (state_) {
    case State::kData:
      if (c == '<') state_ = State::kTagOpen;
      return true;

    case State::kTagOpen:
      if (c == '!') {
        state_ = State::kMarkupDeclarationOpen;
      } else if (c == '/') {
        state_ = State::kEndTagOpen;
      } else if (is_ascii_alpha(c)) {
        begin_tag(false);
        state_ = State::kTagName;
        return false;
      } else if (c == '?') {
        state_ = State::kBogusComment;
      } else {  // a "<" that opens nothing is text
        state_ = State::kData;
        return false;
      }
      return true;

    case State::kEndTagOpen:
      if (is_ascii_alpha(c)) {
        begin_tag(true);
        state_ = State::kTagName;
        return false;
      }
      // "</>" produces nothing at all, while "</" before any other non-letter is skipped up to the
      // next ">".
      state_ = c == '>' ? State::kData : State::kBogusComment;
      return true;

    case State::kTagName:
      if (is_tag_space(c)) {
        state_ = State::kBeforeAttributeName;
      } else if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '>') {
        emit_tag();
      } else if (!tag_name_long_) {
        // For "scripts" the stored name stays "script" and only the flag tells the two apart, so
        // every test of the name has to check the flag as well.
        if (tag_name_.size() >= kLongestTagName) {
          tag_name_long_ = true;
        } else if (c == '\0') {
          tag_name_ += kReplacementCharacter;
        } else {
          tag_name_.push_back(to_lower(c));
        }
      }
      return true;

    case State::kBeforeAttributeName:
      if (is_tag_space(c)) return true;
      if (c == '/' || c == '>') {
        state_ = State::kAfterAttributeName;
        return false;
      }
      begin_attribute();
      state_ = State::kAttributeName;
      // It has to be stored here, because kAttributeName would take the "=" as the end of an empty
      // name.
      if (c == '=') {  // a name may start with "="
        append_name(c);
        return true;
      }
      return false;

    case State::kAttributeName:
      if (is_tag_space(c) || c == '/' || c == '>') {
        finish_name();
        state_ = State::kAfterAttributeName;
        return false;
      }
      if (c == '=') {
        finish_name();
        state_ = State::kBeforeAttributeValue;
      } else {
        append_name(c);
      }
      return true;

    // White space before "=" does not detach the value, so `src = "x"` is one attribute. Any other
    // character starts a new one, which leaves the previous attribute with an empty value.
    case State::kAfterAttributeName:
      if (is_tag_space(c)) return true;
      if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '=') {
        state_ = State::kBeforeAttributeValue;
      } else if (c == '>') {
        emit_tag();
      } else {
        begin_attribute();
        state_ = State::kAttributeName;
        return false;
      }
      return true;

    case State::kBeforeAttributeValue:
      if (is_tag_space(c)) return true;
      if (c == '"') {
        state_ = State::kAttributeValueDoubleQuoted;
      } else if (c == '\'') {
        state_ = State::kAttributeValueSingleQuoted;
      } else if (c == '>') {
        emit_tag();
      } else {
        state_ = State::kAttributeValueUnquoted;
        return false;
      }
      return true;

    case State::kAttributeValueDoubleQuoted:
    case State::kAttributeValueSingleQuoted:
      if (c == (state_ == State::kAttributeValueDoubleQuoted ? '"' : '\'')) {
        state_ = State::kAfterAttributeValueQuoted;
      } else {
        append_value(c);
      }
      return true;

    // A "/" does not end an unquoted value, so src=//host/a.jpg stays whole.
    case State::kAttributeValueUnquoted:
      if (is_tag_space(c)) {
        state_ = State::kBeforeAttributeName;
      } else if (c == '>') {
        emit_tag();
      } else {
        append_value(c);
      }
      return true;

    case State::kAfterAttributeValueQuoted:
      if (is_tag_space(c)) {
        state_ = State::kBeforeAttributeName;
      } else if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '>') {
        emit_tag();
      } else {
        // Attributes may follow a closing quote without a space: in `id="a"src="b"` the "s" is
        // read again as the start of a name.
        state_ = State::kBeforeAttributeName;
        return false;
      }
      return true;

    // A slash not followed by ">" merely separates, so "<img/src=x>" still has its src.
    // Self-closing is not recorded: "<script/>" enters raw text like "<script>".
    case State::kSelfClosingStartTag:
      if (c == '>') {
        emit_tag();
        return true;
      }
      state_ = State::kBeforeAttributeName;
      return false;

    // "<!--" opens a comment; "<!" followed by anything else (DOCTYPE and CDATA included) is a
    // bogus comment that the next ">" closes.
    case State::kMarkupDeclarationOpen:
      if (c == '-') {
        state_ = State::kMarkupDeclarationDash;
        return true;
      }
      // The character is read again so that "<!>" closes at once instead of swallowing text up to
      // a later ">".
      state_ = State::kBogusComment;
      return false;

    case State::kMarkupDeclarationDash:
      if (c == '-') {
        state_ = State::kCommentStart;
        return true;
      }
      state_ = State::kBogusComment;
      return false;

    // Comments end at "-->", "--!>", or abruptly at "<!-->" and "<!--->".
    case State::kCommentStart:
      if (c == '-') {
        state_ = State::kCommentStartDash;
      } else if (c == '>') {
        state_ = State::kData;
      } else {
        state_ = State::kComment;
      }
      return true;

    case State::kCommentStartDash:
      if (c == '-') {
        state_ = State::kCommentEnd;
      } else if (c == '>') {
        state_ = State::kData;
      } else {
        state_ = State::kComment;
      }
      return true;

    case State::kComment:
      if (c == '-') state_ = State::kCommentEndDash;
      return true;

    case State::kCommentEndDash:
      state_ = c == '-' ? State::kCommentEnd : State::kComment;
      return true;

    case State::kCommentEnd:
      if (c == '>') {
        state_ = State::kData;
      } else if (c == '!') {
        // Further dashes stay in this state, so "--->" ends a comment just as "-->" does.
        state_ = State::kCommentEndBang;
      } else if (c != '-') {
        state_ = State::kComment;
      }
      return true;

    case State::kCommentEndBang:
      // This dash counts as the first of a new closing pair, so "--!-->" ends the comment.
      if (c == '-') {
        state_ = State::kCommentEndDash;
      } else if (c == '>') {
        state_ = State::kData;
      } else {
        state_ = State::kComment;
      }
      return true;

    case State::kBogusComment:
      if (c == '>') state_ = State::kData;
      return true;

    // Script and style content is text up to "</script" or "</style" (any case) followed by white
    // space, "/" or ">"; that end tag is then read like any other.
    case State::kRawText:
      if (c == '<') state_ = State::kRawTextLessThan;
      return true;

    case State::kRawTextLessThan:
      if (c == '/') {
        end_tag_buffer_.clear();
        state_ = State::kRawTextEndTagOpen;
        return true;
      }
      // Reading the character again lets the second "<" of "<<" open the candidate that the first
      // one did not.
      state_ = State::kRawText;
      return false;

    case State::kRawTextEndTagOpen:
      state_ = is_ascii_alpha(c) ? State::kRawTextEndTagName : State::kRawText;
      return false;

    case State::kRawTextEndTagName:
      if (is_ascii_alpha(c)) {
        end_tag_buffer_.push_back(to_lower(c));
        // Gives up at the first letter that cannot lead to the awaited name: within a script
        // "</scr" goes on, "</sp" does not. This also bounds the buffer.
        if (!raw_text_end_.starts_with(end_tag_buffer_)) state_ = State::kRawText;
        return true;
      }
      if (end_tag_buffer_ == raw_text_end_ && (is_tag_space(c) || c == '/' || c == '>')) {
        begin_tag(true);
        // The letters went into the buffer rather than through kTagName, so the name is set by
        // hand. Marking it as an end tag keeps emit_tag() from entering raw text again.
        tag_name_ = raw_text_end_;
        if (c == '>') {
          emit_tag();
        } else {
          state_ = c == '/' ? State::kSelfClosingStartTag : State::kBeforeAttributeName;
        }
        return true;
      }
      state_ = State::kRawText;
      return false;
  }
  return true;
}

// Clears all that belongs to the previous tag, values included, so that one image cannot inherit
// another's attributes. `is_image_` stays false until the first attribute starts.
void ImageParser::begin_tag(bool end_tag) {
  end_tag_ = end_tag;
  tag_name_.clear();
  tag_name_long_ = false;
  is_image_ = false;
  attribute_open_ = false;
  raw_value_.clear();
  for (auto& value : attributes_) value.reset();
}

// The previous attribute is stored first, because that step needs `attribute_` as it was, before
// it is reset below.
void ImageParser::begin_attribute() {
  finish_attribute();
  // The tag name is whole once the first attribute starts.
  is_image_ = !end_tag_ && !tag_name_long_ && tag_name_ == "img";
  attribute_open_ = true;
  attribute_name_.clear();
  attribute_name_long_ = false;
  attribute_ = kOther;
}

void ImageParser::append_name(char c) {
  if (!is_image_ || attribute_name_long_) return;
  // The ninth character raises the flag, so "data-srcs" is not taken for "data-src" by its first
  // eight.
  if (attribute_name_.size() >= kLongestAttributeName) {
    attribute_name_long_ = true;
  } else {
    attribute_name_.push_back(to_lower(c));  // a NUL makes the name one of no interest anyway
  }
}

// Runs before any value character arrives, since append_value() uses `attribute_` to decide
// whether to keep it. Unlisted and overlong names stay kOther.
void ImageParser::finish_name() {
  attribute_ = kOther;
  if (!is_image_ || attribute_name_long_) return;
  static constexpr std::array<std::pair<std::string_view, Attribute>, kAttributeCount> kNames = {{
      {"class", kClass},
      {"id", kId},
      {"truesrc", kTrueSrc},
      {"data-src", kDataSrc},
      {"src", kSrc},
  }};
  for (const auto& [name, attribute] : kNames) {
    if (attribute_name_ == name) attribute_ = attribute;
  }
}

// The value is kept undecoded until it is complete, as a chunk may end in the middle of a
// character reference.
void ImageParser::append_value(char c) {
  if (attribute_ == kOther) return;
  if (c == '\0') {
    raw_value_ += kReplacementCharacter;
  } else {
    raw_value_.push_back(c);
  }
}

void ImageParser::finish_attribute() {
  // Both the start of the next attribute and the end of the tag call this; the flag makes a call
  // with nothing open harmless.
  if (!attribute_open_) return;
  attribute_open_ = false;
  if (attribute_ != kOther) {
    std::string value = decode_attribute_value(raw_value_);
    // UTF-8 is checked on the whole value, since a multi-byte character may be split between
    // chunks.
    if (!core::is_valid_utf8(value)) value = core::sanitize_utf8(value);
    attributes_[attribute_] = std::move(value);  // a repeated attribute: the last one counts
  }
  attribute_ = kOther;
  raw_value_.clear();
}

void ImageParser::emit_tag() {
  // No further attribute will start to close the last one, so it is stored here, before the image
  // is judged.
  finish_attribute();
  // Worked out afresh because `is_image_` is set only when an attribute starts.
  const bool image = !end_tag_ && !tag_name_long_ && tag_name_ == "img";
  if (!end_tag_ && !tag_name_long_ && (tag_name_ == kScript || tag_name_ == kStyle)) {
    raw_text_end_ = tag_name_ == kScript ? kScript : kStyle;
    state_ = State::kRawText;
  } else {
    state_ = State::kData;
  }
  // The state is settled before the URLs are judged, so a failing URL leaves a usable collector.
  if (image) collect_image();
}

void ImageParser::collect_image() {
  // The space keeps the end of the class and the start of the id from joining into one of the
  // words below. These match anywhere in the text, as in "user-avatar".
  const std::string marks =
      core::ascii_lower(attributes_[kClass].value_or("") + " " + attributes_[kId].value_or(""));
  if (marks.find("avatar") != std::string::npos || marks.find("icon") != std::string::npos ||
      marks.find("logo") != std::string::npos) {
    return;
  }
  std::vector<std::string> urls;
  // This list fixes the order of the candidates, truesrc first and src last, whatever their order
  // in the tag.
  for (const Attribute attribute : {kTrueSrc, kDataSrc, kSrc}) {
    if (!attributes_[attribute]) continue;
    auto accepted = accept_url(*attributes_[attribute]);
    if (!accepted || !is_photo_host(accepted->host)) continue;
    if (std::ranges::find(urls, accepted->url) == urls.end())
      urls.push_back(std::move(accepted->url));
  }
  // An image without an accepted address leaves no entry, so each entry holds one to three
  // addresses.
  if (!urls.empty()) photos_.push_back(std::move(urls));
}

// Takes the whole text as one chunk. An img tag cut off before its ">" adds nothing, because
// images are collected only when the tag closes.
core::Json images_from_html(std::string_view html) {
  ImageParser parser;
  parser.feed(html);
  return parser.photos_json();
}

}  // namespace velmora::media
