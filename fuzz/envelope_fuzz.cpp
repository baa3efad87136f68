// The request decoder, differentially: the scanner for common envelopes and
// the general (expat) reader must make the same record of every body the
// scanner decides, and agree on refusing it with the same text; the
// decoder that tries one and then the other must end as the general reader
// does. Every failure text is one line of bounded length (it is logged).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "soap/decode_internal.hpp"
#include "soap/messages.hpp"
#include "unit/soap/envelope_dump.hpp"

namespace {

using namespace quorvel;

std::string Outcome(const Status& status, const soap::SOAPEnvelopeRequest& record) {
  return status.ok() ? "ok " + soap::Dump(record) : "failed " + status.message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  soap::SOAPEnvelopeRequest slowRecord;
  Status slow = soap::detail::DecodeRequestEnvelopeSlow(body, slowRecord);
  const std::string expected = Outcome(slow, slowRecord);
  if (!slow.ok()) {
    const std::string& text = slow.message();
    if (text.empty() || text.find('\n') != std::string::npos || text.size() > 1000) {
      fuzz::Fail("a failure text that is empty, long or not one line", text);
    }
  }

  soap::SOAPEnvelopeRequest fastRecord;
  if (std::optional<Status> fast = soap::detail::DecodeRequestEnvelopeFast(body, fastRecord)) {
    std::string got = Outcome(*fast, fastRecord);
    if (got != expected) fuzz::Fail("the scanner and the general reader disagree", got + "\n---\n" + expected);
  }

  soap::SOAPEnvelopeRequest record;
  std::string combined = Outcome(soap::DecodeRequestEnvelope(body, record), record);
  if (combined != expected) fuzz::Fail("the decoder and the general reader disagree", combined + "\n---\n" + expected);
  return 0;
}
