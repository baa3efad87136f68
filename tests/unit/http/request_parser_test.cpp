// The HTTP/1 request parser on its own: requests fed whole or in pieces
// read the same, and a body takes the memory of what arrived, not of what
// its head declares.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

namespace bhttp = boost::beast::http;

// Feeds `bytes` in pieces of at most `piece` bytes, as the session does
// (unused bytes are offered again with the next piece). Returns the error
// that stopped it, or none once the message is done.
boost::system::error_code Feed(RequestParser& parser, const std::string& bytes, size_t piece) {
  std::string pending;
  size_t at = 0;
  while (!parser.is_done()) {
    if (at < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - at);
      pending.append(bytes, at, n);
      at += n;
    } else if (pending.empty()) {
      return bhttp::error::need_more;
    }
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_more) {
      if (at >= bytes.size()) return ec;
      continue;
    }
    if (ec) return ec;
  }
  return {};
}

RequestParser Fresh(Request& request) {
  RequestParser parser(request);
  parser.header_limit(1024 * 1024);
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  return parser;
}

TEST(RequestParser, PiecesReadAsTheWhole) {
  const std::string requests[] = {
      "POST /a?b=1 HTTP/1.1\r\nHost: h\r\nX-Two: 2\r\nContent-Length: 5\r\n\r\nhello",
      "put /b HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n",
      "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nExpect: other\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& bytes : requests) {
    Request whole;
    RequestParser wholeParser = Fresh(whole);
    ASSERT_FALSE(Feed(wholeParser, bytes, bytes.size())) << bytes;
    for (size_t piece : {1u, 2u, 7u}) {
      SCOPED_TRACE(bytes.substr(0, 8) + " in pieces of " + std::to_string(piece));
      Request split;
      RequestParser splitParser = Fresh(split);
      ASSERT_FALSE(Feed(splitParser, bytes, piece));
      EXPECT_EQ(split.method, whole.method);
      EXPECT_EQ(split.target, whole.target);
      EXPECT_EQ(split.version, whole.version);
      EXPECT_EQ(split.body, whole.body);
      ASSERT_EQ(split.headers.size(), whole.headers.size());
      for (size_t i = 0; i < split.headers.size(); ++i) {
        EXPECT_EQ(split.headers[i].name, whole.headers[i].name);
        EXPECT_EQ(split.headers[i].value, whole.headers[i].value);
      }
      EXPECT_EQ(splitParser.ExpectsContinue(), wholeParser.ExpectsContinue());
    }
  }
  Request chunked;
  RequestParser parser = Fresh(chunked);
  ASSERT_FALSE(Feed(parser, requests[1], 3));
  EXPECT_EQ(chunked.method, "put");
  EXPECT_EQ(chunked.body, "abcde");
  Request expecting;
  RequestParser expectingParser = Fresh(expecting);
  ASSERT_FALSE(Feed(expectingParser, requests[2], 100));
  EXPECT_TRUE(expectingParser.ExpectsContinue()) << "the first Expect header decides";
}

// A head that declares 60 MB and ten bytes of body cost ten bytes of body,
// not a reservation for what may never come.
TEST(RequestParser, BodyMemoryFollowsWhatArrived) {
  Request request;
  RequestParser parser = Fresh(request);
  EXPECT_EQ(Feed(parser, "POST / HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n0123456789", 4096),
            bhttp::error::need_more);
  EXPECT_EQ(request.body, "0123456789");
  EXPECT_LT(request.body.capacity(), 4096u);

  // A body dropped as it arrives is counted and not kept.
  Request dropped;
  RequestParser dropping = Fresh(dropped);
  ASSERT_EQ(Feed(dropping, "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n", 100), bhttp::error::need_more);
  dropping.DiscardBody();
  ASSERT_FALSE(Feed(dropping, "abcdef", 100));
  EXPECT_EQ(dropping.BodyBytes(), 6u);
  EXPECT_TRUE(dropped.body.empty());
}

}  // namespace
}  // namespace quorvel::http
