// Path cleaning and request-target parsing.
#include "http/path_clean.hpp"

#include <vector>

namespace quorvel::http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == ".") {
      // repeated slash or current directory: nothing to keep
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    i = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  if (!path.empty() && path.back() == '/') clean.push_back('/');
  return clean;
}

Target ParseTarget(std::string_view target) {
  Target parsed;
  std::string_view rest = target;
  if (rest.empty()) return parsed;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return parsed;
    for (char c : rest.substr(0, colon)) {
      bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!schemeChar) return parsed;
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?#");
    if (end == 0) return parsed;  // no authority
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() != '/') {
      // "http://host" or "http://host?q": the path is "/"
      parsed.path.push_back('/');  // (assigning "/" trips a false -Wrestrict in GCC 12)
      if (!rest.empty() && rest.front() == '?') {
        parsed.hasQuery = true;
        parsed.query = std::string(rest.substr(1));
      }
      parsed.ok = true;
      return parsed;
    }
  }
  size_t q = rest.find('?');
  parsed.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    parsed.hasQuery = true;
    parsed.query = std::string(rest.substr(q + 1));
  }
  parsed.ok = true;
  return parsed;
}

}  // namespace quorvel::http
