// Path cleaning and the redirect target built from it, on any bytes: the
// clean form is clean (cleaning it again changes nothing), and no Location
// the server would send begins with "//" or "/\" or holds a byte a browser
// would drop or read as a slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path_clean.hpp"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::http;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Target target = ParseTarget(input);
  if (!target.ok) return 0;
  Check(!target.path.empty() && target.path.front() == '/');

  std::string clean = CleanPath(target.path);
  Check(!clean.empty() && clean.front() == '/');
  Check(CleanPath(clean) == clean);
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);

  std::string location = RedirectLocation(clean, target.query, target.hasQuery);
  Check(location.rfind("//", 0) != 0 && location.rfind("/\\", 0) != 0);
  for (unsigned char c : location) Check(c > 0x20 && c < 0x7f && c != '\\');
  // The Location names the same path: its own target parses to the clean
  // path (escaped) and needs no further redirect.
  Target back = ParseTarget(location);
  Check(back.ok && CleanPath(back.path) == back.path && back.hasQuery == target.hasQuery);
  Check(RedirectLocation(back.path, back.query, back.hasQuery) == location);
  return 0;
}
