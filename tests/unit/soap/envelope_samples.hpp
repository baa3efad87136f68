// Request bodies and what reading each must give: the record, or the
// failure text. The tests of the reader check its outcome against them, and
// the tests of its two paths read them both ways.
#pragma once

#include <string>
#include <vector>

#include "soap/messages.hpp"

namespace quorvel::soap::samples {

inline const std::string kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline const std::string kSvcNs = "http://tempuri.org/";

// A correct envelope and body around `inner`.
std::string Env(const std::string& inner);

// An operation element in the service namespace.
std::string Op(const std::string& name, const std::string& inner);

// The request body as one line of text, to compare records in a table.
std::string Describe(const SOAPBodyRequest& b);

struct Accepted {
  const char* name;
  std::string body;
  std::string record;
};

struct Refused {
  const char* name;
  std::string body;
  std::string text;  // the exact failure text, or with `prefixOnly` its beginning
  bool prefixOnly = false;
};

const std::vector<Accepted>& AcceptedBodies();
const std::vector<Refused>& RefusedBodies();

}  // namespace quorvel::soap::samples
