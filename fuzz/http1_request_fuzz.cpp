// The HTTP/1 request parser on any bytes, fed in pieces whose sizes the
// input chooses, as socket reads would cut it: the pieces must read exactly
// as the whole does (the same request, or an error), and the body never
// exceeds its limit. One thing may differ: a fault in the request line is
// found at once when the line arrives with the first bytes, but only once
// the whole head is there otherwise, so one way may still wait for more
// where the other has already refused the request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"

namespace {

namespace bhttp = boost::beast::http;
using quorvel::http::Request;
using quorvel::http::RequestParser;

constexpr uint64_t kBodyLimit = 64 * 1024;

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Outcome {
  Request request;
  boost::system::error_code ec;  // need_more when the input ended first
  bool done = false;
};

// Feeds `bytes` in pieces of the sizes `cuts` gives in turn (each 1 to 256),
// the unused rest offered again with the next piece, as the session does.
Outcome Parse(std::string_view bytes, const std::vector<size_t>& cuts) {
  Outcome out;
  RequestParser parser(out.request);
  parser.header_limit(16 * 1024);
  parser.body_limit(kBodyLimit);
  std::string pending;
  size_t at = 0;
  size_t turn = 0;
  for (;;) {
    if (at < bytes.size()) {
      size_t n = std::min(cuts[turn++ % cuts.size()], bytes.size() - at);
      pending.append(bytes.substr(at, n));
      at += n;
    }
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_more && at < bytes.size()) continue;
    if (!ec && parser.is_done()) {
      out.done = true;
      return out;
    }
    if (!ec && used != 0) continue;
    if (!ec && at < bytes.size()) continue;
    out.ec = ec ? ec : bhttp::error::need_more;
    return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses how many of the next bytes are piece sizes.
  size_t cutBytes = std::min<size_t>(data[0] % 8 + 1, size - 1);
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= cutBytes; ++i) cuts.push_back(data[i] + 1u);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cutBytes, size - 1 - cutBytes);

  Outcome whole = Parse(bytes, {bytes.size() + 1});
  Outcome pieces = Parse(bytes, cuts);
  Check(whole.done == pieces.done);
  // Both refused, both waiting, or one refused while the other waits.
  Check(whole.done || (whole.ec && pieces.ec));
  Check(whole.request.body.size() <= kBodyLimit && pieces.request.body.size() <= kBodyLimit);
  if (whole.done) {
    Check(whole.request.method == pieces.request.method);
    Check(whole.request.target == pieces.request.target);
    Check(whole.request.version == pieces.request.version);
    Check(whole.request.body == pieces.request.body);
    Check(whole.request.headers.size() == pieces.request.headers.size());
    for (size_t i = 0; i < whole.request.headers.size(); ++i) {
      Check(whole.request.headers[i].name == pieces.request.headers[i].name);
      Check(whole.request.headers[i].value == pieces.request.headers[i].value);
    }
  }
  return 0;
}
