// The rows of a QueryRows answer as records, whether the handler built them
// as records or wrote them as XML while reading (ArrayOfArrayOfCol::Encoded).
#pragma once

#include <vector>

#include "soap/messages.hpp"

namespace quorvel::testing {

// The written rows first (as the encoder puts them first), then the records.
// The XML is the server's own: elements without attributes, the five
// escapes and numeric character references.
std::vector<soap::ArrayOfCol> RowsOf(const soap::ArrayOfArrayOfCol& rows);

}  // namespace quorvel::testing
