// A large body is decoded away from the I/O thread that received it: while
// one that takes long to read is decoded, the other connections of that
// thread are still served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "soap/messages.hpp"
#include "support/http_client.hpp"

namespace quorvel::endpoint_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(EndpointTest, ALargeBodyDoesNotHoldUpTheOtherConnectionsOfItsThread) {
  http::ServerOptions options;
  options.ioThreads = 1;  // every connection shares the thread that receives the large body
  StartWith(FakeTable(recorder_), options);

  // A million attributes: valid, and slow to read.
  std::string body = "<soap:Envelope xmlns:soap=\"" + std::string(kSoapNs) + "\"";
  for (int i = 0; i < 1000000; ++i) body += " a" + std::to_string(i) + "=\"\"";
  body += "><soap:Body>" + Op("getLastErrorText") + "</soap:Body></soap:Envelope>";
  auto start = Clock::now();
  soap::SOAPEnvelopeRequest envelope;
  ASSERT_TRUE(soap::DecodeRequestEnvelope(body, envelope).ok());
  const auto decoding = Clock::now() - start;
  if (decoding < 200ms) GTEST_SKIP() << "reading the body is too quick here to tell";

  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                              "Cookie: session_id=slow\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> sent{false};
  RawReply slowReply;
  std::thread slow([&] {
    std::string received = testing::RawConversation(
        Port(), {request},
        [&](const std::string& r, size_t) {
          sent = true;
          return ParseRawReply(r).size > 0;
        },
        60s);
    slowReply = ParseRawReply(received);
  });
  for (auto deadline = Clock::now() + 30s; !sent && Clock::now() < deadline;) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the server takes the last bytes and starts reading

  start = Clock::now();
  testing::HttpReply quick = Post(RequestEnvelope(Op("getLastErrorText")), {"Cookie: session_id=quick"});
  const auto waited = Clock::now() - start;
  slow.join();

  EXPECT_EQ(quick.status, 200) << quick.error;
  EXPECT_EQ(slowReply.status, 200);
  EXPECT_LT(waited, decoding / 2) << "the small request waited "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                  << " ms; reading the large body takes "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(decoding).count() << " ms";
}

}  // namespace
}  // namespace quorvel::endpoint_test
