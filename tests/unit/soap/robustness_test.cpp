// Hostile input: many random and mutated request bodies must each give a
// record or a one-line failure text, never a crash (run under the sanitizer
// build to catch memory faults); and the encoder's run-copying escaper must
// agree with a plain character-by-character reference on random bytes.
#include "soap/messages.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvel::soap {
namespace {

// These two must stay above kFragments, which is built from them at start-up; objects in one
// source file are initialised in the order they are defined.
const std::string kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kSvcNs = "http://tempuri.org/";

// Three bodies that between them use a declaration, a byte order mark, a comment, a header, CDATA,
// references, CR LF, default and prefixed namespaces and a padded number, so that mutations start
// close to each of these.
std::vector<std::string> SeedBodies() {
  return {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"" + kEnvNs +
          "\"><soap:Body><Login xmlns=\"" + kSvcNs +
          "\"><udid>d</udid><uid>u</uid><pwd>p</pwd></Login></soap:Body></soap:Envelope>",
      "<s:Envelope xmlns:s=\"" + kEnvNs + "\"><s:Header><h>x</h></s:Header><s:Body><q:Query "
          "xmlns:q=\"" + kSvcNs + "\"><q:sql>select 1 &amp; 2 <![CDATA[<x>]]>&#13;</q:sql>"
          "</q:Query></s:Body></s:Envelope>",
      "\xEF\xBB\xBF<!-- c --><soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body>"
          "<QueryRows xmlns=\"" + kSvcNs + "\"><sql>a\r\nb</sql><maxRows> 12 </maxRows>"
          "</QueryRows><getLastErrorText xmlns=\"" + kSvcNs + "\"/></soap:Body></soap:Envelope>",
  };
}

// Pieces that steer mutations toward the reader's interesting paths.
const std::vector<std::string> kFragments = {
    "<", ">", "/>", "</", "&", ";", "&amp;", "&#x", "&#", "&lol;", "<![CDATA[", "]]>", "<!--",
    "-->", "<?", "?>", "<!DOCTYPE x [<!ENTITY a \"b\">]>", "xmlns=\"\"", " xmlns:p=\"\"",
    " xmlns:soap=\"" + kEnvNs + "\"", " xmlns=\"" + kSvcNs + "\"", "<maxRows>", "</maxRows>",
    "<sql>", "</sql>", "<Login>", "</Login>", "\r", "\r\n", "\xC3", "\xED\xA0\x80",
    "\xEF\xBF\xBE", "\xFF", std::string(1, '\0'), "\"", "'", "=", ":", "p:", "<?xml version=\"1.1\"?>",
};

// Takes the body by value, so the seed stays intact, and the generator by reference, so each call
// continues the one random sequence.
std::string Mutate(std::string body, std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // One to four changes, applied one after another to the same body.
  int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    // May equal body.size(), which suits insertion and cutting; the steps that need an existing
    // byte check for it. The body can be empty here after an earlier cut.
    size_t at = body.empty() ? 0 : pick(body.size() + 1);
    switch (pick(6)) {
      case 0:  // flip a byte
        if (!body.empty()) body[pick(body.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // insert a fragment
        body.insert(at, kFragments[pick(kFragments.size())]);
        break;
      case 2: {  // delete a range
        size_t len = pick(16) + 1;
        if (at < body.size()) body.erase(at, len);
        break;
      }
      case 3: {  // duplicate a range
        // Copies 1 to 40 bytes, fewer near the end, and puts the copy right before the original,
        // which can repeat attributes or tags. substr returns a separate string, so inserting into
        // body does not disturb it.
        if (at < body.size()) body.insert(at, body.substr(at, pick(40) + 1));
        break;
      }
      case 4:  // cut off
        // at is never past the end, so this only shortens; at 0 it empties the body.
        body.resize(at);
        break;
      case 5:  // random bytes
        // Inserts one to eight bytes at the same position. begin() is taken anew each time because
        // an insertion may move the buffer.
        for (size_t n = pick(8) + 1; n > 0; --n) body.insert(body.begin() + at, static_cast<char>(pick(256)));
        break;
    }
  }
  return body;
}

// Returns void because the ASSERT macros need that, and so hands back its result through accepted.
// A failed ASSERT leaves only this function, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void ExpectRecordOrOneLineText(const std::string& body, bool& accepted) {
  SOAPEnvelopeRequest envelope;
  Status status = DecodeRequestEnvelope(body, envelope);
  accepted = status.ok();
  if (accepted) return;
  const std::string& text = status.message();
  ASSERT_FALSE(text.empty()) << "body: " << body;
  ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << "text: " << text << "\nbody: " << body;
}

TEST(DecodeRobustness, MutatedAndRandomBodiesGiveARecordOrOneLine) {
  std::mt19937 rng(20240611);  // fixed: a failure must be reproducible
  const std::vector<std::string> seeds = SeedBodies();
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    // Takes the seeds in turn, so each of the three is mutated 10000 times.
    std::string body = Mutate(seeds[i % seeds.size()], rng);
    bool ok = false;
    ASSERT_NO_FATAL_FAILURE(ExpectRecordOrOneLineText(body, ok));
    accepted += ok ? 1 : 0;
  }
  // The mutations must leave many bodies valid, or the reader's accepting
  // paths went untested.
  EXPECT_GT(accepted, 300);
  for (int i = 0; i < 5000; ++i) {
    std::string body(std::uniform_int_distribution<size_t>(0, 200)(rng), '\0');
    for (char& c : body) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    // Every second body puts the bytes behind a correct root start tag, so that the noise is met
    // inside the envelope and not only before it.
    if (i % 2 == 0) body = "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\">" + body;
    bool ok = false;
    ASSERT_NO_FATAL_FAILURE(ExpectRecordOrOneLineText(body, ok));
  }
}

