/*
 * Parses JSON5 text into an ordered JSON value with a recursive-descent reader that walks the text
 * once, keeping a byte position and a line number for error messages. document reads one value and
 * rejects anything but blanks and comments after it; read_value dispatches on the first character
 * to the object, array, string, number or bare-word reader, and objects and arrays recurse with a
 * depth count. Every fault throws Error through fail, naming the source and the current line.
 */
#include "quilnet/json5.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "quilnet/error.hpp"

namespace quilnet {

namespace {

class Reader {
 public:
  Reader(std::string_view text, const std::string& source) : _text(text), _source(source) {}

  nlohmann::ordered_json document() {
    auto value = read_value(0);
    skip_blanks();
    if (_at < _text.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  static constexpr int max_depth = 64;

  // The line reported is _line as it stands, so a caller that wants another line sets it first, as
  // the unclosed-comment case does.
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(_source + ": line " + std::to_string(_line) + ": " + what);
  }

  // At the end this gives '\0', so checks such as peek() == '}' just fail there instead of reading
  // past the text.
  char peek() const { return _at < _text.size() ? _text[_at] : '\0'; }
  bool done() const { return _at >= _text.size(); }

  // Counting newlines here keeps _line right; the places that advance _at directly skip only fixed
  // words without newlines.
  char next() {
    const char c = _text[_at++];
    if (c == '\n') ++_line;
    return c;
  }

  void skip_blanks() {
    while (!done()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        next();
      } else if (_text.substr(_at, 2) == "//") {
        while (!done() && peek() != '\n') next();
      } else if (_text.substr(_at, 2) == "/*") {
        // An unclosed block comment is reported at the line where it opened, not at the end of the
        // text.
        const int opened_on = _line;
        next();
        next();
        while (!done() && _text.substr(_at, 2) != "*/") next();
        if (done()) {
          _line = opened_on;
          fail("comment never closed");
        }
        next();
        next();
      } else {
        return;
      }
    }
  }

  nlohmann::ordered_json read_value(int depth) {
    // Bounds recursion: a value more than 64 levels inside the top one is rejected before its
    // reader runs.
    if (depth > max_depth) fail("nesting deeper than " + std::to_string(max_depth));
    skip_blanks();
    if (done()) fail("unexpected end of text");
    const char c = peek();
    if (c == '{') return read_object(depth);
    if (c == '[') return read_array(depth);
    if (c == '"' || c == '\'') return read_string();
    // A leading sign or point also lands here, which is how -Infinity, +NaN and .5 are read.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return read_number();
    // A character that cannot start an identifier gives an empty word and the unexpected-character
    // message.
    const auto word = read_identifier();
    if (word == "true") return true;
    if (word == "false") return false;
    if (word == "null") return nullptr;
    if (word == "Infinity") return std::numeric_limits<double>::infinity();
    if (word == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (word.empty()) fail(std::string("unexpected character '") + c + "'");
    fail("unexpected word '" + word + "'");
  }

  nlohmann::ordered_json read_object(int depth) {
    next();  // {
    auto object = nlohmann::ordered_json::object();
    for (;;) {
      skip_blanks();
      // Looking for '}' before a key is what allows a trailing comma: "{a: 1,}" reads a, takes the
      // comma, then meets '}'.
      if (peek() == '}') {
        next();
        return object;
      }
      const std::string key = (peek() == '"' || peek() == '\'') ? read_string() : read_identifier();
      // A quoted empty key is rejected here as well.
      if (key.empty()) fail("expected a key or '}'");
      skip_blanks();
      if (peek() != ':') fail("expected ':' after the key '" + key + "'");
      next();
      // A repeated key overwrites the earlier value in place, so the last value wins at the first
      // key's position.
      object[key] = read_value(depth + 1);
      skip_blanks();
      if (peek() == ',') {
        next();
      } else if (peek() != '}') {
        fail("expected ',' or '}'");
      }
    }
  }

  nlohmann::ordered_json read_array(int depth) {
    next();  // [
    auto array = nlohmann::ordered_json::array();
    for (;;) {
      skip_blanks();
      // Same trailing-comma rule as objects: "[1, 2,]" has two elements.
      if (peek() == ']') {
        next();
        return array;
      }
      array.push_back(read_value(depth + 1));
      skip_blanks();
      if (peek() == ',') {
        next();
      } else if (peek() != ']') {
        fail("expected ',' or ']'");
      }
    }
  }

  std::string read_identifier() {
    std::string word;
    while (!done()) {
      const char c = peek();
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
      const bool digit = c >= '0' && c <= '9';
      // Digits are taken only after the first character, so an identifier never starts with one.
      if (!letter && !(digit && !word.empty())) break;
      word += next();
    }
    return word;
  }

  // Encodes one code point as one to four UTF-8 bytes; for U+00E9, 0xE9 >> 6 is 3, giving 0xC3,
  // and 0xE9 & 0x3F is 0x29, giving 0xA9.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::uint32_t read_hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      // Running out of text yields '\0', which falls to the bad-escape fault.
      const char c = done() ? '\0' : next();
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return code;
  }

