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
  std::string host;  // host, or host:port, as written ([v6]:port keeps its brackets), decoded
  std::string path;  // decoded
  // The path as written, kept only when it differs from the default escaping of `path` (so that
  // "a%2Fb" stays one segment when written out again).
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path": no authority was written
  bool force_query = false;  // a lone "?" ends the URL
  std::string raw_query;
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written, kept only when it differs from the default escaping

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or empty.
  std::string Port() const;
  // The path as it goes out: `raw_path` when that is a valid form of `path`, else `path` escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL written out: path and user information escaped ("a b" as a%20b, "***" as
  // %2A%2A%2A).
  std::string String() const;
  // The query parameters; malformed pairs are left out.
  std::map<std::string, std::vector<std::string>> Query() const;
};

// Parses an absolute or relative URL reference. A host with a port but no scheme
// ("10.0.0.1:8080") does not parse; a leading name of letters followed by ":" is a scheme.
// Error texts never carry a password that the input held.
Result<Url> Parse(std::string_view text);

// Query parameters; each key may repeat.
using Values = std::map<std::string, std::vector<std::string>>;
// Fails on the first malformed pair ("invalid URL escape", a ";" separator).
Result<Values> ParseQuery(std::string_view query);
// Form encoding, keys sorted, blank as "+".
std::string Encode(const Values& values);

// Form encoding of one text (a blank as "+", other reserved characters as %XX).
std::string QueryEscape(std::string_view text);
// `text` as one segment of a path: escaped as a path is written out ("?" as %3F, "#" as %23,
// "%" as %25, a blank as %20), and "/" as %2F, so that it reads back as exactly `text`.
std::string PathSegmentEscape(std::string_view text);
// The reverse of QueryEscape ("+" as a blank).
Result<std::string> QueryUnescape(std::string_view text);

// What replaces a password (or another credential) in text bound for a log.
inline constexpr std::string_view kPasswordMask = "***";

// Credentials in text bound for a log. A password is replaced by kPasswordMask and the user name
// beside it kept ("alice:***@"); a user name without a password (or with an empty one) is what
// authenticates, a token as a rule, and is replaced whole ("***@").

// `text` with any user information masked as above, also when the text does not parse as a URL
// or is a message that quotes one; for error texts and logs.
std::string Redact(std::string_view text);

// An authority ("user:secret@host:port", "token@host", or a bare host) with its user
// information masked as above; a password is everything between the first ":" and the last "@".
// Without user information the text comes back as it is.
std::string MaskUserInfo(std::string_view authority);

// The user name as a log may show it: the name when a password goes with it, else
// kPasswordMask (empty when the name is empty).
std::string LoggedUserName(const UserInfo& user);

// The form of a proxy URL that may appear in logs: written out by the URL rules, with the user
// information masked as above; the mask reads as it is ("alice:***@", "***@"), not escaped. A
// text that is no URL is masked as Redact does.
std::string MaskProxyUrl(std::string_view proxy_url);

}  // namespace velthorin::url