// A plain, slow statement of the escaping rules: decode a code point, then
// decide how to write it.
std::string ReferenceEscape(const std::string& s) {
  // U+FFFD in UTF-8, written in place of what cannot be output.
  const std::string fffd = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The length follows from the lead byte; 0 marks bytes that cannot start a sequence, 0x80 to
    // 0xC1 and 0xF5 to 0xFF.
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = len > 0 && i + len <= s.size();
    // Adds six bits per continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. It stops at
    // the first byte that is not a continuation.
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, which rejects overlong forms: E0 9F BF decodes to
    // 0x7FF, below 0x800. Index 0 only fills the place of an invalid length.
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += fffd;
      // Only one byte is skipped, so the surrogate ED A0 80 yields three replacement characters,
      // one per byte.
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // Tab, LF and CR were handled above. U+FFFE is well-formed UTF-8, so unlike a broken
        // sequence its three bytes give one replacement.
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
          out += fffd;
        } else {
          out += s.substr(i, len);
        }
    }
    i += len;
  }
  return out;
}

TEST(EncodeRobustness, EscapingAgreesWithAPlainReference) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "a", "plain text ", "&", "<", ">", "\"", "'", "\t", "\n", "\r", std::string(1, '\0'),
      "\x01", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
      "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xED\xA0\x80", "\xC0\xAF", "\xE0\x9F\xBF",
      "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82", "\x80", "\xFF",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    // Every tenth value may have up to 3000 pieces, so long strings are tried as well as short
    // ones.
    size_t n = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? 3000 : 40)(rng);
    for (size_t k = 0; k < n; ++k) {
      // About one piece in four is a raw byte, which may complete or break a sequence begun by its
      // neighbour.
      if (rng() % 4 == 0) {
        value += static_cast<char>(rng() % 256);
      } else {
        value += pieces[rng() % pieces.size()];
      }
    }
    SOAPEnvelopeResponse envelope = NewResponseEnvelope();
    envelope.Body.GetLastErrorText.emplace().GetLastErrorTextResult = value;
    std::string xml = EncodeResponseEnvelope(envelope);
    const std::string open = "<getLastErrorTextResult>";
    size_t from = xml.find(open);
    // An empty result is expected to leave the element out altogether, so there is nothing to
    // compare.
    if (value.empty()) {
      ASSERT_EQ(from, std::string::npos);
      continue;
    }
    ASSERT_NE(from, std::string::npos);
    // Searches from the end. Escaped text holds no raw "<", so the slice between the tags is
    // exactly the escaped value.
    size_t to = xml.rfind("</getLastErrorTextResult>");
    ASSERT_EQ(xml.substr(from + open.size(), to - from - open.size()), ReferenceEscape(value))
        << "case " << i;
  }
}

}  // namespace
}  // namespace quorvel::soap
