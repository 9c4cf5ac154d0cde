/*
 * Turns JSON values into text and back, with small helpers for reading values. Writing walks the
 * value with an explicit stack: scalars go straight to the output string, while a non-empty
 * container keeps a frame on the stack until its last child is written. Reading first bounds the
 * bracket depth, then feeds nlohmann's SAX events to a builder. If that fails, the text is
 * rewritten with placeholder numbers for what nlohmann refuses, and a second builder restores the
 * meant values from marks recorded in the same order. The accessors at the end take null as an
 * empty container and other wrong shapes as TypeError.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace velmora::core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One code point of UTF-8; an invalid or truncated sequence reads as U+FFFD and consumes its
// maximal invalid subpart, as Python's "replace" decoder does.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // The caller must pass i < s.size(). On return i is past what was consumed, at least one byte,
  // so loops over the text always advance. For example C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 and
  // moves i by two.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int trailing = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trailing = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trailing = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trailing = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so such a byte is consumed alone.
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < trailing; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      // The offending byte is not consumed, since it may start a character of its own: E2 82 41
      // reads as U+FFFD and then 'A'.
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
    // The narrowed range holds for the first continuation byte only; later ones may be anything
    // from 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHexDigits[(unit >> 12) & 0xF];
  out += kHexDigits[(unit >> 8) & 0xF];
  out += kHexDigits[(unit >> 4) & 0xF];
  out += kHexDigits[unit & 0xF];
}

bool is_plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// The escape of an ASCII character that is not written as it is.
void write_ascii_escape(std::string& out, unsigned char c, bool ensure_ascii) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // DEL reaches this function because is_plain_ascii() excludes it. Without ensure_ascii it is
      // written raw, which matches the valid-text path of write_string(), where next_escaped()
      // does not stop at it.
      if (c == 0x7F && !ensure_ascii) {
        out += static_cast<char>(c);
      } else {
        append_u_escape(out, c);
      }
  }
}

// Where the next byte at or after `from` is one that every JSON string escapes (a control
// character, '"' or '\\'), or the end; eight bytes at a time, as most texts have few.
std::size_t next_escaped(std::string_view s, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v = 0;
    // memcpy reads the eight bytes whatever the alignment of the text.
    std::memcpy(&v, s.data() + i, 8);
    const std::uint64_t quote = v ^ (kOnes * '"');
    const std::uint64_t backslash = v ^ (kOnes * '\\');
    // A high bit for each byte below 0x20, and for each byte equal to '"' or '\\'.
    const std::uint64_t found =
        ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    // For a byte 0x1F, 0x1F - 0x20 wraps to 0xFF and ~0x1F is 0xE0, so the high bit survives; for
    // 'A' the difference 0x21 has none, and for bytes from 0x80 up the & ~v clears it. A borrow
    // may also flag a neighbour of a real match, but not a word without any match, so the loop
    // below looks for the exact byte.
    if ((found & kHighs) != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  if (!ensure_ascii && is_valid_utf8(s)) {
    // Valid text is copied but for the bytes every string escapes.
    std::size_t i = 0;
    while (true) {
      const std::size_t j = next_escaped(s, i);
      out.append(s.data() + i, j - i);
      if (j == s.size()) break;
      write_ascii_escape(out, static_cast<unsigned char>(s[j]), ensure_ascii);
      i = j + 1;
    }
    out += '"';
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A run of characters written as they are: plain ASCII and, without ensure_ascii, valid
    // sequences (U+FFFD is left to the code below, which writes it for invalid bytes too).
    std::size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (is_plain_ascii(b)) {
        ++j;
      } else if (b >= 0x80 && !ensure_ascii) {
        std::size_t next = j;
        if (decode_utf8(s, next) == 0xFFFD) break;
        j = next;
      } else {
        break;
      }
    }
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // Here the run above was empty, so c is still the byte at i, and it needs an escape or a
    // decode.
    if (c < 0x80) {
      ++i;
      write_ascii_escape(out, c, ensure_ascii);
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_utf8(s, i);
    if (!ensure_ascii) {
      // A valid sequence is copied; U+FFFD stands for both itself and any invalid bytes.
      if (cp == 0xFFFD) {
        out += kReplacementUtf8;
      } else {
        out.append(s.substr(start, i - start));
      }
    } else if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included. to_chars writes no terminating
  // NUL, so the end comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_repr(v);
  }
}

[[noreturn]] void throw_not_json(const Json& v) {
  throw TypeError(std::string("a ") + v.type_name() + " value cannot be written as JSON");
}

// Scalars only; containers are opened by the writer loop.
void write_scalar(std::string& out, const Json& v, bool ensure_ascii) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      break;
    default:
      // Reached for nlohmann's binary and discarded types; dump() opens arrays and objects itself
      // and does not pass them here.
      throw_not_json(v);
  }
}

// An open container of the writer: the members or elements still to write.
struct Frame {
  // Not owned: points into the value given to dump(), which must stay unchanged while it is being
  // written.
  const Json* node;
  std::size_t next = 0;
  // Empty when members go in their stored order. An empty container gets no frame, so an empty
  // vector cannot mean a sorted object without members.
  std::vector<std::size_t> order;  // member order when keys are sorted
};

void new_line(std::string& out, int indent, std::size_t depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

}  // namespace

std::string float_repr(double value) {
  // dump() does not get to these two returns, because append_float() writes its own spellings
  // first; text_of() calls this function directly and does.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits and the exponent of the first one, then Python's layout rules.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // With more than one digit the text has a '.' at index 1, which is skipped: "1.25e+01" gives the
  // digits "125" and the exponent 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  const bool negative_exp = exp_text.front() == '-';
  // to_chars always signs the exponent, and from_chars does not accept a '+', so the sign is read
  // and removed by hand.
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exp) exponent = -exponent;

  const auto n = static_cast<int>(digits.size());
  // Plain notation covers exponents -4 to 15. 1.5e-04 becomes "0." + "000" + "15"; 1e+02 has fewer
  // digits than integer places, so it is padded to "100" and gets ".0"; 1.25e+01 is split after
  // exponent + 1 = 2 digits into "12.5".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits: 1e-07, but 1.5e+300.
  if (magnitude < 10) out += '0';
  append_integer(out, magnitude);
  return out;
}

std::string dump(const Json& value, const DumpOptions& options) {
  const bool ascii = options.ensure_ascii;
  const int indent = options.indent;
  const bool pretty = indent >= 0;
  // An empty separator in the options means "use the default", so a caller cannot ask for no
  // separator at all.
  const std::string_view item_sep =
      !options.item_separator.empty() ? options.item_separator : (pretty ? "," : ", ");
  const std::string_view key_sep = !options.key_separator.empty() ? options.key_separator : ": ";

  std::string out;
  std::vector<Frame> stack;
  // Writes a scalar or an empty container, or opens a container and pushes its frame.
  auto begin_value = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      const bool object = v.is_object();
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      Frame frame{&v, 0, {}};
      if (object && options.sort_keys) {
        const auto& members = v.get_ref<const Json::object_t&>();
        frame.order.resize(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) frame.order[i] = i;
        // Sorts positions rather than members, since the value is const and its members stay where
        // they are. std::string compares bytes as unsigned, and for UTF-8 that order is the order
        // of code points.
        std::sort(frame.order.begin(), frame.order.end(), [&](std::size_t a, std::size_t b) {
          return members.begin()[a].first < members.begin()[b].first;
        });
      }
      stack.push_back(std::move(frame));
      return;
    }
    write_scalar(out, v, ascii);
  };

  begin_value(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Json& node = *frame.node;
    if (frame.next == node.size()) {
      // The frame is still on the stack here, so size - 1 puts the closing bracket level with the
      // line that opened it, while children are indented by the full size: for [1] with indent 2,
      // the 1 gets two spaces and the ']' none.
      if (pretty) new_line(out, indent, stack.size() - 1);
      out += node.is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (frame.next > 0) out += item_sep;
    if (pretty) new_line(out, indent, stack.size());
    const std::size_t index = frame.order.empty() ? frame.next : frame.order[frame.next];
    // Must advance before begin_value(): pushing a child's frame may reallocate the stack and
    // leave `frame` dangling. `child` stays valid, as it points into the value and not into the
    // stack.
    ++frame.next;
    const Json* child;
    if (node.is_object()) {
      const auto& member = node.get_ref<const Json::object_t&>().begin()[index];
      write_string(out, member.first, ascii);
      out += key_sep;
      child = &member.second;
    } else {
      child = &node.get_ref<const Json::array_t&>()[index];
    }
    begin_value(*child);  // may push: `frame` is not used after this
  }
  return out;
}

std::string dump_line(const Json& value) {
  return dump(value);
}

std::string dump_ascii(const Json& value) {
  DumpOptions options;
  options.ensure_ascii = true;
  return dump(value, options);
}

std::string dump_pretty(const Json& value) {
  DumpOptions options;
  options.indent = 2;
  return dump(value, options);
}

// Counts without validating: any closing bracket closes any opening one, a surplus one is ignored,
// and after an unclosed quote the rest counts as string. {"a":["]"]} gives 2, because the quoted
// bracket is skipped.
std::size_t nesting_depth(std::string_view text, bool single_quotes) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. A backslash at the very end
        // only moves i past the end, which the loop condition handles.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
        quote = c;
        break;
      case '\'':
        if (single_quotes) quote = c;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

// nlohmann's lexer knows neither NaN nor Infinity and refuses numbers beyond the double range,
// all of which Python reads. Such words and numbers are rewritten to this placeholder number,
// and `marks` records, for every placeholder-shaped number in document order, what it stands
// for: 'o' the text's own number, 'n' NaN, 'i' Infinity, 'm' -Infinity.
constexpr std::string_view kPlaceholder = "0E0";

// Builds the value from the reader's events; members keep their first position, and a repeated
// key takes the last value, as Python's dict does.
class Builder {
 public:
  // `marks` is null for a parse of the original text. Otherwise the builder keeps just the
  // pointer, so the string must outlive it.
  explicit Builder(const std::string* marks) : marks_(marks) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& raw) {
    // Compares the number's spelling, not its value, so that 0, 0.0 or 0e0 in the text take no
    // mark. Every number spelled like the placeholder takes exactly one, including the text's own,
    // whose mark 'o' leaves the parsed value as it is.
    if (marks_ != nullptr && raw == kPlaceholder) {
      // More placeholders than marks would mean the two scans disagree; returning false stops the
      // parse.
      if (next_mark_ >= marks_->size()) return false;
      switch ((*marks_)[next_mark_++]) {
        case 'n':
          v = std::numeric_limits<double>::quiet_NaN();
          break;
        case 'i':
          v = std::numeric_limits<double>::infinity();
          break;
        case 'm':
          v = -std::numeric_limits<double>::infinity();
          break;
        default:
          break;
      }
    }
    return put(Json(v));
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& /*unused*/) { return false; }
  bool start_object(std::size_t /*unused*/) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    // One key is enough for all levels, because the next value event uses it at once: in
    // {"a":{"b":1}} the inner object is stored under "a" before "b" replaces it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*unused*/) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                   const Json::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = what;
    return false;
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Json* put_value(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    // operator[] finds an existing key or appends a new one, which is what gives a repeated key
    // its first position and last value.
    Json& slot = top.get_ref<Json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    put_value(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    stack_.push_back(put_value(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const std::string* marks_;
  std::size_t next_mark_ = 0;
  Json root_;
  // The open containers, outermost first, each pointing into its parent's storage. These pointers
  // stay valid because only the innermost container receives values: a parent cannot grow, and so
  // move its children, while one of them is open.
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

// Whether a number with a fraction or exponent lies beyond the double range (rather than below
// it) when from_chars reports it out of range: the decimal exponent of its first significant digit
// is positive.
bool overflows(std::string_view number) {
  // Worked examples: 123.4e400 has 3 integer digits and its first significant digit at position 0,
  // so 3 - 1 - 0 + 400 = 402 means too large; 0.001e-400 gives 1 - 1 - 3 - 400 = -403, too small.
  // A mantissa of zeros only is no overflow, whatever its exponent.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mantissa_end);
  const auto integer_digits = static_cast<long>(std::min(mantissa.find('.'), mantissa.size()));
  long position = 0;  // index of the first significant digit among all mantissa digits
  bool seen_digit = false;
  for (const char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      seen_digit = true;
      break;
    }
    ++position;
  }
  long exponent = 0;
  // Without an exponent mantissa_end is the size, so i lies past the end and the exponent stays 0.
  std::size_t i = mantissa_end + 1;
  if (i < number.size()) {
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    // The bound keeps a very long exponent from overflowing `long`, even one of 32 bits; what is
    // left is still far beyond the double range.
    for (; i < number.size() && exponent < 100000000; ++i) {
      exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return seen_digit && integer_digits - 1 - position + exponent > 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // After a leading zero no further digit is taken, so "012" stops at index 1 and fails the final
  // check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Rewrites the words NaN, Infinity and -Infinity and numbers beyond the double range (outside
// strings) to spaced placeholders. Returns false when there is nothing to rewrite.
//
// When the rewritten text parses, each number the lexer reads is exactly one run of number
// characters scanned here (anything else puts two tokens side by side, which is a syntax error),
// so the marks line up with the placeholder numbers the builder sees.
bool rewrite_specials(std::string_view text, std::string& out, std::string& marks) {
  bool rewritten = false;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  auto put_placeholder = [&](char mark) {
    // The spaces keep the placeholder from merging with its neighbours: 1NaN becomes "1 0E0 ", a
    // syntax error, where without them it would read as the valid number 10E0.
    out += ' ';
    out += kPlaceholder;
    out += ' ';
    marks += mark;
    rewritten = true;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // The escape step of two can pass the end of an unterminated string, hence the clamp.
      // Strings are copied whole, so a NaN inside one stays text.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (is_letter(c)) {
      // The whole run of letters is taken before comparing, so "NaNs" is not mistaken for NaN;
      // true, false and null are copied as they are.
      std::size_t j = i;
      while (j < text.size() && is_letter(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      if (word == "NaN") {
        put_placeholder('n');
      } else if (word == "Infinity") {
        put_placeholder('i');
      } else {
        out.append(word);
      }
      i = j;
    } else if (c == '-' && text.substr(i + 1, 8) == "Infinity" &&
               (i + 9 == text.size() || !is_letter(text[i + 9]))) {
      // Tested before the number branch, which would split the '-' from the word.
      put_placeholder('m');
      i += 9;
    } else if (c == '-' || is_digit(c)) {
      std::size_t j = i + 1;
      while (j < text.size() && is_number_char(text[j])) ++j;
      const std::string_view number = text.substr(i, j - i);
      i = j;
      if (number == kPlaceholder) {
        out.append(number);
        // The text's own 0E0 needs a mark too, or later marks would shift: [0E0, NaN] gives the
        // marks "on".
        marks += 'o';
        continue;
      }
      // from_chars is laxer than JSON and takes 01e999, for instance; without the grammar check
      // such malformed text would turn into a valid placeholder.
      if (number.find_first_of(".eE") != std::string_view::npos && is_json_number(number)) {
        double v = 0;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
        if (r.ec == std::errc::result_out_of_range && r.ptr == number.data() + number.size() &&
            overflows(number)) {
          // [1e999] becomes "[ 0E0 ]" with the mark 'i' and so reads as Infinity. A number too
          // small for a double fails overflows() and is copied unchanged.
          put_placeholder(number.front() == '-' ? 'm' : 'i');
          continue;
        }
      }
      out.append(number);
    } else {
      out += c;
      ++i;
    }
  }
  return rewritten;
}

bool sax_parse(std::string_view text, Builder& builder) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& ex) {
    // Exceptions of the library end up in the builder's error text, just like errors it reports
    // through the event.
    builder.parse_error(0, {}, ex);
    return false;
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  // Checked before any value is built, so that nothing too deep exists even for the time of its
  // destruction.
  if (nesting_depth(text) > static_cast<std::size_t>(kMaxJsonDepth)) {
    throw ValueError("invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
  Builder plain(nullptr);
  if (sax_parse(text, plain)) return std::move(plain.result());

  std::string rewritten;
  std::string marks;
  if (rewrite_specials(text, rewritten, marks)) {
    Builder special(&marks);
    if (sax_parse(rewritten, special)) return std::move(special.result());
  }
  // The message comes from the first pass, whose positions refer to the caller's text and not to
  // the rewritten one.
  throw ValueError("invalid JSON: " + plain.error());
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // -0.0 is empty as well, while NaN is not, because it compares equal to nothing.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const Json& or_else(const Json& x, const Json& y) {
  // Returns one of the arguments by reference, so a temporary passed for either must not be used
  // beyond the full expression.
  return is_empty(x) ? y : x;
}

std::string text_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    default:
      return dump_line(value);
  }
}

std::string text_or_empty(const Json& value) {
  return is_empty(value) ? std::string() : text_of(value);
}

std::optional<std::int64_t> whole_part(const Json& value) {
  // is_number_integer() is true for unsigned numbers too; they are left to the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  // 2^63 is the first double beyond the 64-bit range.
  if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests value * 10 + digit against the maximum without computing it, as that could overflow.
    // At 922337203685477580 a further 7 just fits, while for 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

namespace {

const char* shape_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a non-JSON value";
  }
}

const Json& null_value() {
  // One shared constant, so that member_or_null() can return a reference that stays valid after
  // the call.
  static const Json value;
  return value;
}

}  // namespace

const Json* member(const Json& object, std::string_view key) {
  if (object.is_null()) return nullptr;
  if (!object.is_object()) {
    throw TypeError("cannot read member '" + std::string(key) + "' of " + shape_name(object));
  }
  // A linear search in member order. The pointer returned leads into `object` and holds until that
  // object is changed or destroyed.
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (name == key) return &value;
  }
  return nullptr;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr ? *found : null_value();
}

Json object_with_room(std::size_t members) {
  Json object = Json::object();
  // Only the capacity changes; adding more members than announced still works, at the cost of the
  // vector growing again.
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

const Json& as_list(const Json& value) {
  // Shared by all calls for null. In the other case the result is the argument itself, so it lives
  // no longer than that; as_object() works the same way.
  static const Json empty_list = Json::array();
  if (value.is_array()) return value;
  if (value.is_null()) return empty_list;
  throw TypeError(std::string("expected a list, got ") + shape_name(value));
}

const Json& as_object(const Json& value) {
  static const Json empty_object = Json::object();
  if (value.is_object()) return value;
  if (value.is_null()) return empty_object;
  throw TypeError(std::string("expected an object, got ") + shape_name(value));
}

}  // namespace velmora::core
