// Reading a request envelope into a SOAPEnvelopeRequest.
//
// Most bodies are read by the scanner of fast_decode.cpp; whatever it does
// not handle is read here, from scratch, by the general reader.
//
// expat does the XML 1.0 work (well-formedness, UTF-8, references, CDATA,
// line ends); everything that is ours is done around it:
//  - the prolog is scanned here, not by expat: stray text before the root is
//    passed over, the XML declaration is checked for version and encoding,
//    and a document type declaration is refused outright, so no entity can
//    ever be declared, expanded or fetched;
//  - namespaces are resolved by our own scopes (expat runs with namespace
//    processing off), so an unbound prefix is simply "no schema namespace"
//    instead of a fatal error; a prefix is found by a map lookup, however
//    many declarations are in scope, so a body full of them costs no more
//    than its length;
//  - parsing stops at the root's end tag and never looks at what follows.
// The handlers keep a fixed-depth frame (envelope, body, operation, field)
// and a counter for skipped subtrees: no recursion, so nesting depth cannot
// exhaust the stack.
#include "soap/decode_internal.hpp"
#include "soap/messages.hpp"

#include <expat.h>
#include <malloc.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::soap {
namespace detail {
namespace {

// expat takes an int length; larger bodies are fed in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

// The value quoted in a failure text must keep the text on one line and of
// sane length, whatever the client sent.
std::string Quote(std::string_view value) {
  constexpr size_t kMaxShown = 64;
  std::string out = "\"";
  size_t shown = value.size();
  if (shown > kMaxShown) {
    shown = kMaxShown;
    // Do not cut a UTF-8 sequence in half.
    while (shown > 0 && (static_cast<unsigned char>(value[shown]) & 0xC0) == 0x80) --shown;
  }
  for (size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < value.size()) out += "...";
  out += '"';
  return out;
}

// Client text quoted in a failure, which is logged: at most this much of
// it, cut where a UTF-8 sequence begins and marked with its full length.
constexpr size_t kMaxClientText = 256;

std::string Clip(std::string_view text) {
  if (text.size() <= kMaxClientText) return std::string(text);
  size_t shown = kMaxClientText;
  while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  return std::string(text.substr(0, shown)) + "...(" + std::to_string(text.size()) + " bytes)";
}

// A namespace URI as it stands, or escaped where it would break the line.
std::string OneLine(std::string_view text) {
  bool plain = std::none_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (plain) return std::string(text);
  std::string quoted = Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Line breaks as XML counts them: CR LF, a lone CR and a lone LF are one each.
size_t CountLineBreaks(std::string_view text) {
  size_t breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++breaks;
    } else if (text[i] == '\r') {
      ++breaks;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return breaks;
}

Status SyntaxError(size_t line, std::string_view description) {
  return Status::Error("XML syntax error on line " + std::to_string(line) + ": " +
                       std::string(description));
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The inside of "<?xml ... ?>": pseudo-attributes name="value" or name='value'.
// Only version and encoding matter; both are optional here.
Status CheckXmlDeclaration(std::string_view decl, size_t line) {
  size_t i = 0;
  while (true) {
    while (i < decl.size() && IsXmlSpace(decl[i])) ++i;
    if (i == decl.size()) return Status::Ok();
    size_t nameStart = i;
    while (i < decl.size() && !IsXmlSpace(decl[i]) && decl[i] != '=') ++i;
    std::string_view name = decl.substr(nameStart, i - nameStart);
    while (i < decl.size() && IsXmlSpace(decl[i])) ++i;
    if (name.empty() || i == decl.size() || decl[i] != '=') {
      return SyntaxError(line, "malformed XML declaration");
    }
    ++i;
    while (i < decl.size() && IsXmlSpace(decl[i])) ++i;
    if (i == decl.size() || (decl[i] != '"' && decl[i] != '\'')) {
      return SyntaxError(line, "malformed XML declaration");
    }
    char quote = decl[i++];
    size_t close = decl.find(quote, i);
    if (close == std::string_view::npos) return SyntaxError(line, "malformed XML declaration");
    std::string_view value = decl.substr(i, close - i);
    i = close + 1;
    if (name == "version" && value != "1.0") {
      return Status::Error("unsupported XML version " + Quote(value) + ": only 1.0 is accepted");
    }
    if (name == "encoding" && !EqualsIgnoringAsciiCase(value, "UTF-8")) {
      return Status::Error("unsupported encoding " + Quote(value) + ": only UTF-8 is accepted");
    }
  }
}

// A byte that may begin an element name right after "<". Non-ASCII bytes are
// let through; expat judges whether they form a valid name.
bool MayStartName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Finds the root's start tag. Everything before it is passed over (a BOM,
// the declaration, comments, processing instructions, stray text), except
// that the declaration is checked and a document type declaration refused.
// Sets `rootOffset` on success; a body without a root gives "EOF".
Status ScanProlog(std::string_view body, size_t& rootOffset) {
  auto lineAt = [&](size_t offset) { return CountLineBreaks(body.substr(0, offset)) + 1; };
  auto eof = [] { return Status::Error("EOF"); };
  size_t pos = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // The declaration that nearly every client sends passes as it is.
  for (std::string_view usual : {"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}) {
    if (body.substr(pos).starts_with(usual)) {
      pos += usual.size();
      break;
    }
  }
  while (true) {
    size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 == body.size()) return eof();
    std::string_view rest = body.substr(lt);
    if (rest.starts_with("<?")) {
      size_t end = body.find("?>", lt + 2);
      if (end == std::string_view::npos) return eof();
      std::string_view pi = body.substr(lt + 2, end - (lt + 2));
      if (pi.starts_with("xml") && (pi.size() == 3 || IsXmlSpace(pi[3]))) {
        Status status = CheckXmlDeclaration(pi.substr(3), lineAt(lt));
        if (!status.ok()) return status;
      }
      pos = end + 2;
    } else if (rest.starts_with("<!--")) {
      size_t end = body.find("-->", lt + 4);
      if (end == std::string_view::npos) return eof();
      pos = end + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      return SyntaxError(lineAt(lt), "document type declarations are not allowed");
    } else if (rest.starts_with("<![CDATA[")) {
      size_t end = body.find("]]>", lt + 9);
      if (end == std::string_view::npos) return eof();
      pos = end + 3;
    } else if (rest.starts_with("<!")) {
      size_t end = body.find('>', lt + 2);
      if (end == std::string_view::npos) return eof();
      pos = end + 1;
    } else if (MayStartName(static_cast<unsigned char>(rest[1]))) {
      rootOffset = lt;
      return Status::Ok();
    } else {
      pos = lt + 1;  // a stray "<" in text before the root
    }
  }
}

}  // namespace

struct OperationName {
  std::string_view element;
  Operation operation;
};
constexpr OperationName kOperations[] = {
    {"Login", Operation::kLogin},
    {"Logout", Operation::kLogout},
    {"Execute", Operation::kExecute},
    {"Query", Operation::kQuery},
    {"EndQuery", Operation::kEndQuery},
    {"Fetch", Operation::kFetch},
    {"QueryRows", Operation::kQueryRows},
    {"BeginTrans", Operation::kBeginTrans},
    {"CommitTrans", Operation::kCommitTrans},
    {"RollbackTrans", Operation::kRollbackTrans},
    {"getLastErrorText", Operation::kGetLastErrorText},
};

std::optional<Operation> OperationNamed(std::string_view local) {
  for (const OperationName& op : kOperations) {
    if (op.element == local) return op.operation;
  }
  return std::nullopt;
}

std::optional<Field> FieldOf(Operation operation, std::string_view local) {
  switch (operation) {
    case Operation::kLogin:
      if (local == "udid") return Field::kUdid;
      if (local == "uid") return Field::kUid;
      if (local == "pwd") return Field::kPwd;
      return std::nullopt;
    case Operation::kExecute:
    case Operation::kQuery:
      if (local == "sql") return Field::kSql;
      return std::nullopt;
    case Operation::kQueryRows:
      if (local == "sql") return Field::kSql;
      if (local == "maxRows") return Field::kMaxRows;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void AddOperation(SOAPBodyRequest& body, Operation operation) {
  switch (operation) {
    case Operation::kLogin: if (!body.Login) body.Login.emplace(); break;
    case Operation::kLogout: if (!body.Logout) body.Logout.emplace(); break;
    case Operation::kExecute: if (!body.Execute) body.Execute.emplace(); break;
    case Operation::kQuery: if (!body.Query) body.Query.emplace(); break;
    case Operation::kEndQuery: if (!body.EndQuery) body.EndQuery.emplace(); break;
    case Operation::kFetch: if (!body.Fetch) body.Fetch.emplace(); break;
    case Operation::kQueryRows: if (!body.QueryRows) body.QueryRows.emplace(); break;
    case Operation::kBeginTrans: if (!body.BeginTrans) body.BeginTrans.emplace(); break;
    case Operation::kCommitTrans: if (!body.CommitTrans) body.CommitTrans.emplace(); break;
    case Operation::kRollbackTrans: if (!body.RollbackTrans) body.RollbackTrans.emplace(); break;
    case Operation::kGetLastErrorText:
      if (!body.GetLastErrorText) body.GetLastErrorText.emplace();
      break;
  }
}

std::string* TextField(SOAPBodyRequest& body, Operation operation, Field field) {
  switch (operation) {
    case Operation::kLogin:
      return field == Field::kUdid ? &body.Login->Udid
             : field == Field::kUid ? &body.Login->Uid
                                    : &body.Login->Pwd;
    case Operation::kExecute: return &body.Execute->Sql;
    case Operation::kQuery: return &body.Query->Sql;
    case Operation::kQueryRows: return field == Field::kMaxRows ? nullptr : &body.QueryRows->Sql;
    default: return nullptr;  // not reached: FieldOf admits no fields for the others
  }
}

Status ParseMaxRows(std::string_view text, int32_t& out) {
  if (text.empty()) {
    out = 0;
    return Status::Ok();
  }
  std::string_view t = text;
  while (!t.empty() && IsXmlSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsXmlSpace(t.back())) t.remove_suffix(1);
  auto invalid = [&] {
    return Status::Error("invalid maxRows value " + Quote(text) +
                         ": expected a decimal integer from -2147483648 to 2147483647");
  };
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return invalid();
  int64_t magnitude = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return invalid();
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return invalid();  // also stops any overflow
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return invalid();
  out = static_cast<int32_t>(value);
  return Status::Ok();
}

Status WrongRootName(std::string_view local) {
  return Status::Error("expected element type <Envelope> but have <" + Clip(local) + ">");
}

Status WrongRootNamespace(std::string_view uri) {
  return Status::Error("expected element <Envelope> in name space " +
                       std::string(SoapEnvelopeNamespace) + " but have " +
                       (uri.empty() ? std::string("no name space") : OneLine(Clip(uri))));
}
namespace {

// The bytes that the expat parser of this thread holds: its memory
// functions count them.
thread_local size_t readerBytes = 0;

void* CountedMalloc(size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) readerBytes += malloc_usable_size(p);
  return p;
}

void* CountedRealloc(void* p, size_t size) {
  size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = std::realloc(p, size);
  if (q != nullptr) {
    readerBytes = readerBytes - before + malloc_usable_size(q);
  } else if (size == 0) {
    readerBytes -= before;  // freed
  }
  return q;
}

void CountedFree(void* p) {
  if (p != nullptr) readerBytes -= malloc_usable_size(p);
  std::free(p);
}

const XML_Memory_Handling_Suite kCountedMemory = {CountedMalloc, CountedRealloc, CountedFree};

// A parser that holds more than this after a document is dropped rather than
// reset: a reset keeps its tables at their largest, and clearing a table
// sized for a million attribute names made every later document of the
// thread many times slower.
constexpr size_t kMaxKeptReaderBytes = 256 * 1024;

// Making an expat parser is costly next to decoding a small envelope (its
// tables are allocated, and its hash salt is read from the kernel), so each
// thread keeps one and resets it between documents. The salt is drawn once
// per thread and set again after every reset, which clears it.
class ThreadParser {
 public:
  ~ThreadParser() { Drop(); }

  // A parser ready for a new document, or null when out of memory. Forcing
  // UTF-8 keeps expat from guessing or transcoding.
  XML_Parser Acquire() {
    if (parser_ != nullptr && XML_ParserReset(parser_, "UTF-8") == XML_FALSE) Drop();
    if (parser_ == nullptr) {
      parser_ = XML_ParserCreate_MM("UTF-8", &kCountedMemory, nullptr);
      if (parser_ == nullptr) return nullptr;
    }
    if (salt_ == 0 && ::getrandom(&salt_, sizeof salt_, 0) != static_cast<ssize_t>(sizeof salt_)) {
      salt_ = 0;  // expat then draws a salt of its own for each document
    }
    if (salt_ != 0) XML_SetHashSalt(parser_, salt_);
    return parser_;
  }

  // The document is done: keep the parser for the next one unless it grew.
  void Release() {
    if (readerBytes > kMaxKeptReaderBytes) Drop();
  }

 private:
  void Drop() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
    parser_ = nullptr;
  }

  XML_Parser parser_ = nullptr;
  unsigned long salt_ = 0;
};

ThreadParser& ThisThreadParser() {
  thread_local ThreadParser threadParser;
  return threadParser;
}

class Decoder {
 public:
  Decoder(SOAPEnvelopeRequest& envelope, size_t lineOffset)
      : envelope_(envelope), lineOffset_(lineOffset), parser_(ThisThreadParser().Acquire()) {}
  ~Decoder() { ThisThreadParser().Release(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Status Run(std::string_view xml) {
    if (parser_ == nullptr) return Status::Error("out of memory creating the XML parser");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Decoder::OnText);
    // The prolog never reaches expat, and a DOCTYPE inside the root is not
    // well-formed anyway; these only make sure nothing of a DTD is honoured.
    XML_SetStartDoctypeDeclHandler(parser_, &Decoder::OnDoctype);
    XML_SetEntityDeclHandler(parser_, &Decoder::OnEntityDecl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    XML_Status status = XML_STATUS_OK;
    size_t offset = 0;
    do {
      size_t slice = std::min(xml.size() - offset, kMaxSlice);
      bool last = offset + slice == xml.size();
      status = XML_Parse(parser_, xml.data() + offset, static_cast<int>(slice), last);
      offset += slice;
      if (last) break;
    } while (status == XML_STATUS_OK);

    if (failure_) return std::move(*failure_);
    if (rootClosed_) return Status::Ok();
    if (status == XML_STATUS_ERROR) {
      return SyntaxError(Line(), XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    return SyntaxError(Line(), "unexpected end of input");  // expat reports this itself
  }

 private:
  // Per prefix (empty for the default namespace), the URIs bound to it in
  // the open elements, innermost last; an empty URI is xmlns="".
  using Scopes = std::map<std::string, std::vector<std::string>, std::less<>>;
  struct Name {
    bool bound;  // false: a prefix that nothing binds
    std::string_view uri;
    std::string_view local;
  };

  static Decoder& Self(void* data) { return *static_cast<Decoder*>(data); }
  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    Self(data).Start(name, atts);
  }
  static void XMLCALL OnEnd(void* data, const XML_Char*) { Self(data).End(); }
  static void XMLCALL OnText(void* data, const XML_Char* s, int len) {
    Decoder& self = Self(data);
    if (!self.stopped_ && self.skipDepth_ == 0 && self.depth_ == 4) self.text_.append(s, len);
  }
  static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Decoder& self = Self(data);
    self.Fail(SyntaxError(self.Line(), "document type declarations are not allowed"));
  }
  static void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    Decoder& self = Self(data);
    self.Fail(SyntaxError(self.Line(), "entity declarations are not allowed"));
  }

  size_t Line() const { return XML_GetCurrentLineNumber(parser_) + lineOffset_; }

  void Fail(Status status) {
    if (stopped_) return;
    failure_ = std::move(status);
    Stop();
  }
  void Stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Checks the element's namespace declarations against the constraints of
  // Namespaces in XML 1.0 and, when `bind`, brings them into scope for the
  // element at `depth`. Returns false after a failure.
  bool Declare(const XML_Char** atts, bool bind, int depth) {
    for (size_t i = 0; atts[i] != nullptr; i += 2) {
      std::string_view name = atts[i];
      std::string_view value = atts[i + 1];
      std::string_view prefix;
      if (name == "xmlns") {
        prefix = "";
      } else if (name.starts_with("xmlns:")) {
        prefix = name.substr(6);
        if (value.empty()) return FailDeclaration("empty namespace name for prefix", prefix);
        if (prefix == "xmlns") return FailDeclaration("reserved prefix", prefix);
        if (prefix == "xml") {
          if (value != kXmlNamespace) return FailDeclaration("reserved prefix", prefix);
          continue;  // always bound; declaring it again changes nothing
        }
      } else {
        continue;
      }
      if (value == kXmlNamespace || value == kXmlnsNamespace) {
        return FailDeclaration("reserved namespace name bound to prefix", prefix);
      }
      if (bind) {
        auto scope = scopes_.try_emplace(std::string(prefix)).first;
        scope->second.emplace_back(value);
        declared_.push_back({depth, scope});
      }
    }
    return true;
  }
  bool FailDeclaration(std::string_view what, std::string_view prefix) {
    Fail(SyntaxError(Line(), std::string(what) + " " + Quote(prefix)));
    return false;
  }

  Name Resolve(std::string_view qname) const {
    size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (colon == 0) return {false, "", local};  // not a qualified name: bound to nothing
    if (prefix == "xml") return {true, kXmlNamespace, local};
    if (auto scope = scopes_.find(prefix); scope != scopes_.end()) return {true, scope->second.back(), local};
    return {prefix.empty(), "", local};  // no default namespace: no namespace at all
  }

  void PopBindings(int depth) {
    while (!declared_.empty() && declared_.back().first == depth) {
      Scopes::iterator scope = declared_.back().second;
      scope->second.pop_back();
      if (scope->second.empty()) scopes_.erase(scope);
      declared_.pop_back();
    }
  }

  void Skip(int depth) {
    PopBindings(depth);
    skipDepth_ = 1;
  }

  void Start(const XML_Char* qname, const XML_Char** atts) {
    if (stopped_) return;
    // Inside a passed-over subtree or inside a field nothing is read, but the
    // declarations must still be valid.
    if (skipDepth_ > 0 || depth_ == 4) {
      if (Declare(atts, false, 0)) ++skipDepth_;
      return;
    }
    int depth = depth_ + 1;
    if (!Declare(atts, true, depth)) return;
    Name name = Resolve(qname);
    switch (depth_) {
      case 0:
        if (name.local != "Envelope") return Fail(WrongRootName(name.local));
        if (!name.bound || name.uri != SoapEnvelopeNamespace) {
          return Fail(WrongRootNamespace(name.uri));
        }
        break;
      case 1:
        if (!(name.bound && name.local == "Body" && name.uri == SoapEnvelopeNamespace)) {
          return Skip(depth);
        }
        break;
      case 2:
        if (!EnterOperation(name)) return Skip(depth);
        break;
      case 3: {
        // Fields match by local name alone, whatever their namespace or prefix.
        std::optional<Field> field = FieldOf(operation_, name.local);
        if (!field) return Skip(depth);
        field_ = *field;
        text_.clear();
        break;
      }
    }
    depth_ = depth;
  }

  bool EnterOperation(const Name& name) {
    if (!name.bound || name.uri != ServiceNamespace) return false;
    std::optional<Operation> operation = OperationNamed(name.local);
    if (!operation) return false;
    operation_ = *operation;
    AddOperation(envelope_.Body, operation_);
    return true;
  }

  void End() {
    if (stopped_) return;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    if (depth_ == 4) {
      if (!StoreField()) return;
    }
    PopBindings(depth_);
    if (--depth_ == 0) {
      rootClosed_ = true;
      Stop();  // nothing after the root's end tag is read
    }
  }

  bool StoreField() {
    SOAPBodyRequest& body = envelope_.Body;
    std::string* target = TextField(body, operation_, field_);
    if (target == nullptr) {
      Status status = ParseMaxRows(text_, body.QueryRows->MaxRows);
      if (!status.ok()) {
        Fail(std::move(status));
        return false;
      }
      return true;
    }
    target->swap(text_);
    text_.clear();
    return true;
  }

  SOAPEnvelopeRequest& envelope_;
  size_t lineOffset_;
  XML_Parser parser_ = nullptr;
  Scopes scopes_;
  std::vector<std::pair<int, Scopes::iterator>> declared_;  // (depth, scope), in declaration order
  int depth_ = 0;         // 1 envelope, 2 body, 3 operation, 4 field
  size_t skipDepth_ = 0;  // open elements of a subtree being passed over
  Operation operation_ = Operation::kLogin;
  Field field_ = Field::kSql;
  std::string text_;  // the current field's character data
  bool stopped_ = false;
  bool rootClosed_ = false;
  std::optional<Status> failure_;
};

}  // namespace

size_t ThreadReaderBytes() { return readerBytes; }

Status DecodeRequestEnvelopeSlow(std::string_view body, SOAPEnvelopeRequest& envelope) {
  size_t rootOffset = 0;
  Status status = ScanProlog(body, rootOffset);
  if (!status.ok()) return status;
  Decoder decoder(envelope, CountLineBreaks(body.substr(0, rootOffset)));
  return decoder.Run(body.substr(rootOffset));
}

std::optional<Status> DecodeRequestEnvelopeFast(std::string_view body,
                                                SOAPEnvelopeRequest& envelope) {
  size_t rootOffset = 0;
  Status status = ScanProlog(body, rootOffset);
  if (!status.ok()) return status;
  return DecodeRootFast(body.substr(rootOffset), envelope);
}

}  // namespace detail

// The prolog rules are the same for both paths, so the prolog is scanned
// once; a body the scanner hands on is read again from its root, into a
// fresh record.
Status DecodeRequestEnvelope(std::string_view body, SOAPEnvelopeRequest& envelope) {
  size_t rootOffset = 0;
  Status status = detail::ScanProlog(body, rootOffset);
  if (!status.ok()) return status;
  std::string_view root = body.substr(rootOffset);
  if (std::optional<Status> fast = detail::DecodeRootFast(root, envelope)) return std::move(*fast);
  envelope = SOAPEnvelopeRequest{};
  detail::Decoder decoder(envelope, detail::CountLineBreaks(body.substr(0, rootOffset)));
  return decoder.Run(root);
}

}  // namespace quorvel::soap
