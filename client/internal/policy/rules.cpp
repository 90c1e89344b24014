#include "client/internal/policy/rules.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pkg/net/net.h"

namespace velthorin::policy {
namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
// Kinds of the errors inside a refusal, which carry its rule and address.
constexpr const char* kRuleKind = "refusal rule";
constexpr const char* kAddressKind = "refusal address";
constexpr std::string_view kNoAllowRule = "no allow rule matches";
constexpr std::string_view kNoNameRule =
    "no allow rule names it: behind the destination proxy only name rules can admit a name";

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal port 0-65535, or nothing.
std::optional<unsigned> ParsePortNumber(std::string_view s) {
  if (!IsDigits(s) || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 65535) return std::nullopt;
  return v;
}

Status ParsePorts(std::string_view ports, Rule& rule) {
  if (ports.empty()) return Fail("missing port after \":\"");
  const size_t dash = ports.find('-');
  std::string_view from = ports.substr(0, dash);
  std::string_view to = dash == std::string_view::npos ? from : ports.substr(dash + 1);
  auto lo = ParsePortNumber(from);
  auto hi = ParsePortNumber(to);
  if (!lo || !hi || *lo == 0 || *hi == 0) {
    return Fail(Errorf("invalid port {}: ports are numbers from 1 to 65535", Quote(ports)));
  }
  if (*lo > *hi) return Fail(Errorf("port range {} runs backwards", Quote(ports)));
  rule.port_from = static_cast<uint16_t>(*lo);
  rule.port_to = static_cast<uint16_t>(*hi);
  return {};
}

// An address as the kernel would connect to it: an IPv4-mapped IPv6 address is IPv4.
struct Addr {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};
  unsigned port = 0;
};

Addr FromSockaddr(const sockaddr* sa) {
  Addr a;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
    return a;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  a.port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(a.bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
    return a;
  }
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), in6->sin6_addr.s6_addr, 16);
  return a;
}

bool IsUnspecified(const Addr& a) {
  const size_t n = a.family == AF_INET ? 4 : 16;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + n, [](uint8_t b) { return b == 0; });
}

// Connecting to the unspecified address (0.0.0.0, ::) reaches this machine's loopback on Linux:
// that is the address that counts.
Addr Effective(Addr a) {
  if (!IsUnspecified(a)) return a;
  if (a.family == AF_INET) {
    a.bytes[0] = 127;
    a.bytes[3] = 1;
  } else {
    a.bytes[15] = 1;
  }
  return a;
}

// A strictly written address (four decimal parts for IPv4, no zone for IPv6), as rules take it.
std::optional<IpNet> ParseStrictAddress(const std::string& text) {
  IpNet net;
  if (::inet_pton(AF_INET, text.c_str(), net.addr.data()) == 1) {
    net.family = AF_INET;
    net.prefix = 32;
    return net;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    net.family = AF_INET6;
    std::memcpy(net.addr.data(), a6.s6_addr, 16);
    net.prefix = 128;
    return net;
  }
  return std::nullopt;
}

void ClearHostBits(IpNet& net) {
  const size_t bytes = net.family == AF_INET ? 4 : 16;
  const auto full = static_cast<size_t>(net.prefix / 8);
  if (full >= bytes) return;
  net.addr[full] &= static_cast<uint8_t>(0xFF00u >> (net.prefix % 8));
  std::fill(net.addr.begin() + static_cast<std::ptrdiff_t>(full) + 1, net.addr.end(), 0);
}

Result<IpNet> ParseNet(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  auto net = ParseStrictAddress(addr);
  if (!net) {
    return Fail(
        Errorf("{} is not an IP address (IPv4 is written as four decimal numbers)", Quote(addr)));
  }
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    const int max = net->family == AF_INET ? 32 : 128;
    if (!IsDigits(len) || len.size() > 3 || std::stoi(std::string(len)) > max) {
      return Fail(
          Errorf("invalid prefix length {}: it must be a number from 0 to {}", Quote(len), max));
    }
    net->prefix = std::stoi(std::string(len));
  }
  // An IPv4-mapped network is the IPv4 network it maps, which is what the matcher compares.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (net->family == AF_INET6 && net->prefix >= 96 &&
      std::memcmp(net->addr.data(), kMapped, 12) == 0) {
    IpNet v4;
    v4.family = AF_INET;
    std::copy_n(net->addr.begin() + 12, 4, v4.addr.begin());
    v4.prefix = net->prefix - 96;
    net = v4;
  }
  ClearHostBits(*net);
  return *net;
}

