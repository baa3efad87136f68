// The SOAP 1.1 messages of the service: request and response records, the
// namespaces they live in, and the codec that reads request envelopes and
// writes response envelopes. Nothing here touches HTTP, sessions or the
// database.
//
// A record's XML element name and namespace are fixed properties of its
// type (fixed in decode.cpp and encode.cpp); no record stores an element name
// as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

namespace quorvel::soap {

inline constexpr std::string_view SoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view ServiceNamespace = "http://tempuri.org/";
inline constexpr std::string_view XmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view XmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";

// ---- Request side -------------------------------------------------------

struct Login {
  std::string Udid;  // <udid>
  std::string Uid;   // <uid>
  std::string Pwd;   // <pwd>
};
struct Logout {};
struct Execute {
  std::string Sql;  // <sql>
};
struct Query {
  std::string Sql;  // <sql>
};
struct EndQuery {};
struct Fetch {};
struct QueryRows {
  std::string Sql;      // <sql>
  int32_t MaxRows = 0;  // <maxRows>
};
struct BeginTrans {};
struct CommitTrans {};
struct RollbackTrans {};
struct GetLastErrorText {};  // element <getLastErrorText>

// <Body>; the members are in the order in which the dispatcher looks for
// the operation to run.
struct SOAPBodyRequest {
  std::optional<soap::Login> Login;
  std::optional<soap::Logout> Logout;
  std::optional<soap::Execute> Execute;
  std::optional<soap::Query> Query;
  std::optional<soap::EndQuery> EndQuery;
  std::optional<soap::Fetch> Fetch;
  std::optional<soap::QueryRows> QueryRows;
  std::optional<soap::BeginTrans> BeginTrans;
  std::optional<soap::CommitTrans> CommitTrans;
  std::optional<soap::RollbackTrans> RollbackTrans;
  std::optional<soap::GetLastErrorText> GetLastErrorText;
};

// <Envelope>
struct SOAPEnvelopeRequest {
  SOAPBodyRequest Body;
};

// ---- Response side ------------------------------------------------------

// One column of one row: <name>, <value>, each left out when empty.
struct Col {
  std::string Name;
  std::string Value;
};
// One row: its columns, each written as <Col>.
struct ArrayOfCol {
  std::vector<soap::Col> Col;
};
// A list of rows, written as <rows xmlns=ServiceNamespace>, each row as <ArrayOfCol>.
struct ArrayOfArrayOfCol {
  std::vector<soap::ArrayOfCol> ArrayOfCol;
  // Rows already written as XML, as a result set is read: <ArrayOfCol>
  // elements by the rules of the writer (see AppendEscapedText), written
  // before the items of ArrayOfCol.
  std::string Encoded;
};

// The outcome of an operation. C++ allows no member named like its class, so
// the boolean is named after its wire element <result> in all three records.
struct Result {
  bool result = true;
  std::string LastErrorText;  // <lastErrorText>, left out when empty
};
struct QueryResult {
  bool result = true;
  std::string LastErrorText;
  std::optional<ArrayOfCol> Row;  // <row>
};
struct QueryRowsResult {
  bool result = true;
  std::string LastErrorText;
  std::optional<ArrayOfArrayOfCol> Rows;  // <rows xmlns=ServiceNamespace>
};

struct LoginResponse { std::optional<Result> LoginResult; };
struct LogoutResponse { std::optional<Result> LogoutResult; };
struct ExecuteResponse { std::optional<Result> ExecuteResult; };
struct QueryResponse { std::optional<soap::QueryResult> QueryResult; };
struct EndQueryResponse { std::optional<Result> EndQueryResult; };
struct FetchResponse { std::optional<soap::QueryResult> FetchResult; };
struct QueryRowsResponse { std::optional<soap::QueryRowsResult> QueryRowsResult; };
struct BeginTransResponse { std::optional<Result> BeginTransResult; };
struct CommitTransResponse { std::optional<Result> CommitTransResult; };
struct RollbackTransResponse { std::optional<Result> RollbackTransResult; };
// <getLastErrorTextResponse>; its text is left out when empty.
struct GetLastErrorTextResponse { std::string GetLastErrorTextResult; };

// <SOAP-ENV:Fault>; every member is left out when empty.
struct Fault {
  std::string Space;   // attribute xmlns:SOAP-ENV
  std::string Code;    // <faultcode>
  std::string String;  // <faultstring>
  std::string Actor;   // <faultactor>
  std::string Detail;  // <detail>
};

// <soap:Body>; at most one member is set in any reply.
struct SOAPBodyResponse {
  std::optional<soap::Fault> Fault;
  std::optional<LoginResponse> Login;
  std::optional<LogoutResponse> Logout;
  std::optional<ExecuteResponse> Execute;
  std::optional<QueryResponse> Query;
  std::optional<EndQueryResponse> EndQuery;
  std::optional<FetchResponse> Fetch;
  std::optional<QueryRowsResponse> QueryRows;
  std::optional<BeginTransResponse> BeginTrans;
  std::optional<CommitTransResponse> CommitTrans;
  std::optional<RollbackTransResponse> RollbackTrans;
  std::optional<GetLastErrorTextResponse> GetLastErrorText;
};

// <soap:Envelope xmlns:soap=.. xmlns:xsi=.. xmlns:xsd=..>
struct SOAPEnvelopeResponse {
  std::string PrefixSoap;
  std::string PrefixXsi;
  std::string PrefixXsd;
  SOAPBodyResponse Body;
};

// ---- Codec ----------------------------------------------------------------
// The codec keeps no shared state: any number of threads may decode and
// encode at once.

// Fills `envelope` from the request body. Reads no further than the end of
// the root element. On failure the Status holds a one-line text for the log
// ("EOF" for an empty body) and `envelope` is of no further use.
Status DecodeRequestEnvelope(std::string_view body, SOAPEnvelopeRequest& envelope);

// Appends `text` as element text by the writer's escaping rules: markup and
// white space other than the blank as references, characters outside the
// XML range and bytes that begin no valid UTF-8 sequence as U+FFFD.
void AppendEscapedText(std::string_view text, std::string& out);

// An envelope with the three namespace attributes set and an empty body.
SOAPEnvelopeResponse NewResponseEnvelope();

// Receives the encoded bytes, in pieces of at most 4096 bytes. A sink that
// cannot deliver them drops them: the encoder neither learns of nor retries a
// failed write.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes the envelope's XML text to `sink` through a 4096-byte buffer that
// is handed on whenever it is full and once more at the end.
void EncodeResponseEnvelope(const SOAPEnvelopeResponse& envelope, ByteSink& sink);

// The same, collected into one string.
std::string EncodeResponseEnvelope(const SOAPEnvelopeResponse& envelope);

}  // namespace quorvel::soap
