/*
 * Walks the text of one JSON object and hands each member's key and raw value text to a callback,
 * leaving values undecoded. A cursor moves forward over the text as the member loop has it skip a
 * key, a colon and a value, and the positions before and after each skip cut the views out of the
 * payload. Nested values are tracked with a string of open brackets instead of recursion.
 * Malformed input ends in ValueError.
 */
#include "core/json_scan.h"

#include <cstdint>
#include <cstring>

#include "core/errors.h"
#include "core/stored_json.h"

namespace velmora::core {
namespace {

// Multiplying kOnes by a byte value repeats that byte in all eight lanes of a word; kHighs picks
// out each lane's top bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

[[noreturn]] void malformed() {
  throw ValueError("invalid JSON in a stored record");
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over JSON text that checks structure while skipping values without decoding them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  // The end reads as NUL, which no JSON token starts with, so truncated text fails the same checks
  // as a wrong character.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void expect(char c) {
    if (peek() != c) malformed();
    ++pos_;
  }

  // Past the string that starts at the current quote; true when it holds escapes.
  bool skip_string() {
    expect('"');
    bool escaped = false;
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    for (;;) {
      // Eight bytes at a time while none is a quote, a backslash or a control character: card
      // markup is long and mostly plain.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t slash = word ^ (kOnes * '\\');
        // XOR turns a matching byte into 0, and 0 - 1 sets its top bit: a quote gives 0x22 ^ 0x22
        // = 0, then 0xFF. The ~ terms drop bytes whose top bit was already set, so UTF-8 text does
        // not stop the loop. A borrow can flag a neighbour of a real hit, which is harmless
        // because the bytewise code below decides.
        const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                   ((word - kOnes * 0x20) & ~word);
        if ((hits & kHighs) != 0) break;
        p += 8;
      }
      if (p == end) malformed();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        pos_ = static_cast<std::size_t>(p + 1 - text_.data());
        return escaped;
      }
      if (c < 0x20) malformed();
      if (c != '\\') {
        ++p;
        continue;
      }
      escaped = true;
      if (end - p < 2) malformed();
      // The NUL test below is needed because strchr also finds its string's terminator.
      const char kind = p[1];
      if (kind == 'u') {
        if (end - p < 6 || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) {
          malformed();
        }
        p += 6;
      } else if (std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0') {
        p += 2;
      } else {
        malformed();
      }
    }
  }

  // A number (with Python's NaN, Infinity, -Infinity) or one of true, false, null.
  void skip_scalar() {
    // Tried before the number path, which would take the minus of -Infinity and then fail. What
    // follows a word is left to the caller: in "nullx" the x is refused where a comma or bracket
    // is due.
    for (const std::string_view word : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return;
      }
    }
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "012" stops after the 0, and the caller refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      malformed();
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) malformed();
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) malformed();
      while (is_digit(peek())) ++pos_;
    }
  }

  // Past one value of any depth up to the readers' limit, without recursion.
  void skip_value() {
    std::string open;  // the brackets still open, innermost last
    for (;;) {
      skip_space();
      const char c = peek();
      bool done = true;  // whether a whole value ended here
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) malformed();
        ++pos_;
        skip_space();
        // Empty containers close only here. After a comma a key or value is required, so "[1,]" is
        // refused.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{') skip_key();
          done = false;
        }
      } else if (c == '"') {
        skip_string();
      } else {
        skip_scalar();
      }
      // One finished value may finish several containers. In "[1,[2]]" the 2 ends a value, the
      // first bracket pops the inner array, the second pops the outer one, and the empty stack
      // returns.
      while (done) {
        if (open.empty()) return;
        skip_space();
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{') {
            skip_space();
            skip_key();
          }
          done = false;
        } else if (next == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          malformed();
        }
      }
    }
  }

 private:
  // A member name and its colon.
  void skip_key() {
    skip_string();
    skip_space();
    expect(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

void for_each_member(std::string_view payload,
                     const std::function<void(std::string_view, std::string_view)>& visit) {
  Scanner scan(payload);
  scan.skip_space();
  scan.expect('{');
  scan.skip_space();
  if (scan.peek() == '}') {
    scan.expect('}');
  } else {
    std::string decoded;
    for (;;) {
      scan.skip_space();
      const std::size_t key_begin = scan.pos();
      const bool escaped = scan.skip_string();
      // Strips both quotes: for "ab" starting at 1, the scan ends at 5 and the length is 5 - 1 - 2
      // = 2.
      std::string_view key = payload.substr(key_begin + 1, scan.pos() - key_begin - 2);
      if (escaped) {
        decoded = parse_json(payload.substr(key_begin, scan.pos() - key_begin)).get<std::string>();
        // This view lasts only until the next escaped key overwrites decoded, so a visitor that
        // keeps the key must copy it.
        key = decoded;
      }
      scan.skip_space();
      scan.expect(':');
      scan.skip_space();
      const std::size_t value_begin = scan.pos();
      scan.skip_value();
      // Runs before the rest of the payload is checked, so a visitor may have seen members of text
      // that later throws. Repeated keys are each reported.
      visit(key, payload.substr(value_begin, scan.pos() - value_begin));
      scan.skip_space();
      if (scan.peek() == ',') {
        scan.expect(',');
        continue;
      }
      scan.expect('}');
      break;
    }
  }
  scan.skip_space();
  if (!scan.at_end()) malformed();
}

Json decode_member(std::string_view raw) {
  return read_stored(raw);
}

}  // namespace velmora::core