Status CheckLabels(std::string_view name) {
  if (name.empty()) return Fail("empty host name");
  if (name.size() > kMaxNameLength) {
    return Fail(Errorf("host name is longer than {} characters", kMaxNameLength));
  }
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot - start);
    if (label.empty()) return Fail("host name has an empty label");
    if (label.size() > kMaxLabelLength) {
      return Fail(Errorf("label {} is longer than {} characters", Quote(label), kMaxLabelLength));
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return Fail(Errorf("host name holds the character {}", Quote(std::string(1, c))));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

Status CheckName(std::string_view name) {
  if (auto st = CheckLabels(name); !st) return st;
  // "127.1", "2130706433", "0177.0.0.1": the resolver reads them as addresses, but as a rule they
  // would only ever compare as names and match nothing.
  if (IsDigits(name.substr(name.rfind('.') + 1))) {
    return Fail("looks like an IPv4 address but is not written as four decimal numbers (a.b.c.d)");
  }
  return {};
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether an IPv4 parser takes `label` for a number: decimal digits, or "0x" and hex digits
// ("0x" alone too, as URL parsers have it).
bool IsNumberLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
  }
  return IsDigits(label);
}

// The address that inet_aton reads in `text`, which glibc's resolver takes for an address too:
// one to four parts, each decimal, octal with a leading 0, or hex after 0x; the last part fills
// the bytes that the others leave.
std::optional<std::array<uint8_t, 4>> ParseInetAton(std::string_view text) {
  std::vector<uint64_t> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot - start);
    if (part.empty() || parts.size() == 4) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
      if (part.empty()) return std::nullopt;
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (base == 16 && IsHexDigit(c)) {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return std::nullopt;
      }
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      if (value > 0xffffffffu) return std::nullopt;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  static constexpr uint64_t kLastMax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
  if (parts.back() > kLastMax[parts.size() - 1]) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    v |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  v |= static_cast<uint32_t>(parts.back());
  return std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Result<std::string> CanonicalHost(std::string_view host) {
  // Errors quote the host, which comes from outside: only once it is known to be short.
  auto too_long = [] {
    return Fail(
        Errorf("invalid destination host: it is longer than {} characters", kMaxNameLength));
  };
  if (host.find(':') != std::string_view::npos) {
    if (host.size() > kMaxNameLength) return too_long();
    // Only an IPv6 address in brackets holds a colon (SplitHostPort sees to that).
    const size_t percent = host.find('%');
    const std::string address(host.substr(0, percent));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
      return Fail(Errorf("invalid destination host {}: it is no IPv6 address", Quote(host)));
    }
    if (percent != std::string_view::npos && percent + 1 == host.size()) {
      return Fail(Errorf("invalid destination host {}: its zone is empty", Quote(host)));
    }
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    std::string out = std::string("[") + buf;
    if (percent != std::string_view::npos) out += host.substr(percent);
    return out + "]";
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return Fail("invalid destination host: it is empty");
  if (host.size() > kMaxNameLength) return too_long();
  if (host.starts_with('.') || host.find("..") != std::string_view::npos) {
    return Fail(Errorf("invalid destination host {}: it has an empty label", Quote(host)));
  }
  // A name that ends in a number is an IPv4 address to a resolver or proxy, or nothing at all.
  if (IsNumberLabel(host.substr(host.rfind('.') + 1))) {
    auto v4 = ParseInetAton(host);
    if (!v4) {
      return Fail(Errorf("invalid destination host {}: it ends in a number but is no IPv4 address",
                         Quote(host)));
    }
    return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  return NormalizeName(host);
}

std::string_view HostKindError(std::string_view host) {
  if (host.find('*') != std::string_view::npos) {
    return "a wildcard may only stand alone (*) or as the first label (*.example.com)";
  }
  return {};
}

std::string DenyText(const Rule& rule) { return "deny " + rule.text; }

bool NameMatches(const Rule& rule, std::string_view name) {
  switch (rule.kind) {
    case Rule::Kind::kAny:
      return true;
    case Rule::Kind::kName:
      return name == rule.name;
    case Rule::Kind::kSuffix:
      return name == rule.name || (name.size() > rule.name.size() && name.ends_with(rule.name) &&
                                   name[name.size() - rule.name.size() - 1] == '.');
    case Rule::Kind::kAddress:
      return false;
  }
  return false;
}

bool AddressMatches(const Rule& rule, const Addr& a) {
  return rule.kind == Rule::Kind::kAddress && rule.MatchesPort(a.port) &&
         rule.net.Contains(a.family, a.bytes.data());
}

// The address that a canonical host names, or nothing for a name.
std::optional<sockaddr_storage> LiteralAddress(const std::string& host, unsigned port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
  }
  if (host.find(':') == std::string::npos) return std::nullopt;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // A zone says where an address is reached, not which address it is.
  if (::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &in6->sin6_addr) != 1) {
    return std::nullopt;
  }
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  return ss;
}

