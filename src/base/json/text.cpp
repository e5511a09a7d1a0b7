#include "base/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json/detail/doc.hpp"
#include "base/json/dump_to.hpp"

namespace base::json {
namespace detail {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; returns false for an invalid one (then `cp` is U+FFFD and
// `len` 1).
bool decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = 0xFFFD;
  len = 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  std::size_t n;
  std::uint32_t v;
  std::uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  cp = v;
  len = n;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t len;
    if (!decode_utf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

// Whether any byte of the word is a quotation mark, a backslash, a control character or not
// ASCII: the bytes a string's fast scan stops at.
inline bool word_needs_look(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs)) != 0;
}

// A recursive-descent reader that fails exactly where, and with the text with which, the
// program's JSON reader fails.
class Parser {
 public:
  Parser(std::string_view text, DocArena& arena) : s_(text), arena_(arena) {}

  DocNode document() {
    DocNode root = value();
    if (whitespace() >= 0) peek_error(kTrailingCharacters);
    return root;
  }

 private:
  [[noreturn]] void fail_at(std::string_view code, std::size_t offset) const {
    throw ReadError{std::string(code) + position_suffix(s_, offset)};
  }
  // A failure caused by a byte already consumed.
  [[noreturn]] void error(std::string_view code) const { fail_at(code, i_); }
  // A failure caused by the byte about to be read.
  [[noreturn]] void peek_error(std::string_view code) const { fail_at(code, std::min(s_.size(), i_ + 1)); }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  int whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) error(kEofValue);
      if (s_[i_++] != expected) error(kExpectedIdent);
    }
  }

  DocNode value() {
    int c = whitespace();
    if (c < 0) peek_error(kEofValue);
    DocNode node;
    node.begin = i_;
    switch (c) {
      case 'n':
        ++i_;
        ident("ull");
        break;
      case 't':
        ++i_;
        ident("rue");
        node.kind = Kind::boolean;
        node.boolean = true;
        break;
      case 'f':
        ++i_;
        ident("alse");
        node.kind = Kind::boolean;
        break;
      case '-':
        ++i_;
        number(node, false);
        break;
      case '"':
        ++i_;
        node.kind = Kind::string;
        node.str = string();
        break;
      case '[':
        enter();
        ++i_;
        node.kind = Kind::array;
        array(node);
        ++depth_left_;
        break;
      case '{':
        enter();
        ++i_;
        node.kind = Kind::object;
        object(node);
        ++depth_left_;
        break;
      default:
        if (c >= '0' && c <= '9') {
          number(node, true);
          break;
        }
        peek_error(kExpectedValue);
    }
    node.end = i_;
    return node;
  }

  void enter() {
    if (--depth_left_ == 0) peek_error(kRecursionLimit);
  }

  // The children gathered above `mark` of a scratch stack, moved into one block of the arena.
  template <class T>
  const T* settle(std::vector<T>& scratch, std::size_t mark, std::uint32_t& count) {
    const std::size_t n = scratch.size() - mark;
    count = static_cast<std::uint32_t>(n);
    if (n == 0) return nullptr;
    auto* block = static_cast<T*>(arena_.allocate(n * sizeof(T)));
    std::uninitialized_copy(scratch.begin() + static_cast<std::ptrdiff_t>(mark), scratch.end(), block);
    scratch.resize(mark);
    return block;
  }

  void array(DocNode& node) {
    const std::size_t mark = items_.size();
    bool first = true;
    for (;;) {
      int c = whitespace();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++i_;
        c = whitespace();
      } else if (c < 0) {
        peek_error(kEofList);
      } else if (first) {
        first = false;
      } else {
        peek_error(kExpectedListCommaOrEnd);
      }
      if (c == ']') peek_error(kTrailingComma);
      if (c < 0) peek_error(kEofValue);
      DocNode item = value();
      items_.push_back(item);
    }
    ++i_;  // ']'
    node.children = settle(items_, mark, node.count);
  }

  void object(DocNode& node) {
    const std::size_t mark = members_.size();
    bool first = true;
    for (;;) {
      int c = whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++i_;
        c = whitespace();
      } else if (c < 0) {
        peek_error(kEofObject);
      } else if (first) {
        first = false;
      } else {
        peek_error(kExpectedObjectCommaOrEnd);
      }
      if (c == '}') peek_error(kTrailingComma);
      if (c < 0) peek_error(kEofValue);
      if (c != '"') peek_error(kKeyMustBeString);
      ++i_;
      DocMember member;
      member.key = string();
      member.key_end = i_;
      c = whitespace();
      if (c < 0) peek_error(kEofObject);
      if (c != ':') peek_error(kExpectedColon);
      member.colon = i_;
      ++i_;
      member.value = value();
      members_.push_back(member);
    }
    ++i_;  // '}'
    node.children = settle(members_, mark, node.count);
  }

  // After the opening quote: the string's text, a view of the source when it has no escapes.
  std::string_view string() {
    const std::size_t start = i_;
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    bool ascii = true;
    for (;;) {
      while (i_ + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, data + i_, 8);
        if (word_needs_look(w)) break;
        i_ += 8;
      }
      if (i_ >= size) error(kEofString);
      const auto c = static_cast<unsigned char>(data[i_]);
      if (c == '"') {
        std::string_view out = s_.substr(start, i_ - start);
        ++i_;
        if (!ascii && !valid_utf8(out)) error(kInvalidUnicode);
        return out;
      }
      if (c == '\\') return escaped_string(start, ascii);
      if (c < 0x20) {
        ++i_;
        error(kControlCharacter);
      }
      if (c >= 0x80) ascii = false;
      ++i_;
    }
  }

  // The rest of a string from its first escape (at i_), decoded into the arena.
  std::string_view escaped_string(std::size_t start, bool ascii) {
    std::string& out = decoded_;
    out.assign(s_.substr(start, i_ - start));
    start = i_;
    for (;;) {
      if (i_ >= s_.size()) error(kEofString);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!ascii && !valid_utf8(out)) error(kInvalidUnicode);
        auto* copy = static_cast<char*>(arena_.allocate(out.size() == 0 ? 1 : out.size()));
        std::memcpy(copy, out.data(), out.size());
        return std::string_view(copy, out.size());
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        escape(out);
        start = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        error(kControlCharacter);
      }
      if (c >= 0x80) ascii = false;
      ++i_;
    }
  }

  void escape(std::string& out) {
    if (i_ >= s_.size()) error(kEofString);
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': unicode_escape(out); break;
      default: error(kInvalidEscape);
    }
  }

  std::uint32_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      error(kEofString);
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else ok = false;
    }
    i_ += 4;
    if (!ok) error(kInvalidEscape);
    return v;
  }

  void unicode_escape(std::string& out) {
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) error(kEofString);
      bool match = s_[i_] == expected;
      ++i_;
      if (!match) error(kEndOfHexEscape);
    }
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // After an optional minus sign.
  void number(DocNode& node, bool positive) {
    std::size_t digits_begin = i_;
    if (i_ >= s_.size()) error(kEofValue);
    char first = s_[i_++];
    if (first == '0') {
      if (digit()) peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (digit()) ++i_;
    } else {
      error(kInvalidNumber);
    }
    bool is_float = false;
    bool exponent_overflow = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!digit()) {
        if (i_ < s_.size()) peek_error(kInvalidNumber);
        peek_error(kEofValue);
      }
      while (digit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (peek() == '+') {
        ++i_;
      } else if (peek() == '-') {
        ++i_;
        positive_exp = false;
      }
      if (i_ >= s_.size()) error(kEofValue);
      if (!digit()) {
        ++i_;
        error(kInvalidNumber);
      }
      std::int64_t exp = 0;
      while (digit()) {
        exp = exp * 10 + (s_[i_] - '0');
        ++i_;
        if (exp > 2147483647) {
          std::string_view mantissa = s_.substr(digits_begin, i_ - digits_begin);
          bool zero = mantissa.substr(0, mantissa.find_first_of("eE")).find_first_not_of("0.") == std::string_view::npos;
          if (!zero && positive_exp) error(kNumberOutOfRange);
          while (digit()) ++i_;
          exponent_overflow = true;
          break;
        }
      }
    }
    std::string_view text = s_.substr(digits_begin, i_ - digits_begin);
    if (!is_float) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc{} && p == text.data() + text.size()) {
        if (positive || v == 0) {  // minus zero reads as 0
          node.kind = Kind::unsigned_integer;
          node.u = v;
          return;
        }
        if (v <= (std::uint64_t{1} << 63)) {
          node.kind = Kind::signed_integer;
          node.i = v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
          return;
        }
      }
    }
    node.kind = Kind::floating;
    if (exponent_overflow) {
      node.f = positive ? 0.0 : -0.0;
      return;
    }
    double f = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec == std::errc::result_out_of_range) {
      // Too large is refused; too small reads as zero.
      std::size_t e = text.find_first_of("eE");
      std::string_view mantissa = text.substr(0, e);
      long exp10 = 0;
      if (e != std::string_view::npos) {
        std::string_view ex = text.substr(e + 1);
        bool neg = !ex.empty() && ex[0] == '-';
        if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
        long v = 0;
        std::from_chars(ex.data(), ex.data() + ex.size(), v);
        exp10 = neg ? -v : v;
      }
      std::size_t dot = mantissa.find('.');
      std::string_view ipart = mantissa.substr(0, dot);
      long magnitude;
      if (ipart.find_first_not_of('0') != std::string_view::npos) {
        magnitude = static_cast<long>(ipart.size() - ipart.find_first_not_of('0'));
      } else {
        std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
        std::size_t nz = frac.find_first_not_of('0');
        magnitude = nz == std::string_view::npos ? -100000 : -static_cast<long>(nz);
      }
      if (magnitude + exp10 > 0) error(kNumberOutOfRange);
      f = 0.0;
    } else if (ec != std::errc{} || std::isinf(f)) {
      error(kNumberOutOfRange);
    }
    node.f = positive ? f : -f;
  }

  std::string_view s_;
  DocArena& arena_;
  std::size_t i_ = 0;
  int depth_left_ = static_cast<int>(kMaxNesting) + 1;
  // Scratch stacks of the containers being read (children are moved to the arena at their end)
  // and of the string being decoded.
  std::vector<DocNode> items_;
  std::vector<DocMember> members_;
  std::string decoded_;
};

