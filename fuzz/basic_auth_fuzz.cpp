// Basic credentials on any bytes: whatever parses holds a user without a
// colon, and encoding what was decoded gives a text that decodes the same;
// and any user and password, encoded, parse back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/basic_auth.hpp"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

std::string Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::http;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> decoded = DecodeBase64(input)) {
    Check(decoded->size() == input.size() / 4 * 3 - (input.size() >= 1 && input.back() == '=') -
                                 (input.size() >= 2 && input[input.size() - 2] == '='));
    Check(DecodeBase64(Encode(*decoded)) == decoded);
  }
  if (std::optional<BasicCredentials> credentials = ParseBasicAuth(input)) {
    Check(credentials->user.find(':') == std::string::npos);
    std::optional<BasicCredentials> again = ParseBasicAuth("Basic " + Encode(credentials->user + ":" + credentials->password));
    Check(again && again->user == credentials->user && again->password == credentials->password);
  }

  // The input as a user and password (split at its first NUL).
  size_t split = input.find('\0');
  std::string user(input.substr(0, split));
  std::string password(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  if (user.find(':') == std::string::npos) {
    std::optional<BasicCredentials> parsed = ParseBasicAuth("bAsIc " + Encode(user + ":" + password));
    Check(parsed && parsed->user == user && parsed->password == password);
    Check(ConstantTimeEquals(parsed->password, password) && (password.empty() || !ConstantTimeEquals(user + "x", user)));
  }
  return 0;
}
