// A request record written out in full, every member present or not, with
// text lengths so that no two different records read alike: the means by
// which tests and the decoder's fuzz target compare what two readers made
// of one body.
#pragma once

#include <string>

#include "soap/messages.hpp"

namespace quorvel::soap {

inline std::string Dump(const SOAPEnvelopeRequest& envelope) {
  const SOAPBodyRequest& b = envelope.Body;
  std::string out;
  auto present = [&](const char* name, bool is) {
    out += name;
    out += is ? "+ " : "- ";
    return is;
  };
  auto text = [&](const char* name, const std::string& value) {
    out += name;
    out += '=' + std::to_string(value.size()) + ':' + value + ' ';
  };
  if (present("Login", b.Login.has_value())) {
    text("udid", b.Login->Udid);
    text("uid", b.Login->Uid);
    text("pwd", b.Login->Pwd);
  }
  present("Logout", b.Logout.has_value());
  if (present("Execute", b.Execute.has_value())) text("sql", b.Execute->Sql);
  if (present("Query", b.Query.has_value())) text("sql", b.Query->Sql);
  present("EndQuery", b.EndQuery.has_value());
  present("Fetch", b.Fetch.has_value());
  if (present("QueryRows", b.QueryRows.has_value())) {
    text("sql", b.QueryRows->Sql);
    out += "maxRows=" + std::to_string(b.QueryRows->MaxRows) + ' ';
  }
  present("BeginTrans", b.BeginTrans.has_value());
  present("CommitTrans", b.CommitTrans.has_value());
  present("RollbackTrans", b.RollbackTrans.has_value());
  present("GetLastErrorText", b.GetLastErrorText.has_value());
  return out;
}

}  // namespace quorvel::soap