Value to_value_impl(const DocNode& node) {
  switch (node.kind) {
    case Kind::null: return Value(nullptr);
    case Kind::boolean: return Value(node.boolean);
    case Kind::unsigned_integer: return Value(node.u);
    case Kind::signed_integer: return Value(node.i);
    case Kind::floating: return Value(node.f);
    case Kind::string: return Value(std::string(node.str));
    case Kind::array: {
      Value out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      items.reserve(node.count);
      for (std::uint32_t k = 0; k < node.count; ++k) items.push_back(to_value_impl(node.items()[k]));
      return out;
    }
    case Kind::object: {
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (std::uint32_t k = 0; k < node.count; ++k) {
        const DocMember& m = node.members()[k];
        members.insert_or_assign(std::string(m.key), to_value_impl(m.value));
      }
      return out;
    }
  }
  return Value(nullptr);
}

}  // namespace

void DocArena::grow(std::size_t bytes) {
  const std::size_t size = std::max(bytes, next_size_);
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  cursor_ = blocks_.back().get();
  left_ = size;
  next_size_ = std::min<std::size_t>(size * 2, std::size_t{16} << 20);
}

DocNode parse_document(std::string_view text, DocArena& arena) { return Parser(text, arena).document(); }

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - start_of_line);
}

Value to_value(const DocNode& node) { return to_value_impl(node); }

}  // namespace detail

