// A scanner for the envelopes that clients actually send, in one pass and
// without a general XML parser: ASCII names with at most one prefix,
// attributes with plain values, namespace declarations, text with the
// predefined entities, character references and UTF-8, white space and
// self-closing elements. It fills the record by the same rules as the
// general reader (decode.cpp) and gives the same failures where it fails on
// its own (a root that is not the envelope, a bad maxRows number).
//
// Whatever else it meets (comments, CDATA, processing instructions, a
// DOCTYPE, non-ASCII names, references in attribute values, odd namespace
// declarations, invalid UTF-8, any syntax error, the end of input before the
// root's end tag, very deep nesting) makes it give up, and the body goes to
// the general reader, which is the one that words syntax errors.
//
// The only allocations are those of the decoded strings: names, namespace
// URIs and attribute values are views into the body.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "soap/decode_internal.hpp"
#include "soap/messages.hpp"

namespace quorvel::soap::detail {
namespace {

// What a byte of character data asks of the text scanner.
enum TextClass : uint8_t {
  kPlain,    // copied as it is
  kLt,       // ends the text
  kAmp,      // starts a reference
  kCr,       // a line end to normalise
  kBracket,  // "]]>" may not stand in text
  kHigh,     // starts a multi-byte UTF-8 sequence
  kOdd,      // not a character of XML text here (control characters, DEL)
};

constexpr std::array<uint8_t, 256> kTextClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kOdd;
  t['\t'] = kPlain;
  t['\n'] = kPlain;
  t['\r'] = kCr;
  t['<'] = kLt;
  t['&'] = kAmp;
  t[']'] = kBracket;
  t[0x7F] = kOdd;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

// Bytes of names: [A-Za-z_] may start one, [A-Za-z0-9._-] continue it.
enum NameClass : uint8_t { kNotName = 0, kNameStart = 1, kNameMore = 2 };

constexpr std::array<uint8_t, 256> kNameClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart | kNameMore;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart | kNameMore;
  t['_'] = kNameStart | kNameMore;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameMore;
  t['.'] = kNameMore;
  t['-'] = kNameMore;
  return t;
}();

// Bytes of attribute values: the quotes, what may stand in a value as it
// is, and what the scanner leaves to the general reader (references, "<",
// control characters, DEL and non-ASCII bytes).
enum ValueClass : uint8_t { kValueOther = 0, kValuePlain, kValueQuot, kValueApos };

constexpr std::array<uint8_t, 256> kValueClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = kValuePlain;
  t['<'] = kValueOther;
  t['&'] = kValueOther;
  t['"'] = kValueQuot;
  t['\''] = kValueApos;
  return t;
}();

uint8_t ClassOf(const std::array<uint8_t, 256>& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A character that a reference may stand for: XML's Char production.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

void AppendUtf8(std::string& out, uint32_t cp) {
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

// The length of the well-formed UTF-8 sequence of an XML character at the
// start of `s`, or 0: overlong forms, surrogates, code points above
// U+10FFFF, U+FFFE and U+FFFF, and cut-off sequences are refused.
size_t Utf8CharLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b = byte(0);
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    bool ok = b == 0xE0   ? cont(1, 0xA0) && cont(2)
              : b == 0xED ? cont(1, 0x80, 0x9F) && cont(2)
                          : cont(1) && cont(2);
    if (ok && b == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) ok = false;  // U+FFFE, U+FFFF
    return ok ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    bool ok = b == 0xF0   ? cont(1, 0x90) && cont(2) && cont(3)
              : b == 0xF4 ? cont(1, 0x80, 0x8F) && cont(2) && cont(3)
                          : cont(1) && cont(2) && cont(3);
    return ok ? 4 : 0;
  }
  return 0;
}

class FastDecoder {
 public:
  FastDecoder(std::string_view xml, SOAPEnvelopeRequest& envelope)
      : p_(xml.data()), end_(xml.data() + xml.size()), envelope_(envelope) {}
  FastDecoder(const FastDecoder&) = delete;
  FastDecoder& operator=(const FastDecoder&) = delete;

