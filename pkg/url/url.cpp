#include "pkg/url/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace velthorin::url {
namespace {

// Which component a text is escaped for; each has its own set of characters that stay as they
// are.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c) || In(c, "-_.~")) return false;
  // Sub-delimiters, ":" and the IPv6 brackets belong to a host as written; "<", ">" and '"'
  // are left alone as well, as browsers do.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (In(c, "$&+,/:;=?@")) {  // reserved characters: each component keeps its own
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return In(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
      case Mode::kZone:
        break;
    }
  }
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // In a host only non-ASCII bytes may be escaped, except "%25", which an IPv6 zone needs
      // for its "%".
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A zone may carry escaped ASCII only where it could not stand as it is; non-ASCII
      // bytes are accepted escaped as well as raw, so a written-out zone reads back.
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  // Sub-delimiters, ":", "@" and the brackets may stand unescaped in a written path or
  // fragment, and "%" escapes are decoded.
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return In(c, "!$&'()*+,;=:@[]%") || !ShouldEscape(c, mode);
  });
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || In(c, "-._:~!$&'()*+,;=%@");
  });
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":". A text
// whose first such run does not end in ":" has no scheme.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
    // An IPv6 zone ("%25" then the zone) has its own escaping rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(std::move(h1).error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return Fail(std::move(h2).error());
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return Fail(std::move(h3).error());
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(std::move(host).error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo");
  UserInfo ui;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(std::move(name).error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return Fail(std::move(password).error());
    ui.password = std::move(*password);
    ui.has_password = true;
  }
  u.user = std::move(ui);
  return {};
}

Status SetPath(std::string_view p, Url& u) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return Fail(std::move(path).error());
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

Status SetFragment(std::string_view f, Url& u) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return Fail(std::move(frag).error());
  u.fragment = std::move(*frag);
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

Result<Url> ParseNoFragment(std::string_view raw) {
  if (HasControlByte(raw)) return Fail("invalid control character in URL");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(std::move(split).error());
  u.scheme.assign(split->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // "scheme:opaque", as in "mailto:x" or a host name read as a scheme.
      u.opaque.assign(rest);
      return u;
    }
    // A relative reference whose first segment holds ":" would read as a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return Fail(std::move(st).error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (auto st = SetPath(rest, u); !st) return Fail(std::move(st).error());
  return u;
}

// "host:port" split at a valid port; brackets of an IPv6 host removed.
std::pair<std::string, std::string> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Url::Hostname() const { return SplitHostPort(host).first; }

std::string Url::Port() const { return SplitHostPort(host).second; }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool wrote_authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        wrote_authority = true;
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, Mode::kUserPassword);
          if (user->has_password) {
            out.push_back(':');
            out += Escape(user->password, Mode::kUserPassword);
          }
          out.push_back('@');
        }
        out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (!wrote_authority && p.starts_with("//")) {
      // Without an authority in front, a path that begins with "//" would read back as one.
      p.replace(1, 1, "%2F");
    }
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read back as a scheme; escaping
      // those colons keeps the path as it is (a "./" in front would change it).
      const size_t end = std::min(p.find('/'), p.size());
      std::string first;
      for (size_t i = 0; i < end; ++i) {
        if (p[i] == ':') {
          first += "%3A";
        } else {
          first.push_back(p[i]);
        }
      }
      p.replace(0, end, first);
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(EscapedFragment());
  return out;
}

std::map<std::string, std::vector<std::string>> Url::Query() const {
  Values values;
  std::string_view q = raw_query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

Result<Url> Parse(std::string_view text) {
  const size_t hash = text.find('#');
  auto u = ParseNoFragment(text.substr(0, hash));
  if (u && hash != std::string_view::npos) {
    if (auto st = SetFragment(text.substr(hash + 1), *u); !st) {
      u = Fail(std::move(st).error());
    }
  }
  if (!u) {
    return Fail(Error(fmt::format("parse {}: {}", Quote(Redact(text)), u.error().message())));
  }
  return u;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(std::move(key).error());
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(std::move(value).error());
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map iterates in key order
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out.append(k).push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

std::string PathSegmentEscape(std::string_view text) {
  // A path leaves "/" as it is; every other character that Escape leaves alone may stand in a
  // segment.
  std::string out;
  for (char c : Escape(text, Mode::kPath)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, Mode::kQueryComponent);
}

std::string Redact(std::string_view text) {
  // Deliberately generous: whatever could be user information before the last "@" is hidden,
  // whether or not the text is a valid URL.
  const size_t slashes = text.find("//");
  size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  // Without "//" the text may be a message that quotes the URL: a user name alone then begins
  // after the last blank or quote. (A password, which may hold blanks, is hidden from the first
  // ":" on, as MaskUserInfo does.)
  if (slashes == std::string_view::npos && text.substr(0, at).find(':') == std::string_view::npos) {
    const size_t delimiter = text.substr(0, at).find_last_of(" \t\"'");
    if (delimiter != std::string_view::npos) start = delimiter + 1;
  }
  return std::string(text.substr(0, start)) + MaskUserInfo(text.substr(start));
}

std::string MaskUserInfo(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  std::string out;
  if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
    out = userinfo.substr(0, colon + 1);  // the user name stays beside a password
  } else if (userinfo.substr(0, colon).empty()) {
    return std::string(authority);  // no name and no password: nothing to hide
  }
  // Without a password the name is what authenticates (a token, as a rule): hidden whole.
  out += kPasswordMask;
  out += authority.substr(at);
  return out;
}

std::string LoggedUserName(const UserInfo& user) {
  if (user.has_password && !user.password.empty()) return user.username;
  return user.username.empty() ? std::string() : std::string(kPasswordMask);
}

std::string MaskProxyUrl(std::string_view proxy_url) {
  auto u = Parse(proxy_url);
  // Even a text that is no URL may hold credentials ("user:secret@10.0.0.1:8080",
  // "token@proxy"), and it is bound for a log.
  if (!u) return Redact(proxy_url);
  if (!u->user) return Redact(u->String());
  const bool keeps_name = u->user->has_password && !u->user->password.empty();
  if (!keeps_name && u->user->username.empty()) return u->String();  // nothing to hide
  const std::string name = keeps_name ? u->user->username : std::string(kPasswordMask);
  u->user->username = name;
  u->user->password = keeps_name ? std::string(kPasswordMask) : std::string();
  u->user->has_password = keeps_name;
  // The URL rules escape "*" in user information; a log shows the mask as it reads.
  std::string out = u->String();
  const std::string escaped = Escape(kPasswordMask, Mode::kUserPassword);
  const std::string before = keeps_name ? Escape(name, Mode::kUserPassword) + ":" : "";
  const size_t at = out.find("//" + before + escaped + "@");
  if (at != std::string::npos) out.replace(at + 2 + before.size(), escaped.size(), kPasswordMask);
  return out;
}

}  // namespace velthorin::url
