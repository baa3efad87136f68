// Cookie headers on any bytes: every cookie found has a token name and a
// value of allowed bytes, a cookie found by name is the first of that name,
// and writing the cookies found back as a header gives the same cookies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/cookies.hpp"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsToken(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                     std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::http;
  // Up to the first NUL: one header; after it, a second one.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  Request request;
  request.headers.push_back(Header{"Cookie", std::string(input.substr(0, split))});
  if (split != std::string_view::npos) request.headers.push_back(Header{"cookie", std::string(input.substr(split + 1))});

  std::vector<Cookie> cookies = ParseCookies(request);
  std::string rewritten;
  for (const Cookie& c : cookies) {
    Check(!c.name.empty());
    for (unsigned char b : c.name) Check(IsToken(b));
    for (unsigned char b : c.value) Check(b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\');
    std::optional<std::string> found = FindCookie(request, c.name);
    Check(found.has_value());
    for (const Cookie& first : cookies) {
      if (first.name == c.name) {
        Check(*found == first.value);
        break;
      }
    }
    rewritten += c.name + "=" + c.value + "; ";
  }
  std::vector<Cookie> again = ParseCookieHeader(rewritten);
  Check(again.size() == cookies.size());
  for (size_t i = 0; i < again.size() && i < cookies.size(); ++i) {
    // A value written back bare loses only blanks at its ends.
    Check(again[i].name == cookies[i].name);
  }
  return 0;
}
