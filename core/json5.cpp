/*
 * Turns JSON5 text into ordered JSON values in one forward pass, throwing ValueError with line and
 * column on malformed input. A state loop drives one cursor over the bytes, so nesting costs heap
 * entries and not call depth. Scalars and finished containers both go through the same placing
 * step, which puts them on a value stack shared by all open brackets. Names wait on a parallel
 * stack, and a closing bracket moves its share of both into a new container that is then placed in
 * its parent. A parser object serves one text, because the cursor and the stacks are never reset.
 */
#include "core/json5.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"

namespace velmora::core {
namespace {

using Byte = unsigned char;

// Byte classes, so that the hot loops cost one table load per byte.
enum : std::uint8_t {
  // The classes are separate bits, since one byte can carry several: '7' is plain, an identifier
  // part and a digit at once.
  kPlain = 1,       // copied as is inside a string
  kIdentAscii = 2,  // ASCII identifier part: letters, digits, $ and _
  kDigit = 4,
};

// Bytes from 0x80 up keep class 0, which stops the fast loops there and sends those bytes through
// decode_utf8 for validation.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x80; ++c) {
    // Both quote characters are left out because the table cannot know which one opened the
    // string; read_string sorts that out. Tabs and other control characters count as plain, so
    // they are accepted raw.
    if (c != '"' && c != '\'' && c != '\\' && c != '\n' && c != '\r') table[c] |= kPlain;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
        c == '_') {
      table[c] |= kIdentAscii;
    }
    if (c >= '0' && c <= '9') table[c] |= kDigit;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// Non-digits map to -1 so that several lookups can be OR-ed together and tested once: a single -1
// makes the whole result negative.
constexpr std::array<std::int8_t, 256> make_hex() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['a' + c] = static_cast<std::int8_t>(10 + c);
    table['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kHex = make_hex();

bool is_digit(Byte c) {
  return (kClasses[c] & kDigit) != 0;
}

// Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80) and its code point; 0 when the
// sequence is invalid, overlong, a surrogate, above U+10FFFF or cut off by `end`.
int decode_utf8(const Byte* p, const Byte* end, char32_t& cp) {
  const Byte b0 = p[0];
  const std::ptrdiff_t available = end - p;
  // Bytes 0x80 to 0xBF are continuation bytes and cannot lead, while 0xC0 and 0xC1 could only
  // start overlong forms of ASCII.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (available < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    // The length test comes first in the chain, so no byte at or past the end is read.
    if (available < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    cp = (char32_t{b0} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
    // Three bytes can also spell values that fit in two, or surrogates, so the range is checked
    // after assembly. E2 82 AC gives U+20AC and passes.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (available < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    cp = (char32_t{b0} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 | char32_t{p[2] & 0x3Fu} << 6 |
         (p[3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Does no validity check of its own, so callers must not pass surrogates: read_escape replaces
// them with U+FFFD first, and read_identifier rejects them by category. U+00E9 becomes C3 A9.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | cp >> 12),
                          static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
        static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

// JSON5 white space beyond ASCII: NBSP, BOM, the two line terminators and every Zs character.
bool is_wide_space(char32_t cp) {
  return cp == 0xA0 || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 ||
         utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

// ECMAScript 5.1 IdentifierStart / IdentifierPart (the backslash escape handled by the caller).
bool is_ident_start(char32_t cp) {
  // ASCII is answered without the Unicode category lookup, as is_ident_part does through the class
  // table.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool is_ident_part(char32_t cp) {
  if (cp < 0x80) return (kClasses[cp] & kIdentAscii) != 0;
  // The zero-width non-joiner and joiner may appear inside a name but not start one.
  if (cp == 0x200C || cp == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return is_ident_start(cp);
  }
}

// An open array or object. Its elements (and member names) wait on the parser's shared stacks
// from value_start / key_start on until the closing bracket moves them into the container.
struct Frame {
  bool object = false;
  std::size_t value_start = 0;
  std::size_t key_start = 0;
  // Index (from key_start) of the member whose value comes next when its name repeats an earlier
  // one; -1 for a new member.
  std::ptrdiff_t repeat = -1;
  // Name → index, built once an object grows past a few members; the views point into the key
  // deque, whose elements stay put while the object is open.
  std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> names;
};

// Objects with more members than this look names up in a hash index instead of a scan.
constexpr std::size_t kScanLimit = 16;

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  // May be called once per parser, since it consumes the input and moves the result out.
  Json run();

 private:
  [[noreturn]] void fail(const Byte* at, std::string_view what) const;
  [[noreturn]] void fail_unexpected(const Byte* at) const;

  void skip_space();
  void skip_comment_body(bool block);
  void read_string(std::string& out);
  void read_escape(std::string& out);
  void read_identifier(std::string& out);
  void read_member_name(std::string& out);
  Json read_number();
  Json read_scalar();
  // Tells whether a keyword or number runs straight on into more word characters, as in "truex" or
  // "12ab". Non-ASCII letters are not tested here; they fail afterwards in run(), which expects a
  // comma, a closing bracket or the end.
  bool continues_word(const Byte* q) const {
    return q < end_ && ((kClasses[*q] & kIdentAscii) != 0 || *q == '\\');
  }
  // Value of four hex digits at q, or -1 when fewer than four bytes remain or one is not a hex
  // digit. "00E9" gives 233.
  int hex4(const Byte* q) const {
    if (end_ - q < 4) return -1;
    const int a = kHex[q[0]], b = kHex[q[1]], c = kHex[q[2]], d = kHex[q[3]];
    if ((a | b | c | d) < 0) return -1;
    return a << 12 | b << 8 | c << 4 | d;
  }

  void open(bool object);
  void close();
  void place(Json&& value);
  void start_member();

  const Byte* begin_;
  // The cursor. It stays between begin_ and end_, and reading it needs a check against end_ first,
  // because the text has no terminator to rely on.
  const Byte* p_;
  const Byte* end_;

  std::vector<Frame> frames_;
  // For an open object, values_ from value_start on matches keys_ from key_start on index by
  // index; while the value of a new member is still being read, keys_ is one ahead.
  std::vector<Json> values_;
  // A deque and not a vector: growth at the end leaves the existing strings where they are, which
  // the string views in Frame::names depend on.
  std::deque<std::string> keys_;
  Json result_;
};

void Parser::fail(const Byte* at, std::string_view what) const {
  // Line and column (in characters) are only worked out here, off the hot path.
  std::size_t line = 1;
  std::size_t column = 1;
  for (const Byte* q = begin_; q < at; ++q) {
    // A \r directly followed by \n is skipped here and the \n does the counting, so the pair
    // advances the line once.
    if (*q == '\n' || (*q == '\r' && !(q + 1 < at && q[1] == '\n'))) {
      ++line;
      // Continuation bytes do not advance the column, so a three-byte character counts as one
      // column.
      column = 1;
    } else if ((*q & 0xC0) != 0x80 && *q != '\r') {
      ++column;
    }
  }
  throw ValueError("JSON5: " + std::string(what) + " at " + std::to_string(line) + ":" +
                   std::to_string(column));
}

void Parser::fail_unexpected(const Byte* at) const {
  // The end is tested before the byte is read, so callers may pass end_ itself.
  if (at >= end_) fail(at, "unexpected end of input");
  const Byte c = *at;
  if (c >= 0x20 && c < 0x7F) fail(at, std::string("unexpected character '") + char(c) + "'");
  char32_t cp = c;
  if (c >= 0x80 && decode_utf8(at, end_, cp) == 0) fail(at, "invalid UTF-8");
  // Control and non-ASCII characters are shown by code point, so the message stays printable
  // ASCII; a tab reads as U+0009.
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
  fail(at, std::string("unexpected character ") + hex);
}

void Parser::skip_space() {
  while (p_ < end_) {
    const Byte c = *p_;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') {
      ++p_;
    } else if (c == '/') {
      // A slash that opens no comment is left unread, and the caller then reports it as an
      // unexpected character.
      if (p_ + 1 < end_ && (p_[1] == '/' || p_[1] == '*')) {
        p_ += 2;
        skip_comment_body(p_[-1] == '*');
      } else {
        return;
      }
    } else if (c >= 0x80) {
      char32_t cp = 0;
      const int n = decode_utf8(p_, end_, cp);
      if (n == 0) fail(p_, "invalid UTF-8");
      if (!is_wide_space(cp)) return;
      p_ += n;
    } else {
      return;
    }
  }
}

// Bytes inside comments are held to valid UTF-8 like the rest of the text. A line comment stops
// before its line terminator, which skip_space then consumes as white space, and it may also end
// with the input.
void Parser::skip_comment_body(bool block) {
  const Byte* start = p_ - 2;
  while (p_ < end_) {
    const Byte c = *p_;
    if (c < 0x80) {
      if (block) {
        if (c == '*' && p_ + 1 < end_ && p_[1] == '/') {
          p_ += 2;
          return;
        }
      } else if (c == '\n' || c == '\r') {
        return;
      }
      ++p_;
      continue;
    }
    char32_t cp = 0;
    const int n = decode_utf8(p_, end_, cp);
    if (n == 0) fail(p_, "invalid UTF-8");
    if (!block && (cp == 0x2028 || cp == 0x2029)) return;
    p_ += n;
  }
  if (block) fail(start, "unterminated comment");
}

// Copies the text in runs: the cursor passes over plain bytes, valid multi-byte characters and the
// other kind of quote, and the whole run is appended at once. A run ends at the closing quote, a
// backslash, a raw line break or the end of input.
void Parser::read_string(std::string& out) {
  const Byte* start = p_;
  const Byte quote = *p_++;
  for (;;) {
    const Byte* run = p_;
    for (;;) {
      while (p_ < end_ && (kClasses[*p_] & kPlain) != 0) ++p_;
      if (p_ == end_) break;
      const Byte c = *p_;
      if (c >= 0x80) {
        char32_t cp = 0;
        const int n = decode_utf8(p_, end_, cp);
        if (n == 0) fail(p_, "invalid UTF-8");
        // U+2028 and U+2029 pass here as ordinary characters, so a string may contain them
        // unescaped.
        p_ += n;
      } else if ((c == '"' || c == '\'') && c != quote) {
        ++p_;
      } else {
        break;
      }
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    // Reported at the opening quote, since the end of the input would not show which string was
    // left open.
    if (p_ == end_) fail(start, "unterminated string");
    const Byte c = *p_;
    if (c == quote) {
      ++p_;
      return;
    }
    if (c == '\\') {
      read_escape(out);
    } else {
      fail(p_, "line break in string");
    }
  }
}

// Entered with the cursor on the backslash and left just after the whole escape, with its result
// appended; a line continuation appends nothing.
void Parser::read_escape(std::string& out) {
  const Byte* at = p_++;
  if (p_ == end_) fail(at, "unterminated string");
  const Byte c = *p_++;
  switch (c) {
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'v':
      out.push_back('\v');
      return;
    case '0':
      // \0 is accepted only when no digit follows, so that "\01" is refused and not read as an
      // octal escape.
      if (p_ < end_ && is_digit(*p_)) fail(at, "invalid escape");
      out.push_back('\0');
      return;
    case 'x': {
      if (end_ - p_ < 2 || (kHex[p_[0]] | kHex[p_[1]]) < 0) fail(at, "invalid escape");
      // The two digits name a code point, not a raw byte: \xE9 is stored as the two bytes C3 A9,
      // which keeps the output valid UTF-8.
      put_utf8(out, static_cast<char32_t>(kHex[p_[0]] << 4 | kHex[p_[1]]));
      p_ += 2;
      return;
    }
    case 'u': {
      const int unit = hex4(p_);
      if (unit < 0) fail(at, "invalid escape");
      p_ += 4;
      char32_t cp = static_cast<char32_t>(unit);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate pairs only with an escaped low one right after it.
        const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
          p_ += 6;
        } else {
          // A lone high surrogate becomes U+FFFD, and what follows it is not consumed, so a next
          // escape is read on its own.
          cp = 0xFFFD;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
      }
      put_utf8(out, cp);
      return;
    }
    case '\r':  // line continuation; \r\n counts as one terminator
      if (p_ < end_ && *p_ == '\n') ++p_;
      return;
    case '\n':
      return;
    default:
      break;
  }
  if (c >= '1' && c <= '9') fail(at, "invalid escape");
  // Other ASCII characters stand for themselves after a backslash, including quotes, the slash and
  // the backslash.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char32_t cp = 0;
  // The lead byte was already consumed by the switch, so decoding starts one byte back and the
  // cursor then advances by n - 1.
  const int n = decode_utf8(p_ - 1, end_, cp);
  if (n == 0) fail(p_ - 1, "invalid UTF-8");
  // A backslash before U+2028 or U+2029 is a line continuation, so the character is dropped.
  if (cp != 0x2028 && cp != 0x2029) out.append(reinterpret_cast<const char*>(p_ - 1), n);
  p_ += n - 1;
}

// Needs `out` empty on entry, because emptiness decides whether the next character must satisfy
// the start rule or the part rule. The ASCII run does not check the start rule, so the caller must
// have turned away a leading digit, as read_member_name does.
void Parser::read_identifier(std::string& out) {
  const Byte* start = p_;
  for (;;) {
    const Byte* run = p_;
    while (p_ < end_ && (kClasses[*p_] & kIdentAscii) != 0) ++p_;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (p_ == end_) break;
    const Byte c = *p_;
    if (c == '\\') {
      const int unit = end_ - p_ >= 6 && p_[1] == 'u' ? hex4(p_ + 2) : -1;
      const auto cp = static_cast<char32_t>(unit);
      if (unit < 0 || !(out.empty() ? is_ident_start(cp) : is_ident_part(cp))) {
        fail(p_, "invalid escape in member name");
      }
      put_utf8(out, cp);
      p_ += 6;
    } else if (c >= 0x80) {
      char32_t cp = 0;
      const int n = decode_utf8(p_, end_, cp);
      if (n == 0) fail(p_, "invalid UTF-8");
      // A character that cannot belong to the name ends it without an error, so a wide space
      // before the colon is left for skip_space.
      if (!(out.empty() ? is_ident_start(cp) : is_ident_part(cp))) break;
      out.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
      p_ += n;
    } else {
      break;
    }
  }
  if (out.empty()) fail_unexpected(start);
}

void Parser::read_member_name(std::string& out) {
  if (p_ == end_) fail_unexpected(p_);
  const Byte c = *p_;
  if (c == '"' || c == '\'') {
    read_string(out);
  } else if (is_digit(c)) {
    fail_unexpected(p_);
  } else {
    read_identifier(out);
  }
}

// Handles the sign once up front, then the words, hexadecimal and decimal forms on the unsigned
// rest. Integers stay integers while they fit 64 bits, and larger ones become doubles.
Json Parser::read_number() {
  const Byte* start = p_;
  bool negative = false;
  if (*p_ == '+' || *p_ == '-') negative = *p_++ == '-';
  const auto word = [&](std::string_view w) {
    return static_cast<std::size_t>(end_ - p_) >= w.size() &&
           std::memcmp(p_, w.data(), w.size()) == 0;
  };
  if (word("Infinity")) {
    p_ += 8;
    if (continues_word(p_)) fail(start, "invalid number");
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (word("NaN")) {
    p_ += 3;
    if (continues_word(p_)) fail(start, "invalid number");
    return std::numeric_limits<double>::quiet_NaN();
  }
  const auto* digits = reinterpret_cast<const char*>(p_);

  if (end_ - p_ >= 2 && p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X')) {
    p_ += 2;
    const Byte* hex = p_;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; p_ < end_ && kHex[*p_] >= 0; ++p_) {
      // Checked before the shift: if the top four bits are in use, the next digit would push them
      // out. Leading zeros do not count, so any number of them fits.
      overflow |= (value >> 60) != 0;
      value = value << 4 | static_cast<std::uint64_t>(kHex[*p_]);
    }
    if (p_ == hex || continues_word(p_)) fail(start, "invalid number");
    if (!overflow) {
      if (!negative) return value;
      // Negation is done in unsigned arithmetic, where it wraps without overflow, so a magnitude
      // of exactly 2^63 gives the lowest int64. Anything beyond that falls to a double.
      if (value <= std::uint64_t{1} << 63) return static_cast<std::int64_t>(0 - value);
      return -static_cast<double>(value);
    }
    double d = 0;
    const auto [end, ec] =
        std::from_chars(reinterpret_cast<const char*>(hex), reinterpret_cast<const char*>(p_), d,
                        std::chars_format::hex);
    // from_chars leaves d untouched when out of range, and an integer without an exponent can only
    // be out of range upwards.
    if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
    return negative ? -d : d;
  }

  bool integer = true;
  const Byte* int_digits = p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;  // no leading zeros: a digit after it fails below
  } else {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  const bool has_int = p_ > int_digits;
  const Byte* int_end = p_;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    const Byte* fraction = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    // One side of the point may be empty but not both: "5." and ".5" are numbers, "." is not.
    if (!has_int && p_ == fraction) fail(start, "invalid number");
  } else if (!has_int) {
    fail(start, "invalid number");
  }
  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    bool exponent_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
    const Byte* exponent_digits = p_;
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      // Digits past this bound are consumed but ignored. The exponent stays below 10^10, far from
      // overflowing int64 and still far outside the range of a double.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
    }
    if (p_ == exponent_digits) fail(start, "invalid number");
    if (exponent_negative) exponent = -exponent;
  }
  // This also rejects leading zeros: in "012" the integer part ends after the 0, and the 1 counts
  // as a continuing word character.
  if (continues_word(p_)) fail(start, "invalid number");

  if (integer) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits, reinterpret_cast<const char*>(p_), value);
    // An integer too large for uint64, or a negative one below -2^63, falls through and is read
    // again as a double: 18446744073709551616 becomes about 1.8e19.
    if (ec == std::errc{}) {
      if (!negative) return value;
      if (value <= std::uint64_t{1} << 63) return static_cast<std::int64_t>(0 - value);
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(digits, reinterpret_cast<const char*>(p_), d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range either way: the decimal exponent of the first significant digit
    // tells overflow (infinity) from underflow (zero).
    std::int64_t magnitude = exponent;
    const Byte* q = reinterpret_cast<const Byte*>(digits);
    while (q < int_end && *q == '0') ++q;
    if (q < int_end) {
      magnitude += int_end - q;
    } else if (int_end < p_ && *int_end == '.') {
      for (q = int_end + 1; q < p_ && *q == '0'; ++q) --magnitude;
    }
    // 1e400 has magnitude 401 and becomes infinity; 0.001e-400 has -400 minus two zeros, -402, and
    // becomes zero.
    d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != reinterpret_cast<const char*>(p_)) {
    fail(start, "invalid number");
  }
  return negative ? -d : d;
}

Json Parser::read_scalar() {
  const Byte c = *p_;
  switch (c) {
    case '"':
    case '\'': {
      // The string is read straight into the value's own buffer, which saves a copy.
      Json value(Json::value_t::string);
      read_string(value.get_ref<std::string&>());
      return value;
    }
    case 't':
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0 && !continues_word(p_ + 4)) {
        p_ += 4;
        return true;
      }
      break;
    case 'f':
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0 && !continues_word(p_ + 5)) {
        p_ += 5;
        return false;
      }
      break;
    case 'n':
      if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0 && !continues_word(p_ + 4)) {
        p_ += 4;
        return nullptr;
      }
      break;
    case '+':
    case '-':
    case '.':
    case 'I':
    case 'N':
      // 'I' and 'N' come here for Infinity and NaN; another word with that initial fails there as
      // an invalid number.
      return read_number();
    default:
      if (is_digit(c)) return read_number();
      break;
  }
  fail_unexpected(p_);
}