  // The outcome, or nothing when the body is not one this scanner reads.
  std::optional<Status> Run() {
    while (true) {
      if (p_ == end_) return std::nullopt;  // cut off before the root's end
      if (*p_ != '<') {
        if (!Text()) return std::nullopt;
        continue;
      }
      if (end_ - p_ > 1 && p_[1] == '/') {
        if (!EndTag()) return std::nullopt;
      } else if (!StartTag()) {
        return std::nullopt;
      }
      if (failure_) return std::move(*failure_);
      if (rootClosed_) return Status::Ok();
    }
  }

 private:
  // Limits beyond which the general reader takes over; real envelopes stay
  // far below them.
  static constexpr size_t kMaxOpen = 32;
  static constexpr size_t kMaxBindings = 16;
  static constexpr size_t kMaxAttributes = 16;

  struct Binding {
    std::string_view prefix;  // empty for the default namespace
    std::string_view uri;     // empty: no namespace (xmlns="")
    int depth;
  };
  struct Attribute {
    std::string_view name;
    std::string_view value;
  };
  struct Name {
    bool bound;  // false: a prefix that nothing binds
    std::string_view uri;
    std::string_view local;
  };

  // A name of one or two NCNames joined by a colon, from p_ on; the input
  // must go on after it.
  bool ScanName(std::string_view& name) {
    const char* p = p_;
    const char* const end = end_;
    for (int part = 0; part < 2; ++part) {
      if (p == end || !(ClassOf(kNameClasses, *p) & kNameStart)) return false;
      ++p;
      while (p != end && (ClassOf(kNameClasses, *p) & kNameMore)) ++p;
      if (p == end) return false;
      if (*p != ':') break;
      if (part == 0) ++p;  // a second colon is left to end the tag, wrongly
    }
    name = std::string_view(p_, static_cast<size_t>(p - p_));
    p_ = p;
    return true;
  }

  bool SkipSpace() {
    const char* start = p_;
    while (p_ != end_ && IsSpace(*p_)) ++p_;
    return p_ != start;
  }

  // name S? = S? "value" or 'value', the value without references, markup,
  // control characters or non-ASCII bytes.
  bool ScanAttribute(Attribute& attribute) {
    if (!ScanName(attribute.name)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    SkipSpace();
    if (p_ == end_) return false;
    uint8_t quote = ClassOf(kValueClasses, *p_);
    if (quote != kValueQuot && quote != kValueApos) return false;
    const char* start = ++p_;
    const char* p = start;
    while (true) {
      while (p != end_ && ClassOf(kValueClasses, *p) == kValuePlain) ++p;
      if (p == end_) return false;
      uint8_t cls = ClassOf(kValueClasses, *p);
      if (cls == quote) break;
      if (cls == kValueOther) return false;
      ++p;  // the other quote
    }
    attribute.value = std::string_view(start, static_cast<size_t>(p - start));
    p_ = p + 1;
    return true;
  }

  // A start tag from its "<", and what the element means.
  bool StartTag() {
    ++p_;
    std::string_view qname;
    if (!ScanName(qname)) return false;
    size_t count = 0;
    bool selfClosing = false;
    while (true) {
      bool spaced = SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        break;
      }
      if (*p_ == '/') {
        if (end_ - p_ < 2 || p_[1] != '>') return false;
        p_ += 2;
        selfClosing = true;
        break;
      }
      if (!spaced || count == kMaxAttributes) return false;
      Attribute& attribute = attributes_[count];
      if (!ScanAttribute(attribute)) return false;
      for (size_t i = 0; i < count; ++i) {
        if (attributes_[i].name == attribute.name) return false;  // duplicate
      }
      ++count;
    }
    if (open_ == kMaxOpen) return false;
    openNames_[open_++] = qname;
    if (!Start(qname, count)) return false;
    return !selfClosing || failure_ || End();
  }