// Whether a deny rule refuses the socket address `sa`, as written or as the kernel would reach it
// (the unspecified address is loopback); anything but IPv4 and IPv6 is refused.
Status CheckDenied(const std::vector<Rule>& deny, const sockaddr* sa,
                   std::string_view destination) {
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
    return Fail(RefusalError(destination, "not an IP address", net::SockaddrText(sa)));
  }
  const Addr literal = FromSockaddr(sa);
  const Addr effective = Effective(literal);
  for (const Rule& rule : deny) {
    if (AddressMatches(rule, literal) || AddressMatches(rule, effective)) {
      return Fail(RefusalError(destination, DenyText(rule), net::SockaddrText(sa)));
    }
  }
  return {};
}

}  // namespace

bool IpNet::Contains(int fam, const uint8_t* a) const {
  if (fam != family) return false;
  const int full = prefix / 8;
  if (std::memcmp(a, addr.data(), static_cast<size_t>(full)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (a[full] & mask) == addr[static_cast<size_t>(full)];
}

std::string NormalizeName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Rule> ParseRule(std::string_view text) {
  text = Trim(text);
  Rule rule;
  rule.text = std::string(text);
  if (text.empty()) return Fail("empty rule");

  std::string_view host = text;
  std::optional<std::string_view> ports;
  bool bracketed = false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("missing \"]\"");
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("unexpected {} after \"]\"", Quote(after)));
      ports = after.substr(1);
    }
    bracketed = true;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    ports = text.substr(colon + 1);
  }
  // Otherwise several colons: an IPv6 address or network without a port.
  if (ports) {
    if (auto st = ParsePorts(*ports, rule); !st) return Fail(std::move(st).error());
  }
  if (host.empty()) return Fail("missing host");

  const bool looks_numeric = host.find(':') != std::string_view::npos ||
                             host.find('/') != std::string_view::npos ||
                             ParseStrictAddress(std::string(host)).has_value();
  if (bracketed || looks_numeric) {
    auto net = ParseNet(host);
    if (!net) return Fail(std::move(net).error());
    if (bracketed && net->family != AF_INET6 && host.find(':') == std::string_view::npos) {
      return Fail("brackets are for IPv6 addresses only");
    }
    rule.kind = Rule::Kind::kAddress;
    rule.net = *net;
    return rule;
  }
  if (host == "*") {
    rule.kind = Rule::Kind::kAny;
    return rule;
  }
  std::string name = NormalizeName(host);
  if (name.starts_with("*.")) {
    rule.kind = Rule::Kind::kSuffix;
    name.erase(0, 2);
  } else {
    rule.kind = Rule::Kind::kName;
  }
  if (auto why = HostKindError(name); !why.empty()) return Fail(std::string(why));
  if (auto st = CheckName(name); !st) return Fail(std::move(st).error());
  rule.name = std::move(name);
  return rule;
}

Error RefusalError(std::string_view destination, std::string_view rule, std::string address) {
  Error why = address.empty()
                  ? Error(std::string(rule))
                  : Error(std::string(rule), Error(std::move(address)).WithKind(kAddressKind));
  return Error(fmt::format("{}: {}", kNotAllowed, destination), std::move(why).WithKind(kRuleKind))
      .WithKind(kNotAllowed);
}

bool IsAddress(std::string_view host) { return LiteralAddress(std::string(host), 0).has_value(); }

Result<std::string> CanonicalDestination(std::string_view destination) {
  auto split = net::SplitHostPort(destination);
  if (!split) return std::string(destination);
  auto host = CanonicalHost(split->first);
  if (!host) return Fail(std::move(host).error());
  std::string port = split->second;
  if (IsDigits(port)) {
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  }
  return fmt::format("{}:{}", *host, port);
}

