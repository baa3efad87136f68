// Writing a response envelope as XML text.
//
// The output is fixed byte for byte, so this is a hand-written writer rather
// than a general XML library: literal tags, our own escaping, no declaration,
// no indentation. It runs for every reply, including result sets of many
// thousands of rows, so text is escaped by scanning runs of bytes that need
// nothing and copying each run whole into a fixed 4096-byte buffer; nothing
// is allocated per value.
#include "soap/messages.hpp"

#include <array>
#include <cstring>

namespace quorvel::soap {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// For each ASCII byte: the text that stands for it, or an empty view when
// the byte is written as it is.
constexpr std::array<std::string_view, 128> MakeAsciiEscapes() {
  std::array<std::string_view, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kReplacementChar;  // outside the XML range
  table['\t'] = "&#x9;";
  table['\n'] = "&#xA;";
  table['\r'] = "&#xD;";
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  table['\''] = "&#39;";
  return table;
}
constexpr std::array<std::string_view, 128> kAsciiEscapes = MakeAsciiEscapes();

// 1 for a byte that is written as it is when met on its own: the ASCII bytes
// without an escape. Bytes from 0x80 need a look at their UTF-8 sequence.
constexpr std::array<unsigned char, 256> MakePlainBytes() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 128; ++c) table[c] = kAsciiEscapes[c].empty() ? 1 : 0;
  return table;
}
constexpr std::array<unsigned char, 256> kPlainBytes = MakePlainBytes();

// Length of the well-formed UTF-8 sequence at p (2 to 4), or 0 when the byte
// at p does not begin one (stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF, or cut short).
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  size_t avail = static_cast<size_t>(end - p);
  unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || !cont(p[2])) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xE0) return b1 >= 0xA0 && b1 <= 0xBF ? 3 : 0;
    if (b0 == 0xED) return b1 >= 0x80 && b1 <= 0x9F ? 3 : 0;
    return cont(b1) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xF0) return b1 >= 0x90 && b1 <= 0xBF ? 4 : 0;
    if (b0 == 0xF4) return b1 >= 0x80 && b1 <= 0x8F ? 4 : 0;
    return cont(b1) ? 4 : 0;
  }
  return 0;
}

// Element text and attribute values: markup characters and white space
// other than the blank as references; characters outside the XML range and
// bytes that begin no valid UTF-8 sequence as U+FFFD, one per byte. Hands
// the result to `put` in pieces: runs of bytes that need nothing, whole.
template <typename Put>
void EscapeText(std::string_view text, Put&& put) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet handed on
  auto putRun = [&](const unsigned char* from, const unsigned char* to) {
    if (from != to) put(std::string_view(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)));
  };
  while (p < end) {
    while (p < end && kPlainBytes[*p]) ++p;
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      putRun(run, p);
      put(kAsciiEscapes[c]);
      run = ++p;
      continue;
    }
    size_t n = Utf8SequenceLength(p, end);
    if (n == 0) {
      putRun(run, p);
      put(kReplacementChar);
      run = ++p;
    } else if (n == 3 && c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) {  // U+FFFE, U+FFFF
      putRun(run, p);
      put(kReplacementChar);
      p += 3;
      run = p;
    } else {
      p += n;
    }
  }
  putRun(run, p);
}

class Writer {
 public:
  explicit Writer(ByteSink& sink) : sink_(sink) {}

  // Literal tags: the length is known at compile time, so the copy is inlined.
  template <size_t N>
  void Put(const char (&literal)[N]) {
    constexpr size_t n = N - 1;
    if (n < kSize - used_) {
      std::memcpy(buffer_ + used_, literal, n);
      used_ += n;
    } else {
      Put(std::string_view(literal, n));
    }
  }

  void Put(std::string_view bytes) {
    if (bytes.size() < kSize - used_) {  // the usual case: fits without filling up
      std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), kSize - used_);
      std::memcpy(buffer_ + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == kSize) HandOn();
    }
  }

  // Element text and attribute values (see EscapeText).
  void PutEscaped(std::string_view text) {
    EscapeText(text, [this](std::string_view piece) { Put(piece); });
  }

  void Finish() {
    if (used_ > 0) HandOn();
  }

 private:
  static constexpr size_t kSize = 4096;

  void HandOn() {
    sink_.Write({buffer_, used_});
    used_ = 0;
  }

  ByteSink& sink_;
  size_t used_ = 0;
  char buffer_[kSize];
};

// <name>text</name>, or nothing when the text is empty.
template <size_t N, size_t M>
void PutTextElement(Writer& w, const char (&open)[N], const char (&close)[M],
                    std::string_view text) {
  if (text.empty()) return;
  w.Put(open);
  w.PutEscaped(text);
  w.Put(close);
}

// The start tag of an element that carries its own namespace.
void PutStartWithNamespace(Writer& w, std::string_view name, std::string_view ns) {
  w.Put("<");
  w.Put(name);
  w.Put(" xmlns=\"");
  w.PutEscaped(ns);
  w.Put("\">");
}

void PutEnd(Writer& w, std::string_view name) {
  w.Put("</");
  w.Put(name);
  w.Put(">");
}

void PutOutcome(Writer& w, bool result, std::string_view lastErrorText) {
  w.Put(result ? "<result>true</result>" : "<result>false</result>");
  PutTextElement(w, "<lastErrorText>", "</lastErrorText>", lastErrorText);
}

void PutColumns(Writer& w, const ArrayOfCol& row) {
  for (const Col& col : row.Col) {
    w.Put("<Col>");
    PutTextElement(w, "<name>", "</name>", col.Name);
    PutTextElement(w, "<value>", "</value>", col.Value);
    w.Put("</Col>");
  }
}