void Parser::open(bool object) {
  // Tested before the frame is added, so 512 open brackets are accepted and the next one fails at
  // its own position.
  if (frames_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
    fail(p_, "nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
  Frame& frame = frames_.emplace_back();
  frame.object = object;
  // The current stack heights mark where this container's share begins; what lies below belongs to
  // the enclosing ones.
  frame.value_start = values_.size();
  frame.key_start = keys_.size();
  ++p_;
}

void Parser::close() {
  ++p_;
  Frame& frame = frames_.back();
  const std::size_t count = values_.size() - frame.value_start;
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.value_start);
  Json container;
  if (frame.object) {
    container = Json(Json::value_t::object);
    auto& members = container.get_ref<Json::object_t&>();
    // Reserved up front: ordered_map's elements hold const keys, so a reallocation would copy
    // every member value instead of moving it.
    members.reserve(count);
    auto key = keys_.begin() + static_cast<std::ptrdiff_t>(frame.key_start);
    for (auto value = first; value != values_.end(); ++value, ++key) {
      // emplace_back appends without the search for an equal key that the map's own emplace makes.
      // That is correct because start_member has already merged repeated names, and it keeps
      // closing linear in the member count.
      members.emplace_back(std::move(*key), std::move(*value));
    }
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(frame.key_start), keys_.end());
  } else {
    container = Json(Json::value_t::array);
    auto& elements = container.get_ref<Json::array_t&>();
    elements.reserve(count);
    for (auto value = first; value != values_.end(); ++value) elements.push_back(std::move(*value));
  }
  values_.erase(first, values_.end());
  // Both stacks are cut back and the frame is popped before placing, so that the container lands
  // in its parent. Placed earlier, it would go into its own frame and be lost with it.
  frames_.pop_back();
  place(std::move(container));
}