std::optional<Refusal> RefusalOf(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() != kNotAllowed) continue;
    const Error* rule = e->cause();
    if (rule == nullptr || rule->kind() != kRuleKind) return std::nullopt;
    Refusal r{rule->message(), {}};
    if (const Error* addr = rule->cause(); addr != nullptr && addr->kind() == kAddressKind) {
      r.address = addr->message();
    }
    return r;
  }
  return std::nullopt;
}

Result<Rules> Rules::Parse(const std::vector<std::string>& allow,
                           const std::vector<std::string>& deny) {
  Rules rules;
  struct List {
    const std::vector<std::string>& texts;
    std::string_view option;
    std::vector<Rule>& out;
  };
  for (const List& list : {List{allow, "allow-destinations", rules.allow_},
                           List{deny, "deny-destinations", rules.deny_}}) {
    for (const std::string& text : list.texts) {
      auto rule = ParseRule(text);
      if (!rule) {
        return Fail(Errorf("invalid rule {} in {}: {}", Quote(Trim(text)), list.option,
                           rule.error().message()));
      }
      list.out.push_back(std::move(*rule));
    }
  }
  return rules;
}

bool Rules::HasNameRules() const {
  auto named = [](const Rule& r) {
    return r.kind == Rule::Kind::kName || r.kind == Rule::Kind::kSuffix;
  };
  return std::any_of(allow_.begin(), allow_.end(), named) ||
         std::any_of(deny_.begin(), deny_.end(), named);
}

bool Rules::AllowsOnlyAddresses() const {
  return !allow_.empty() && std::all_of(allow_.begin(), allow_.end(), [](const Rule& r) {
    return r.kind == Rule::Kind::kAddress;
  });
}

Result<Admission> Rules::Admit(std::string_view named, const Route& route) const {
  Admission admission{std::string(named), false, true, route.via_proxy, {}, {}};
  if (empty()) return admission;
  // The text as passed names the destination in a refusal; callers pass the canonical form, and
  // the rules judge that form whatever they pass.
  auto canonical = CanonicalDestination(named);
  if (!canonical) return Fail(RefusalError(named, canonical.error().message()));
  auto split = net::SplitHostPort(*canonical);
  if (!split) return admission;  // the dial fails on it as it would without rules
  admission.checked = true;
  // The resolver would also take a service name ("https") or a number out of range; rules compare
  // ports as numbers, so only a number is let through.
  auto port = ParsePortNumber(split->second);
  if (!port) return Fail(RefusalError(named, "the port is not a number from 0 to 65535"));
  const std::string& host = split->first;

  if (const auto literal = LiteralAddress(host, *port)) {
    // An address is judged by the address rules (and "*"), whichever way it is dialled: a proxy
    // would connect to it out of sight.
    auto any = [&](const Rule& rule) {
      return rule.kind == Rule::Kind::kAny && rule.MatchesPort(*port);
    };
    for (const Rule& rule : deny_) {
      if (any(rule)) return Fail(RefusalError(named, DenyText(rule)));
    }
    admission.name_allowed = allow_.empty() || std::any_of(allow_.begin(), allow_.end(), any);
    if (auto st = CheckAddress(reinterpret_cast<const sockaddr*>(&*literal), admission); !st) {
      return Fail(std::move(st).error());
    }
    return admission;
  }

  // A name: first by name, so that a name which no rule could admit is never looked up.
  auto denied_by = [&](std::string_view name) -> const Rule* {
    for (const Rule& rule : deny_) {
      if (rule.MatchesPort(*port) && NameMatches(rule, name)) return &rule;
    }
    return nullptr;
  };
  auto allowed = [&](std::string_view name) {
    return allow_.empty() || std::any_of(allow_.begin(), allow_.end(), [&](const Rule& rule) {
             return rule.MatchesPort(*port) && NameMatches(rule, name);
           });
  };
  // Whether an allow address rule could admit what a name resolves to.
  const bool by_address = std::any_of(allow_.begin(), allow_.end(), [&](const Rule& rule) {
    return rule.kind == Rule::Kind::kAddress && rule.MatchesPort(*port);
  });
  if (auto st = CheckLabels(host); !st) {
    return Fail(RefusalError(named, "not a valid host name: " + st.error().message()));
  }
  if (const Rule* rule = denied_by(host)) return Fail(RefusalError(named, DenyText(*rule)));
  admission.name_allowed = allowed(host);

  if (route.via_proxy) {
    if (!admission.name_allowed) return Fail(RefusalError(named, kNoNameRule));
    return admission;
  }
  if (route.lookups.empty()) {
    if (admission.name_allowed) return admission;
    if (!by_address) return Fail(RefusalError(named, kNoAllowRule));
    admission.unresolved_rule = kNoAllowRule;
    return admission;
  }
  std::string left_out;  // the rule that left out the first name left out
  bool needs_address = false;
  for (const NameLookup& lookup : route.lookups) {
    std::string why;
    if (auto st = CheckLabels(lookup.name); !st) {
      why = "not a valid host name: " + st.error().message();
    } else if (const Rule* rule = denied_by(lookup.name)) {
      why = DenyText(*rule);
    } else if (allowed(lookup.name) || by_address) {
      const bool by_name = allowed(lookup.name);
      admission.lookups.push_back({lookup.name, lookup.hosts_file, by_name});
      needs_address = needs_address || !by_name;
      continue;
    } else {
      why = kNoAllowRule;
    }
    if (left_out.empty()) left_out = std::move(why);
  }
  if (admission.lookups.empty()) return Fail(RefusalError(named, left_out));
  admission.unresolved_rule = !left_out.empty() ? left_out : needs_address ? kNoAllowRule : "";
  return admission;
}

