// What a hostile body may cost the reader: time in proportion to its length
// however many namespace declarations it holds, no lasting growth of the
// thread's reader after a body of a million attributes, and failure texts
// (which are logged) that quote only a bounded part of what the client sent.
#include "soap/decode_internal.hpp"
#include "soap/messages.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "envelope_samples.hpp"

namespace quorvel::soap {
namespace {

using namespace samples;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `count` prefixes declared on the envelope and `count` elements in the body
// that use them, then a Login: each element's name is looked up among all
// the declarations in scope.
std::string ManyDeclarations(int count) {
  std::string body = "<s:Envelope xmlns:s=\"" + kEnvNs + "\"";
  for (int i = 0; i < count; ++i) body += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  body += "><s:Body>";
  for (int i = 0; i < count; ++i) body += "<p" + std::to_string(count - 1 - i) + ":x/>";
  body += "<Login xmlns=\"" + kSvcNs + "\"><uid>u</uid></Login></s:Body></s:Envelope>";
  return body;
}

// Reading a body with 200,000 declarations in scope of 200,000 elements: a
// lookup that walks the declarations takes forty billion steps (40 s of CPU
// here); one that does not, well under a second. The bound is generous for
// sanitizer builds and a busy machine, and counts this thread's CPU time
// only.
TEST(DecodeCosts, NamespaceLookupDoesNotGrowWithTheDeclarationsInScope) {
  const std::string body = ManyDeclarations(200000);
  SOAPEnvelopeRequest envelope;
  double start = ThreadCpuSeconds();
  Status status = DecodeRequestEnvelope(body, envelope);
  double seconds = ThreadCpuSeconds() - start;
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(envelope.Body.Login);
  EXPECT_EQ(envelope.Body.Login->Uid, "u");
  EXPECT_LT(seconds, 10.0) << "body of " << body.size() << " bytes";
}

// A parser that read a body of a million attribute names keeps tables for
// them, and resetting such a parser clears them in full every time; the
// thread must not keep it.
TEST(DecodeCosts, AReaderThatGrewIsNotKept) {
  const std::string small = "<s:Envelope xmlns:s=\"" + kEnvNs + "\" a=\"1\"><s:Body><Login xmlns=\"" + kSvcNs +
                            "\"><uid>u</uid></Login></s:Body></s:Envelope>";
  SOAPEnvelopeRequest envelope;
  ASSERT_TRUE(detail::DecodeRequestEnvelopeSlow(small, envelope).ok());
  const size_t usual = detail::ThreadReaderBytes();
  EXPECT_GT(usual, 0u) << "the reader is kept for the next body";

  std::string big = "<s:Envelope xmlns:s=\"" + kEnvNs + "\"";
  for (int i = 0; i < 1000000; ++i) big += " a" + std::to_string(i) + "=\"\"";
  big += "><s:Body><Login xmlns=\"" + kSvcNs + "\"/></s:Body></s:Envelope>";
  envelope = {};
  ASSERT_TRUE(DecodeRequestEnvelope(big, envelope).ok());
  EXPECT_LE(detail::ThreadReaderBytes(), usual) << "the grown reader was kept";

  envelope = {};
  ASSERT_TRUE(detail::DecodeRequestEnvelopeSlow(small, envelope).ok());
  EXPECT_EQ(envelope.Body.Login->Uid, "u");
  EXPECT_LE(detail::ThreadReaderBytes(), usual * 2);
}

// The texts that name a wrong root quote the client's name or namespace,
// cut to a few hundred bytes and marked, by both readers.
TEST(DecodeCosts, FailureTextsQuoteABoundedPartOfTheBody) {
  const std::string huge(10 << 20, 'n');
  const std::string cut = std::string(256, 'n') + "...(10485760 bytes)";
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"element name", "<" + huge + "/>", "expected element type <Envelope> but have <" + cut + ">"},
      {"prefixed element name", "<p:" + huge + " xmlns:p=\"" + kEnvNs + "\"/>",
       "expected element type <Envelope> but have <" + cut + ">"},
      {"namespace", "<Envelope xmlns=\"" + huge + "\"/>",
       "expected element <Envelope> in name space " + kEnvNs + " but have " + cut},
      {"short name, whole", "<Envelop/>", "expected element type <Envelope> but have <Envelop>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOAPEnvelopeRequest envelope;
    // Compared within a bound, so that a failure does not print megabytes.
    Status both = DecodeRequestEnvelope(c.body, envelope);
    EXPECT_EQ(both.message().substr(0, 1000), c.text);
    Status slow = detail::DecodeRequestEnvelopeSlow(c.body, envelope);
    EXPECT_EQ(slow.message().substr(0, 1000), c.text);
  }
}

}  // namespace
}  // namespace quorvel::soap
