// Serving the shipped WSDL with the address the client asked on.
#include "service/wsdl.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvel::service {
namespace {

constexpr std::string_view kAddressOpen = "<soap:address location=\"";

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// host, IPv4 address or [IPv6 address], then an optional :port of 1 to 5
// digits. Nothing else: no user info, no path, no markup, no blanks.
bool WellFormedHost(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  size_t i = 0;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (i = 1; i < close; ++i) {
      char c = host[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    i = close + 1;
  } else {
    while (i < host.size() && IsHostNameChar(host[i])) ++i;
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  std::string_view port = host.substr(i + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The target's path cannot break out of the attribute: the characters that
// matter in XML are escaped, and a path that is not clean ASCII is replaced
// by "/".
std::string EscapedPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/') return "/";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return "/";
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool AsksForWsdl(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  constexpr std::string_view kWsdl = "wsdl";
  if (query.size() != kWsdl.size()) return false;
  for (size_t i = 0; i < kWsdl.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != kWsdl[i]) return false;
  }
  return true;
}

std::string WsdlAddress(const http::Request& request, std::string_view fallbackHost) {
  std::string address = request.tls ? "https://" : "http://";
  const std::string* host = request.FirstHeader("Host");
  address += host && WellFormedHost(*host) ? std::string_view(*host) : fallbackHost;
  address += EscapedPath(request.target);
  return address;
}

http::Response WsdlResponse(const http::Request& request, std::string_view fallbackHost) {
  // The shipped text names one address; the rest of it is served unchanged.
  struct Split {
    std::string_view before, after;
  };
  static const Split split = [] {
    std::string_view text = WsdlText();
    size_t open = text.find(kAddressOpen);
    size_t start = open == std::string_view::npos ? text.size() : open + kAddressOpen.size();
    size_t end = std::min(text.find('"', start), text.size());
    return Split{text.substr(0, start), text.substr(end)};
  }();
  http::Response r;
  r.AddHeader("Content-Type", "text/xml; charset=utf-8");
  std::string address = WsdlAddress(request, fallbackHost);
  r.body.reserve(split.before.size() + address.size() + split.after.size());
  r.body.append(split.before);
  r.body.append(address);
  r.body.append(split.after);
  return r;
}

std::string ListenHost(std::string_view interfaceAddress, int64_t port) {
  std::string host(interfaceAddress);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "localhost";
  return host + ":" + std::to_string(port);
}

}  // namespace quorvel::service