Status Rules::CheckAddress(const sockaddr* sa, const Admission& admission,
                           const NameLookup& looked_up) const {
  return CheckAddress(sa, admission, looked_up.name_allowed);
}

Status Rules::CheckAddress(const sockaddr* sa, const Admission& admission) const {
  return CheckAddress(sa, admission, admission.name_allowed);
}

Status Rules::CheckAddress(const sockaddr* sa, const Admission& admission,
                           bool name_allowed) const {
  if (!admission.checked) return {};
  if (auto st = CheckDenied(deny_, sa, admission.destination); !st) return st;
  if (name_allowed) return {};
  const Addr effective = Effective(FromSockaddr(sa));
  for (const Rule& rule : allow_) {
    if (rule.kind == Rule::Kind::kAny ? rule.MatchesPort(effective.port)
                                      : AddressMatches(rule, effective)) {
      return {};
    }
  }
  return Fail(RefusalError(admission.destination, kNoAllowRule, net::SockaddrText(sa)));
}

Status Rules::CheckProxyAddress(const sockaddr* sa, const Admission& admission) const {
  if (!admission.checked) return {};
  return CheckDenied(deny_, sa, admission.destination);
}

Result<Bypass> Bypass::Parse(const std::vector<std::string>& entries) {
  Bypass bypass;
  for (const std::string& entry : entries) {
    std::string_view text = Trim(entry);
    if (text.empty()) continue;
    // ".example.com" and "example.com" alike cover the domain and every name under it.
    std::string as_rule(text);
    if (as_rule.starts_with('.')) as_rule.erase(0, 1);
    auto rule = ParseRule(as_rule);
    if (!rule) {
      return Fail(Errorf("invalid entry {} in destination-no-proxy: {}", Quote(text),
                         rule.error().message()));
    }
    if (rule->kind == Rule::Kind::kName) rule->kind = Rule::Kind::kSuffix;
    rule->text = std::string(text);
    bypass.entries_.push_back(std::move(*rule));
  }
  return bypass;
}

bool Bypass::Matches(std::string_view destination) const {
  auto canonical = CanonicalDestination(destination);
  if (!canonical) return false;
  auto split = net::SplitHostPort(*canonical);
  if (!split) return false;
  auto port = ParsePortNumber(split->second);
  const std::string& host = split->first;
  const Result<IpNet> address = ParseNet(host.substr(0, host.find('%')));
  for (const Rule& entry : entries_) {
    if (entry.port_from != 0 || entry.port_to != 65535) {
      if (!port || !entry.MatchesPort(*port)) continue;
    }
    if (entry.kind == Rule::Kind::kAddress) {
      if (address && entry.net.Contains(address->family, address->addr.data())) return true;
      continue;
    }
    if (!address && NameMatches(entry, host)) return true;
    if (entry.kind == Rule::Kind::kAny) return true;
  }
  return false;
}

}  // namespace velthorin::policy