Result<Value> parse(std::string_view text) {
  try {
    detail::DocArena arena(text.size());
    return detail::to_value(detail::parse_document(text, arena));
  } catch (ReadError& e) {
    return std::unexpected(std::move(e.message));
  }
}

// ---- outside input ----

std::optional<std::string> first_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth > limit) return fmt::format("line {} column {}", line, i + 1 - line_start);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

namespace {

template <class J>
Result<J> parse_outside_as(std::string_view text, std::size_t limit) {
  if (auto where = first_too_deep(text, limit)) return std::unexpected(fmt::format("{} at {}", kTooDeep, *where));
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Result<Value> parse_outside(std::string_view text, std::size_t limit) { return parse_outside_as<Value>(text, limit); }

Result<Ordered> parse_outside_ordered(std::string_view text, std::size_t limit) {
  return parse_outside_as<Ordered>(text, limit);
}

Value parse_outside_or_discarded(std::string_view text, std::size_t limit) {
  if (first_too_deep(text, limit)) return Value(Value::value_t::discarded);
  return Value::parse(text, nullptr, false);
}

// ---- writing ----

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // the decimal point stands after kk digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp;
    std::size_t len;
    detail::decode_utf8(text, i, cp, len);
    i += len;
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
      continue;
    }
    auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    bool printable = category != U_CONTROL_CHAR && category != U_FORMAT_CHAR && category != U_SURROGATE &&
                     category != U_PRIVATE_USE_CHAR && category != U_UNASSIGNED && category != U_LINE_SEPARATOR &&
                     category != U_PARAGRAPH_SEPARATOR && category != U_SPACE_SEPARATOR;
    if (!printable || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      detail::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

namespace {

// The escape of a byte that JSON text cannot carry as is; empty for every other byte.
std::string_view escape_of(unsigned char c) {
  static constexpr std::string_view kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  if (c < 0x20) return kControl[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {};
}

// Writes `s` quoted. Bytes that need no escape are copied in runs; the first invalid UTF-8
// sequence sends the whole text through the repairing path, where each bad sequence becomes
// U+FFFD (invalid UTF-8 is never sent on).
void write_string(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp;
      std::size_t len;
      if (!detail::decode_utf8(s, i, cp, len)) {
        out.resize(mark);
        std::string fixed;
        fixed.reserve(s.size() + 8);
        std::size_t k = 0;
        while (k < s.size()) {
          detail::decode_utf8(s, k, cp, len);
          detail::append_utf8(fixed, cp);
          k += len;
        }
        write_string(out, fixed);
        return;
      }
      i += len;
      continue;
    }
    const std::string_view escape = escape_of(c);
    if (escape.empty()) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += escape;
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

template <class J>
void write(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_unsigned: write_integer(out, v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: write_integer(out, v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      out += std::isfinite(f) ? format_float(f) : "null";
      break;
    }
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const typename J::string_t&>()); break;
    case nlohmann::json::value_t::binary: {
      out += '[';
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string dump(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

void dump_to(std::string& out, const Value& value) { write(out, value); }

std::string dump(const Ordered& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace base::json
