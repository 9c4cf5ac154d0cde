/*
 * Decodes, repairs, measures, classifies and escapes UTF-8 text held as plain bytes. Counting,
 * cutting, repairing and stripping non-ASCII characters go through next_code_point, so they agree
 * on where a character ends and on one U+FFFD per invalid subpart. That decoder moves at least one
 * byte forward while input remains, which is what ends the loops built on it. No state is kept
 * between calls, and the strip functions return views into the caller's bytes, which must outlive
 * them.
 */
#include "core/text.h"

#include <simdjson.h>
#include <utf8proc.h>

namespace velmora::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

struct Sequence {
  std::size_t length;  // bytes consumed: the whole sequence, or its maximal invalid subpart
  bool valid;
};

// Reads the sequence at `pos` (a byte of 0x80 or above). The bounds of the second byte follow
// the table of well-formed UTF-8 (Unicode 3.9, table 3-7), which excludes overlong forms,
// surrogates and values above U+10FFFF. An invalid sequence consumes its lead byte and those
// following bytes that still could have begun a well-formed one, as Python's decoder does.
Sequence read_sequence(std::string_view text, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A narrowed bound makes an overlong form fail at its second byte: in E0 80 80 the 80 lies
    // below A0, so E0 is consumed alone and the two stray 80 bytes are then read as one invalid
    // sequence each.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can begin nothing; consuming that one byte
    // keeps callers advancing.
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[pos + taken]);
    // Only the second byte has bounds that depend on the lead; later ones may be any continuation
    // byte.
    const bool fits = taken == 1 ? (next >= low && next <= high) : is_continuation(next);
    if (!fits) break;
    ++taken;
  }
  // Text that ends early counts as invalid too: a final E2 82 gives {2, false}, hence one U+FFFD
  // for both bytes.
  return {taken, taken == length};
}

// Requires a sequence that read_sequence found valid, since nothing is checked here. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_valid(std::string_view text, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  switch (length) {
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // A NUL in the text also decodes to 0, so loops must test `pos` rather than the result to find
  // the end.
  if (pos >= text.size()) return 0;
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  const Sequence sequence = read_sequence(text, pos);
  const char32_t cp = sequence.valid ? decode_valid(text, pos, sequence.length) : kReplacement;
  pos += sequence.length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing first keeps the branches below within four bytes; U+FFFD itself takes the three-byte
  // one.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  // simdjson checks many bytes at once; it holds the same rules as read_sequence.
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only an estimate: U+FFFD takes three bytes and may replace a single one, so the string can
  // still grow.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

// The kept bytes are copied as they are, invalid ones included; an `n` beyond the end gives the
// whole text.
std::string cut(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

bool is_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alpha(char32_t cp) {
  // Setting bit 0x20 folds upper case onto lower; the neighbours '@' and '[' become 0x60 and 0x7B,
  // just outside a-z.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || is_alpha(cp);
  if (is_alpha(cp)) return true;
  // is_alpha also answers false for values out of range, so the limit is tested again before the
  // lookup.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string_view lstrip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decoding advances the copy `next`, so the first character that is not white space stays in
    // the result.
    if (!is_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  // Walk backwards over white space only. Every white-space character is ASCII or a two- or
  // three-byte sequence starting with a lead byte, and a forward decoder never lets a lead byte be
  // swallowed by the sequence before it, so a matching suffix is always that character.
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_space(last)) break;
      --end;
      continue;
    }
    std::size_t width = 0;
    for (std::size_t w : {std::size_t{2}, std::size_t{3}}) {
      if (end < w) continue;
      const auto lead = static_cast<unsigned char>(text[end - w]);
      // These leads cover the white space beyond ASCII: C2 for U+0085 and U+00A0, E1 for U+1680,
      // E2 for U+2000 to U+205F, E3 for U+3000. For "a" and U+3000 (61 E3 80 80), width 2 sees 80
      // and is passed over, width 3 sees E3 and matches, and `end` drops from 4 to 1.
      if ((w == 2 && lead != 0xC2) || (w == 3 && (lead < 0xE1 || lead > 0xE3))) continue;
      std::size_t pos = end - w;
      if (is_space(next_code_point(text.substr(0, end), pos)) && pos == end) width = w;
    }
    if (width == 0) break;
    end -= width;
  }
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) {
  return rstrip(lstrip(text));
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters fall outside A-Z whether char is signed or not, so UTF-8
    // sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One pass over the input, so the '&' of an entity just written is not escaped again; calling it
// on escaped text does escape twice, "&lt;" becoming "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmora::core
