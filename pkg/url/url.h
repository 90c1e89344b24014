#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

// URL parsing and serialisation after RFC 3986, with the exact behaviour the program relies on
// for proxy URLs and the deregistration URL.
namespace velthorin::url {

struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // set for "scheme:opaque" forms without "//"
  std::optional<UserInfo> user;
  std::string host;  // host, or host:port, as written ([v6]:port keeps its brackets)
  std::string path;  // decoded
  std::string raw_query;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or empty.
  std::string Port() const;
  // The URL written out: path and user information escaped ("a b" as a%20b, "***" as
  // %2A%2A%2A).
  std::string String() const;
};

// Parses an absolute or relative URL reference. A host with a port but no scheme
// ("10.0.0.1:8080") does not parse; a leading name of letters followed by ":" is a scheme.
Result<Url> Parse(std::string_view text);

// Query parameters; each key may repeat.
using Values = std::map<std::string, std::vector<std::string>>;
Result<Values> ParseQuery(std::string_view query);
// Form encoding, keys sorted, blank as "+".
std::string Encode(const Values& values);

}  // namespace velthorin::url