  std::string read_string() {
    const char quote = next();
    std::string out;
    for (;;) {
      if (done()) fail("string never closed");
      // Checked before consuming, so a raw line break is an error while a backslash followed by a
      // line break reaches the continuation case.
      if (peek() == '\n') fail("line break inside a string");
      const char c = next();
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (done()) fail("string never closed");
      const char e = next();
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '0':
          out += '\0';
          break;
        case '\n':
          break;  // a line continuation
        case 'u': {
          std::uint32_t code = read_hex4();
          if (code >= 0xD800 && code < 0xDC00 && _text.substr(_at, 2) == "\\u") {
            next();
            next();
            const std::uint32_t low = read_hex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          out += e;  // \" \' \\ \/ and any other character stand for themselves
      }
    }
  }

  nlohmann::ordered_json read_number() {
    const std::size_t start = _at;
    bool negative = false;
    // The sign is consumed and remembered; start was taken before it, so the literal below still
    // includes it.
    if (peek() == '+' || peek() == '-') negative = next() == '-';
    if (_text.substr(_at, 8) == "Infinity") {
      _at += 8;
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (_text.substr(_at, 3) == "NaN") {
      _at += 3;
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (_text.substr(_at, 2) == "0x" || _text.substr(_at, 2) == "0X") {
      _at += 2;
      const std::size_t digits = _at;
      std::uint64_t value = 0;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) {
        const char c = next();
        const auto digit = static_cast<std::uint64_t>(
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        // Checked before multiplying, so value never wraps: sixteen hex digits fit, a seventeenth
        // significant one fails.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4))
          fail("hexadecimal number too large");
        value = value * 16 + digit;
      }
      if (_at == digits) fail("hexadecimal number without digits");
      if (negative) return -static_cast<std::int64_t>(value);
      return value;
    }
    bool integral = true;
    std::size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      next();
      ++digits;
    }
    if (peek() == '.') {
      integral = false;
      next();
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        next();
        ++digits;
      }
    }
    // Digits on either side of the point count, so "5." and ".5" pass but a lone "." or "-" does
    // not.
    if (digits == 0) fail("number without digits");
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      next();
      if (peek() == '+' || peek() == '-') next();
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("number with an empty exponent");
      while (std::isdigit(static_cast<unsigned char>(peek()))) next();
    }
    std::string literal(_text.substr(start, _at - start));
    if (literal.front() == '+') literal.erase(0, 1);
    if (integral) {
      try {
        // Negative integers go through stoll and stay signed; others through stoull, so values
        // from 2^63 up still read as integers.
        if (negative) return std::stoll(literal);
        return std::stoull(literal);
      } catch (const std::out_of_range&) {
        // Too large for an integer: kept as a real number, as JSON readers do.
      }
    }
    // Reached for fractions, exponents and out-of-range integers; "1e3" gives the real number
    // 1000.
    return std::strtod(literal.c_str(), nullptr);
  }

  std::string_view _text;
  // Held by reference, so the source string must outlive the Reader; parse_json5 uses the Reader
  // only within its own call.
  const std::string& _source;
  std::size_t _at = 0;
  int _line = 1;
};

}  // namespace

nlohmann::ordered_json parse_json5(std::string_view text, const std::string& source) {
  return Reader(text, source).document();
}

}  // namespace quilnet
