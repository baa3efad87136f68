// Reading request envelopes: which forms are accepted and what record each
// gives, which are refused and with what text, and bodies built to break a
// naive reader (deep nesting, entity bombs, garbage after the root).
#include "soap/messages.hpp"

#include "envelope_samples.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::soap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace samples;

TEST(DecodeRequestEnvelope, AcceptedFormsAndTheirRecords) {
  for (const Accepted& c : AcceptedBodies()) {
    SCOPED_TRACE(c.name);
    // A new envelope for each body, so that an operation set by an earlier case cannot appear in
    // this record.
    SOAPEnvelopeRequest envelope;
    Status status = DecodeRequestEnvelope(c.body, envelope);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(Describe(envelope.Body), c.record);
  }
}

TEST(DecodeRequestEnvelope, RefusedFormsAndTheirTexts) {
  for (const Refused& c : RefusedBodies()) {
    SCOPED_TRACE(c.name);
    SOAPEnvelopeRequest envelope;
    Status status = DecodeRequestEnvelope(c.body, envelope);
    ASSERT_FALSE(status.ok()) << "decoded as " << Describe(envelope.Body);
    // For these cases just the beginning of the text is fixed, and what follows it may vary. The
    // others must match to the last byte.
    if (c.prefixOnly) {
      EXPECT_THAT(status.message(), StartsWith(c.text));
    } else {
      EXPECT_EQ(status.message(), c.text);
    }
    EXPECT_EQ(status.message().find('\n'), std::string::npos) << "not one line";
  }
}

TEST(DecodeRequestEnvelope, FailureTextsStayOnOneLine) {
  // 206 bytes long, so a message that quoted it in full would break the limit of 200 bytes checked
  // below.
  const std::string nasty = "1\n2\r3\"" + std::string(200, '9');
  // Three ways for a line break to reach a message: raw in a number field, raw in the encoding
  // name of the XML declaration, and as the reference &#10; in a namespace, which the parser turns
  // into a real line feed before the text is made.
  const std::string bodies[] = {
      Env(Op("QueryRows", "<maxRows>" + nasty + "</maxRows>")),
      "<?xml version=\"1.0\" encoding=\"x\ny\"?>" + Env(""),
      "<e:Envelope xmlns:e=\"urn:a&#10;b\"/>",
  };
  for (const std::string& body : bodies) {
    SOAPEnvelopeRequest envelope;
    Status status = DecodeRequestEnvelope(body, envelope);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message().find_first_of("\r\n"), std::string::npos) << status.message();
    EXPECT_LT(status.message().size(), 200u) << status.message();
  }
}

// 100,000 levels: a reader that recursed per element would overflow the stack.
TEST(DecodeRequestEnvelope, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 100000;
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) open += "<d>";
  for (int i = 0; i < kDepth; ++i) close += "</d>";

  // The records also pin down what is skipped. Field text on both sides of the nested elements is
  // joined while the x inside them is dropped, giving ab. An sql element below the nested levels
  // is not a field of Query, so its value is q and not no.
  struct Case {
    const char* name;
    std::string body;
    std::string record;
  } cases[] = {
      {"inside a field", Env(Op("Execute", "<sql>a" + open + "x" + close + "b</sql>")),
       "Execute{ab}"},
      {"inside the header",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Header>" + open + close +
           "</soap:Header><soap:Body>" + Op("Fetch", "") + "</soap:Body></soap:Envelope>",
       "Fetch"},
      {"inside an operation", Env(Op("Query", open + "<sql>no</sql>" + close + "<sql>q</sql>")),
       "Query{q}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOAPEnvelopeRequest envelope;
    Status status = DecodeRequestEnvelope(c.body, envelope);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(Describe(envelope.Body), c.record);
  }

  // The input ends with all the levels still open. That must come back as a syntax error, again
  // without a stack frame for each level.
  SOAPEnvelopeRequest envelope;
  Status status = DecodeRequestEnvelope(Env(Op("Execute", "<sql>" + open)), envelope);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), StartsWith("XML syntax error on line 1: "));
}

TEST(DecodeRequestEnvelope, LargeFieldTextArrivesWhole) {
  // Built from whole pieces so that it stays valid UTF-8 and references.
  std::string bodyText, expected;
  // 25,000 pieces of each kind. The reference shrinks to one byte and, by XML's rule for line
  // ends, CR LF becomes a single line feed, so 300,000 bytes of input give 175,000 bytes of text.
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: bodyText += "abc"; expected += "abc"; break;
      case 1: bodyText += "\xC3\xA9"; expected += "\xC3\xA9"; break;
      case 2: bodyText += "&amp;"; expected += "&"; break;
      case 3: bodyText += "\r\n"; expected += "\n"; break;
    }
  }
  SOAPEnvelopeRequest envelope;
  Status status = DecodeRequestEnvelope(Env(Op("Execute", "<sql>" + bodyText + "</sql>")), envelope);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(envelope.Body.Execute);
  EXPECT_EQ(envelope.Body.Execute->Sql, expected);
}

// Each thread reuses its parser: a document that failed halfway (a syntax
// error, or a refusal that stops the parser) leaves nothing behind for the
// next one.
TEST(DecodeRequestEnvelope, FailuresLeaveNothingForTheNextDocument) {
  const std::string good = Env(Op("Execute", "<sql>select 1</sql>"));
  // The first body fails after its field text has been read, and that text is the same as in the
  // good document. Text left over in the parser would therefore show as a doubled "select 1".
  const std::string broken[] = {
      Env(Op("Execute", "<sql>select 1</sq>")),
      "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body><x:y/>",
      "<Envelope><Body/></Envelope>",
      Env(Op("Execute", "<sql>\xC3</sql>")),
  };
  // From the second round on, the first broken body also follows the last one, with a good
  // document in between.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& bad : broken) {
      SOAPEnvelopeRequest rejected;
      EXPECT_FALSE(DecodeRequestEnvelope(bad, rejected).ok()) << bad;
      // Separate from the rejected envelope, so whatever is found in it was put there by this
      // call.
      SOAPEnvelopeRequest envelope;
      Status status = DecodeRequestEnvelope(good, envelope);
      ASSERT_TRUE(status.ok()) << "after " << bad << ": " << status.message();
      ASSERT_TRUE(envelope.Body.Execute);
      EXPECT_EQ(envelope.Body.Execute->Sql, "select 1");
    }
  }
}

}  // namespace
}  // namespace quorvel::soap