  // "</" name S? ">", closing the innermost open element. The name must be
  // the open element's to the letter and end there, so it is compared
  // rather than scanned.
  bool EndTag() {
    if (open_ == 0) return false;
    std::string_view open = openNames_[open_ - 1];
    const char* p = p_ + 2;
    if (static_cast<size_t>(end_ - p) <= open.size() ||
        std::string_view(p, open.size()) != open) {
      return false;
    }
    p_ = p + open.size();
    if (!IsSpace(*p_) && *p_ != '>') return false;
    SkipSpace();
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    return End();
  }

  // Accepts only the plain namespace declarations among the element's
  // attributes, binding them when `bind`. Anything that the general reader
  // refuses, or treats specially (the xml prefix), is left to it.
  bool Declare(size_t count, bool bind, int depth) {
    for (size_t i = 0; i < count; ++i) {
      std::string_view name = attributes_[i].name;
      if (name[0] != 'x') continue;  // the common case: no declaration
      std::string_view value = attributes_[i].value;
      std::string_view prefix;
      if (name == "xmlns") {
        prefix = "";
      } else if (name.starts_with("xmlns:")) {
        prefix = name.substr(6);
        if (value.empty() || prefix == "xml" || prefix == "xmlns") return false;
      } else {
        continue;
      }
      if (value == kXmlNamespace || value == kXmlnsNamespace) return false;
      if (bind) {
        if (bindingCount_ == kMaxBindings) return false;
        bindings_[bindingCount_++] = {prefix, value, depth};
      }
    }
    return true;
  }

  Name Resolve(std::string_view qname) const {
    size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (prefix == "xml") return {true, kXmlNamespace, local};
    for (size_t i = bindingCount_; i > 0; --i) {
      if (bindings_[i - 1].prefix == prefix) return {true, bindings_[i - 1].uri, local};
    }
    return {prefix.empty(), "", local};  // no default namespace: no namespace at all
  }

  void PopBindings(int depth) {
    while (bindingCount_ > 0 && bindings_[bindingCount_ - 1].depth == depth) --bindingCount_;
  }

  bool Skip(int depth) {
    PopBindings(depth);
    skipDepth_ = 1;
    return true;
  }

  // The element just opened: the same steps as the general reader's.
  bool Start(std::string_view qname, size_t count) {
    if (skipDepth_ > 0 || depth_ == 4) {
      if (!Declare(count, false, 0)) return false;
      ++skipDepth_;
      return true;
    }
    int depth = depth_ + 1;
    if (!Declare(count, true, depth)) return false;
    Name name = Resolve(qname);
    switch (depth_) {
      case 0:
        if (name.local != "Envelope") {
          failure_ = WrongRootName(name.local);
          return true;
        }
        if (!name.bound || name.uri != SoapEnvelopeNamespace) {
          failure_ = WrongRootNamespace(name.uri);
          return true;
        }
        break;
      case 1:
        if (!(name.bound && name.local == "Body" && name.uri == SoapEnvelopeNamespace)) {
          return Skip(depth);
        }
        break;
      case 2: {
        std::optional<Operation> operation;
        if (name.bound && name.uri == ServiceNamespace) operation = OperationNamed(name.local);
        if (!operation) return Skip(depth);
        operation_ = *operation;
        AddOperation(envelope_.Body, operation_);
        break;
      }
      case 3: {
        std::optional<Field> field = FieldOf(operation_, name.local);
        if (!field) return Skip(depth);
        field_ = *field;
        // A text field is filled in place; maxRows is gathered to be parsed.
        target_ = TextField(envelope_.Body, operation_, field_);
        if (target_ == nullptr) target_ = &number_;
        target_->clear();
        break;
      }
    }
    depth_ = depth;
    return true;
  }

  // The innermost open element ends.
  bool End() {
    --open_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    if (depth_ == 4 && field_ == Field::kMaxRows) {
      Status status = ParseMaxRows(number_, envelope_.Body.QueryRows->MaxRows);
      if (!status.ok()) {
        failure_ = std::move(status);
        return true;
      }
    }
    PopBindings(depth_);
    if (--depth_ == 0) rootClosed_ = true;
    return true;
  }