void Parser::place(Json&& value) {
  if (frames_.empty()) {
    result_ = std::move(value);
    return;
  }
  Frame& frame = frames_.back();
  // The flag lives in the frame because a whole nested container may be read between the name and
  // this point.
  if (frame.repeat >= 0) {
    // A repeated name keeps its first position and takes the last value.
    values_[frame.value_start + static_cast<std::size_t>(frame.repeat)] = std::move(value);
  } else {
    values_.push_back(std::move(value));
  }
}

// Reads "name :" of the next member of the innermost object and notes whether the name repeats.
void Parser::start_member() {
  std::string& name = keys_.emplace_back();
  read_member_name(name);
  skip_space();
  if (p_ == end_ || *p_ != ':') fail_unexpected(p_);
  ++p_;
  Frame& frame = frames_.back();
  // Number of distinct names already held by this object, and so the index of the new one if it
  // proves to be new.
  const std::size_t known = keys_.size() - 1 - frame.key_start;
  frame.repeat = -1;
  if (frame.names) {
    const auto found = frame.names->find(name);
    if (found != frame.names->end()) frame.repeat = static_cast<std::ptrdiff_t>(found->second);
  } else {
    for (std::size_t i = 0; i < known; ++i) {
      if (keys_[frame.key_start + i] == name) {
        frame.repeat = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
  }
  if (frame.repeat >= 0) {
    // In {a:1, b:2, a:3} the third name matches index 0 and is dropped, so keys and values stay
    // paired; the 3 then overwrites the 1, giving a:3, b:2.
    keys_.pop_back();
  } else if (frame.names) {
    frame.names->emplace(name, known);
  } else if (known + 1 > kScanLimit) {
    frame.names = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
    frame.names->reserve(2 * (known + 1));
    for (std::size_t i = 0; i <= known; ++i) frame.names->emplace(keys_[frame.key_start + i], i);
  }
}

Json Parser::run() {
  enum class State { kValue, kMember, kAfter, kClose };
  State state = State::kValue;
  skip_space();
  for (;;) {
    switch (state) {
      case State::kValue: {
        if (p_ == end_) fail_unexpected(p_);
        const Byte c = *p_;
        if (c == '[' || c == '{') {
          const bool object = c == '{';
          open(object);
          skip_space();
          // An empty container is recognised here, right after its opening bracket. The kValue and
          // kMember states do not accept a closer, so "[,]" and "{,}" fail.
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            state = State::kClose;
          } else {
            state = object ? State::kMember : State::kValue;
          }
        } else {
          place(read_scalar());
          state = State::kAfter;
        }
        break;
      }
      case State::kMember:
        start_member();
        skip_space();
        state = State::kValue;
        break;
      case State::kAfter: {
        skip_space();
        if (frames_.empty()) {
          if (p_ != end_) fail_unexpected(p_);
          // The explicit move is needed because result_ is a member, and returning it plainly
          // would copy the whole tree.
          return std::move(result_);
        }
        const Byte closer = frames_.back().object ? '}' : ']';
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          skip_space();
          // One trailing comma is allowed; a second one reaches kValue or kMember and fails there.
          if (p_ < end_ && *p_ == closer) {
            state = State::kClose;
          } else {
            state = frames_.back().object ? State::kMember : State::kValue;
          }
        } else if (p_ < end_ && *p_ == closer) {
          state = State::kClose;
        } else {
          fail_unexpected(p_);
        }
        break;
      }
      case State::kClose:
        close();
        state = State::kAfter;
        break;
    }
  }
}

}  // namespace

// The parser points into `text` while it runs, but strings are copied out, so the returned value
// does not depend on the text afterwards.
Json parse_json5(std::string_view text) {
  return Parser(text).run();
}

}  // namespace velmora::core
