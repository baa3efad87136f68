// The HTTP/1 request parser: Beast's basic_parser with callbacks that copy
// the request line, fields and body straight into a Request. Fed by the
// HTTP/1 session from its own buffer; on its own here so that it can be
// tested and fuzzed without a socket.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>

#include "http/server.hpp"

namespace quorvel::http {

// No per-field size limit (Beast's own message container refuses a value
// over 64 KiB by throwing); the caller sets header_limit and body_limit.
// The Request outlives the parser and is reused from one request to the
// next: header entries are overwritten in place, so that their strings keep
// their capacity. The body grows as its bytes arrive, whatever length the
// head declares, so that a request's memory is what it has sent.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The request carries "Expect: 100-continue" (its first Expect header).
  bool ExpectsContinue() const { return expectsContinue_; }

  // From now on body bytes are counted but not kept.
  void DiscardBody() { discard_ = true; }
  // Body bytes parsed so far, kept or not.
  uint64_t BodyBytes() const { return bodyBytes_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  size_t Body(string_view body);

  Request& request_;
  size_t fields_ = 0;
  uint64_t bodyBytes_ = 0;
  bool sawExpect_ = false;
  bool expectsContinue_ = false;
  bool discard_ = false;
};

}  // namespace quorvel::http
