#include "platform/vcl/Definition.h"

#include <cctype>

#include "base/Hex.h"

namespace {

// Nesting deeper than any real window has: a guard against a runaway definition.
constexpr int kMaxDepth = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  DfmObject ParseRoot() {
    SkipBlanks();
    DfmObject root = ParseObject(0);
    SkipBlanks();
    if (!AtEnd()) Fail("text after the last 'end'");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw EReadError("Error reading window definition, line " + std::to_string(line_) + ": " +
                     what);
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end of the text fails every digit, letter and punctuation test, so callers can
  // look without asking AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  // Must not be called at the end of the text. Moving forward only through here keeps line_ in
  // step with pos_.
  void Advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  void SkipBlanks() {
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) Advance();
  }

  static bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
  }
  static bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  }

  // With `dotted`, Font.Height is one word. Without it the name stops at the dot, so an object
  // called A.B fails where ':' is expected.
  std::string Identifier(bool dotted = false) {
    SkipBlanks();
    if (!IsIdentStart(Peek())) Fail("a name was expected");
    std::string name;
    while (!AtEnd() && (IsIdentChar(Peek()) || (dotted && Peek() == '.'))) {
      name += Peek();
      Advance();
    }
    return name;
  }

  void Expect(char c) {
    SkipBlanks();
    if (Peek() != c) Fail(std::string("'") + c + "' was expected");
    Advance();
  }

  static bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  }

  DfmObject ParseObject(int depth) {
    // The root has depth 0, so 33 levels are accepted and the next one fails before it can recurse
    // further.
    if (depth > kMaxDepth) Fail("objects nested too deeply");
    DfmObject object;
    object.line = line_;
    if (!SameWord(Identifier(), "object")) Fail("'object' was expected");
    object.name = Identifier();
    Expect(':');
    object.className = Identifier();
    for (;;) {
      SkipBlanks();
      if (AtEnd()) Fail("'end' of " + object.name + " is missing");
      // Taken before the name is read, so a property whose string continues over several lines
      // still records the line it starts on.
      const int line = line_;
      std::string word = Identifier(true);
      if (SameWord(word, "end")) return object;
      if (SameWord(word, "object")) {
        // Steps back so that the nested call reads the word 'object' itself. A word holds no
        // newline, so line_ needs no correction.
        pos_ -= word.size();
        object.children.push_back(ParseObject(depth + 1));
        continue;
      }
      Expect('=');
      object.properties.push_back({std::move(word), ParseValue(), line});
    }
  }

  DfmValue ParseValue() {
    SkipBlanks();
    const char c = Peek();
    if (c == '\'' || c == '#') return StringValue();
    if (c == '[') return SetValue();
    if (c == '{') return BinaryValue();
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return IntegerValue();
    if (IsIdentStart(c)) {
      DfmValue v;
      v.kind = DfmValue::Kind::Identifier;
      v.text = Identifier(true);
      return v;
    }
    Fail("a value was expected");
  }

  DfmValue IntegerValue() {
    DfmValue v;
    bool negative = false;
    if (Peek() == '-' || Peek() == '+') {
      negative = Peek() == '-';
      Advance();
    }
    if (!std::isdigit(static_cast<unsigned char>(Peek()))) Fail("a number was expected");
    std::int64_t magnitude = 0;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) {
      magnitude = magnitude * 10 + (Peek() - '0');
      // Tested after each digit, so the 64-bit value cannot overflow however long the number is.
      // The limit is on the magnitude: -2147483647 to 2147483647 is accepted.
      if (magnitude > 0x7FFFFFFF) Fail("number out of range");
      Advance();
    }
    v.integer = negative ? -magnitude : magnitude;
    return v;
  }

  // 'quoted' parts and #code parts, joined directly or with + across lines.
  DfmValue StringValue() {
    DfmValue v;
    v.kind = DfmValue::Kind::String;
    for (;;) {
      if (Peek() == '\'') {
        Advance();
        for (;;) {
          if (AtEnd() || Peek() == '\n') Fail("unterminated string");
          if (Peek() == '\'') {
            Advance();
            // A quote followed by another is one literal quote, so 'it''s' yields it's. A quote
            // followed by anything else has closed this part.
            if (Peek() != '\'') break;
          }
          v.text += Peek();
          Advance();
        }
      } else if (Peek() == '#') {
        Advance();
        if (!std::isdigit(static_cast<unsigned char>(Peek())))
          Fail("a character code was expected");
        int code = 0;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) {
          code = code * 10 + (Peek() - '0');
          if (code > 255) Fail("character code above 255");
          Advance();
        }
        v.text += static_cast<char>(code);
      } else {
        // A '+' may stand after blanks or on a later line, so this looks ahead for it. When there
        // is none, position and line are restored together and the string ends right after its
        // last part.
        std::size_t save = pos_;
        int saveLine = line_;
        SkipBlanks();
        if (Peek() == '+') {
          Advance();
          SkipBlanks();
          if (Peek() == '\'' || Peek() == '#') continue;
          Fail("a string was expected after '+'");
        }
        pos_ = save;
        line_ = saveLine;
        return v;
      }
    }
  }

  DfmValue SetValue() {
    DfmValue v;
    v.kind = DfmValue::Kind::Set;
    Expect('[');
    SkipBlanks();
    // An empty set is accepted only here. In the loop a name must follow each comma, so [a,]
    // fails.
    if (Peek() == ']') {
      Advance();
      return v;
    }
    for (;;) {
      v.set.push_back(Identifier());
      SkipBlanks();
      if (Peek() == ']') {
        Advance();
        return v;
      }
      Expect(',');
    }
  }

  DfmValue BinaryValue() {
    DfmValue v;
    v.kind = DfmValue::Kind::Binary;
    Expect('{');
    int high = -1;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) Fail("'}' was expected");
      if (Peek() == '}') {
        Advance();
        break;
      }
      const int d = base::HexDigitValue(Peek());
      if (d < 0) Fail("a hex digit was expected");
      Advance();
      if (high < 0) {
        high = d;
      } else {
        v.bytes.push_back(static_cast<std::uint8_t>(high * 16 + d));
        high = -1;
      }
    }
    if (high >= 0) Fail("odd number of hex digits");
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

// The tree owns copies of its strings, so `text` need only live for this call. Empty text throws
// as well, because a root object is required.
DfmObject ParseDefinition(std::string_view text) { return Parser(text).ParseRoot(); }