  // Character data up to the next "<": checked everywhere, kept only
  // directly inside a field.
  bool Text() {
    std::string* out = skipDepth_ == 0 && depth_ == 4 ? target_ : nullptr;
    const char* p = p_;
    const char* const end = end_;
    const char* run = p;  // start of the bytes not yet copied
    auto flush = [&] {
      if (out != nullptr && p > run) out->append(run, static_cast<size_t>(p - run));
    };
    while (true) {
      while (p != end && ClassOf(kTextClasses, *p) == kPlain) ++p;
      if (p == end) return false;  // cut off inside text
      switch (ClassOf(kTextClasses, *p)) {
        case kLt:
          flush();
          p_ = p;
          return true;
        case kAmp: {
          flush();
          uint32_t cp = 0;
          p_ = p;
          if (!Reference(cp)) return false;
          p = run = p_;
          if (out != nullptr) AppendUtf8(*out, cp);
          break;
        }
        case kCr:
          flush();
          if (out != nullptr) *out += '\n';
          ++p;
          if (p != end && *p == '\n') ++p;
          run = p;
          break;
        case kBracket:
          if (end - p >= 3 && p[1] == ']' && p[2] == '>') return false;
          ++p;
          break;
        case kHigh: {
          size_t length = Utf8CharLength(std::string_view(p, static_cast<size_t>(end - p)));
          if (length == 0) return false;
          p += length;
          break;
        }
        default:
          return false;
      }
    }
  }

  // A reference from its "&" (at p_) to its ";": one of the five predefined
  // entities or a character reference to an XML character.
  bool Reference(uint32_t& cp) {
    std::string_view rest(p_ + 1, static_cast<size_t>(end_ - p_ - 1));
    static constexpr struct {
      std::string_view name;
      char value;
    } kEntities[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
    for (const auto& entity : kEntities) {
      if (rest.starts_with(entity.name)) {
        cp = static_cast<unsigned char>(entity.value);
        p_ += 1 + entity.name.size();
        return true;
      }
    }
    if (!rest.starts_with('#')) return false;
    bool hex = rest.size() > 1 && rest[1] == 'x';
    size_t i = hex ? 2 : 1;
    size_t digitsStart = i;
    cp = 0;
    for (; i < rest.size() && rest[i] != ';'; ++i) {
      char d = rest[i];
      uint32_t v;
      if (d >= '0' && d <= '9') {
        v = static_cast<uint32_t>(d - '0');
      } else if (hex && d >= 'a' && d <= 'f') {
        v = static_cast<uint32_t>(d - 'a' + 10);
      } else if (hex && d >= 'A' && d <= 'F') {
        v = static_cast<uint32_t>(d - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * (hex ? 16 : 10) + v;
      if (cp > 0x10FFFF) return false;
    }
    if (i == digitsStart || i == rest.size() || !IsXmlChar(cp)) return false;
    p_ += 1 + i + 1;
    return true;
  }

  const char* p_;  // the next byte to read
  const char* const end_;
  SOAPEnvelopeRequest& envelope_;
  std::array<Attribute, kMaxAttributes> attributes_;
  std::array<std::string_view, kMaxOpen> openNames_;  // raw names, to match end tags
  size_t open_ = 0;
  std::array<Binding, kMaxBindings> bindings_;
  size_t bindingCount_ = 0;
  int depth_ = 0;         // 1 envelope, 2 body, 3 operation, 4 field
  size_t skipDepth_ = 0;  // open elements of a subtree being passed over
  Operation operation_ = Operation::kLogin;
  Field field_ = Field::kSql;
  std::string* target_ = nullptr;  // where the current field's text goes
  std::string number_;             // the text of a maxRows field
  bool rootClosed_ = false;
  std::optional<Status> failure_;
};

}  // namespace

std::optional<Status> DecodeRootFast(std::string_view root, SOAPEnvelopeRequest& envelope) {
  FastDecoder decoder(root, envelope);
  return decoder.Run();
}

}  // namespace quorvel::soap::detail
