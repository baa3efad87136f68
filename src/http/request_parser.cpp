// The HTTP/1 request parser's callbacks.
#include "http/request_parser.hpp"

#include <string>
#include <string_view>

#include "http/header_names.hpp"

namespace quorvel::http {
namespace {

// Copies what the parser reports into the caller's Request: the request line, then the fields in
// order of arrival, then the body. fields_ is the next header slot to fill, and it decides between
// overwriting an old entry and adding one. Bodies of declared length and chunked bodies both go
// through Body, so counting and discarding work the same for either.
void Assign(std::string& to, boost::beast::string_view from) { to.assign(from.data(), from.size()); }

}  // namespace

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  Assign(request_.method, method);
  Assign(request_.target, target);
  request_.version = version;
}

void RequestParser::on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                                  error_code&) {
  if (field == boost::beast::http::field::expect && !sawExpect_) {
    // The first Expect header decides, as Request::FirstHeader would.
    sawExpect_ = true;
    expectsContinue_ = EqualsIgnoreCase(std::string_view(value.data(), value.size()), "100-continue");
  }
  std::vector<Header>& headers = request_.headers;
  if (fields_ < headers.size()) {
    Assign(headers[fields_].name, name);
    Assign(headers[fields_].value, value);
  } else {
    headers.push_back(Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  ++fields_;
}

// Cuts the entries left over from an earlier request: with five there and three fields now, the
// last two go. Before this call they are still in the vector.
void RequestParser::on_header_impl(error_code&) { request_.headers.resize(fields_); }

size_t RequestParser::on_body_impl(string_view body, error_code&) { return Body(body); }

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code&) { return Body(body); }

// Returns the full size even when discarding, which tells the parser that the bytes are consumed.
// It only appends, so the Request's body must be empty when a new message starts.
size_t RequestParser::Body(string_view body) {
  bodyBytes_ += body.size();
  if (!discard_) request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace quorvel::http