void PutMember(Writer& w, std::string_view member, const Result& r) {
  w.Put("<");
  w.Put(member);
  w.Put(">");
  PutOutcome(w, r.result, r.LastErrorText);
  PutEnd(w, member);
}

void PutMember(Writer& w, std::string_view member, const QueryResult& r) {
  w.Put("<");
  w.Put(member);
  w.Put(">");
  PutOutcome(w, r.result, r.LastErrorText);
  if (r.Row) {
    w.Put("<row>");
    PutColumns(w, *r.Row);
    w.Put("</row>");
  }
  PutEnd(w, member);
}

void PutMember(Writer& w, std::string_view member, const QueryRowsResult& r) {
  w.Put("<");
  w.Put(member);
  w.Put(">");
  PutOutcome(w, r.result, r.LastErrorText);
  if (r.Rows) {
    PutStartWithNamespace(w, "rows", ServiceNamespace);
    w.Put(r.Rows->Encoded);
    for (const ArrayOfCol& row : r.Rows->ArrayOfCol) {
      w.Put("<ArrayOfCol>");
      PutColumns(w, row);
      w.Put("</ArrayOfCol>");
    }
    w.Put("</rows>");
  }
  PutEnd(w, member);
}

// A response element (in the service namespace) with its one optional member.
template <typename Member>
void PutResponse(Writer& w, std::string_view element, std::string_view member,
                 const std::optional<Member>& value) {
  PutStartWithNamespace(w, element, ServiceNamespace);
  if (value) PutMember(w, member, *value);
  PutEnd(w, element);
}

void PutFault(Writer& w, const Fault& f) {
  w.Put("<SOAP-ENV:Fault");
  if (!f.Space.empty()) {
    w.Put(" xmlns:SOAP-ENV=\"");
    w.PutEscaped(f.Space);
    w.Put("\"");
  }
  w.Put(">");
  PutTextElement(w, "<faultcode>", "</faultcode>", f.Code);
  PutTextElement(w, "<faultstring>", "</faultstring>", f.String);
  PutTextElement(w, "<faultactor>", "</faultactor>", f.Actor);
  PutTextElement(w, "<detail>", "</detail>", f.Detail);
  w.Put("</SOAP-ENV:Fault>");
}

void PutBody(Writer& w, const SOAPBodyResponse& b) {
  w.Put("<soap:Body>");
  if (b.Fault) PutFault(w, *b.Fault);
  if (b.Login) PutResponse(w, "LoginResponse", "LoginResult", b.Login->LoginResult);
  if (b.Logout) PutResponse(w, "LogoutResponse", "LogoutResult", b.Logout->LogoutResult);
  if (b.Execute) PutResponse(w, "ExecuteResponse", "ExecuteResult", b.Execute->ExecuteResult);
  if (b.Query) PutResponse(w, "QueryResponse", "QueryResult", b.Query->QueryResult);
  if (b.EndQuery) PutResponse(w, "EndQueryResponse", "EndQueryResult", b.EndQuery->EndQueryResult);
  if (b.Fetch) PutResponse(w, "FetchResponse", "FetchResult", b.Fetch->FetchResult);
  if (b.QueryRows) {
    PutResponse(w, "QueryRowsResponse", "QueryRowsResult", b.QueryRows->QueryRowsResult);
  }
  if (b.BeginTrans) {
    PutResponse(w, "BeginTransResponse", "BeginTransResult", b.BeginTrans->BeginTransResult);
  }
  if (b.CommitTrans) {
    PutResponse(w, "CommitTransResponse", "CommitTransResult", b.CommitTrans->CommitTransResult);
  }
  if (b.RollbackTrans) {
    PutResponse(w, "RollbackTransResponse", "RollbackTransResult",
                b.RollbackTrans->RollbackTransResult);
  }
  if (b.GetLastErrorText) {
    PutStartWithNamespace(w, "getLastErrorTextResponse", ServiceNamespace);
    PutTextElement(w, "<getLastErrorTextResult>", "</getLastErrorTextResult>",
                   b.GetLastErrorText->GetLastErrorTextResult);
    w.Put("</getLastErrorTextResponse>");
  }
  w.Put("</soap:Body>");
}

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

}  // namespace

void AppendEscapedText(std::string_view text, std::string& out) {
  EscapeText(text, [&out](std::string_view piece) { out.append(piece); });
}

SOAPEnvelopeResponse NewResponseEnvelope() {
  SOAPEnvelopeResponse envelope;
  envelope.PrefixSoap = SoapEnvelopeNamespace;
  envelope.PrefixXsi = XmlSchemaInstanceNamespace;
  envelope.PrefixXsd = XmlSchemaNamespace;
  return envelope;
}

void EncodeResponseEnvelope(const SOAPEnvelopeResponse& envelope, ByteSink& sink) {
  Writer w(sink);
  w.Put("<soap:Envelope xmlns:soap=\"");
  w.PutEscaped(envelope.PrefixSoap);
  w.Put("\" xmlns:xsi=\"");
  w.PutEscaped(envelope.PrefixXsi);
  w.Put("\" xmlns:xsd=\"");
  w.PutEscaped(envelope.PrefixXsd);
  w.Put("\">");
  PutBody(w, envelope.Body);
  w.Put("</soap:Envelope>");
  w.Finish();
}

std::string EncodeResponseEnvelope(const SOAPEnvelopeResponse& envelope) {
  std::string out;
  StringSink sink(out);
  EncodeResponseEnvelope(envelope, sink);
  return out;
}

}  // namespace quorvel::soap
