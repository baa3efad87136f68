// Inside the request reader: the rules that fill a SOAPEnvelopeRequest,
// shared by its two paths, and an entry to each path on its own.
//
// DecodeRequestEnvelope first tries the scanner of fast_decode.cpp, which
// knows only the plain shapes that clients send and gives up on anything
// else; the general reader built on expat then reads the body from scratch.
// Tests use the entries below to hold the two paths to the same results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "soap/messages.hpp"

namespace quorvel::soap::detail {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

enum class Operation {
  kLogin, kLogout, kExecute, kQuery, kEndQuery, kFetch, kQueryRows,
  kBeginTrans, kCommitTrans, kRollbackTrans, kGetLastErrorText,
};

enum class Field { kUdid, kUid, kPwd, kSql, kMaxRows };

// The operation whose element, in the service namespace, has this local name.
std::optional<Operation> OperationNamed(std::string_view local);

// The field of `operation` that an element of this local name fills, if any.
std::optional<Field> FieldOf(Operation operation, std::string_view local);

// Makes the operation's record present; a repeated operation element fills
// the record that is already there.
void AddOperation(SOAPBodyRequest& body, Operation operation);

// Where a text field's value goes: null for maxRows, which is a number. The
// operation's record must be present.
std::string* TextField(SOAPBodyRequest& body, Operation operation, Field field);

// maxRows: optional sign and decimal digits, surrounded by optional white
// space, within int32; an empty element is 0.
Status ParseMaxRows(std::string_view text, int32_t& out);

// The failures for a root that is not the SOAP envelope.
Status WrongRootName(std::string_view local);
Status WrongRootNamespace(std::string_view uri);  // empty: no namespace

// The bytes that this thread's general reader keeps between bodies: small,
// or none when the last body made it grow and it was dropped.
size_t ThreadReaderBytes();

// The general reader alone, for every body.
Status DecodeRequestEnvelopeSlow(std::string_view body, SOAPEnvelopeRequest& envelope);

// The scanner alone, for `root`: the body from the root's "<" on. Returns
// the outcome, or nothing when it met something it does not handle; the
// envelope may then be partly filled.
std::optional<Status> DecodeRootFast(std::string_view root, SOAPEnvelopeRequest& envelope);

// The scanner alone, for a whole body (after the same prolog rules as the
// general reader): nothing when it would hand the body on.
std::optional<Status> DecodeRequestEnvelopeFast(std::string_view body, SOAPEnvelopeRequest& envelope);

}  // namespace quorvel::soap::detail
