#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

// Who the cloud may reach through this tunnel: allow and deny rules for destinations, and the
// bypass list of the destinations' own HTTP proxy. Rules are parsed once at start-up; matching
// is pure and safe from any thread.
//
// A destination is checked twice. Admit looks at it as the remote client named it, before
// anything is resolved: a name against the name rules, an address written as such against the
// address rules. CheckAddress then looks at every socket address that the dial is about to
// connect to, so that a permitted name that resolves to a denied address (a rebinding record, a
// wildcard, "localhost.") is refused, and so is every other spelling of a denied address
// ("2130706433", "0177.0.0.1", "[::ffff:127.0.0.1]"): the kernel's address is what counts, never
// the text.
namespace velthorin::policy {

// The kind of the error that refuses a destination; its message is "destination not allowed:
// <host:port>", the text that goes back to the tunnel server.
inline constexpr const char* kNotAllowed = "destination not allowed";

// An IPv4 or IPv6 network: the address with its host bits cleared, and the prefix length.
// IPv4-mapped IPv6 forms are held as IPv4.
struct IpNet {
  int family = AF_INET;            // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for AF_INET
  int prefix = 0;

  bool Contains(int family, const uint8_t* addr) const;
};

struct Rule {
  enum class Kind {
    kAny,      // "*": every destination
    kName,     // "app.internal.example": that name
    kSuffix,   // "*.internal.example": the domain and every name under it
    kAddress,  // "10.0.0.0/8", "::1", "[fd00::/8]": addresses
  };
  Kind kind = Kind::kAny;
  std::string text;  // as written (trimmed), for logs and messages
  std::string name;  // kName: the name; kSuffix: the domain; lower case, no trailing dot
  IpNet net;         // kAddress
  uint16_t port_from = 0;
  uint16_t port_to = 65535;

  bool MatchesPort(unsigned port) const { return port >= port_from && port <= port_to; }
};

// One rule: a host name, "*.suffix", "*", an IP address or CIDR (IPv6 in brackets when a port
// follows), with an optional ":port" or ":from-to". The error says what is wrong, without
// repeating the rule.
Result<Rule> ParseRule(std::string_view text);

// A lower-case name without its trailing dot, as rules and destinations are compared.
std::string NormalizeName(std::string_view name);

// What Admit found out about a destination as named; CheckAddress needs it.
struct Admission {
  std::string destination;    // "host:port" as named, for the refusal's text
  bool checked = false;       // false when there are no rules: every address passes
  bool name_allowed = false;  // an allow rule matched the name, or there is no allow rule
};

// Why a destination was refused: the rule that denied it (or that no allow rule matched), and
// the address when the refusal came from one.
struct Refusal {
  std::string rule;
  std::string address;
};

// The refusal that `error` (or an error it wraps) carries, if any.
std::optional<Refusal> RefusalOf(const Error& error);

class Rules {
 public:
  Rules() = default;
  // Every entry of both lists must parse; the error names the list, the rule and the fault:
  // "invalid rule \"10.0.0.0/33\" in deny-destinations: ...".
  static Result<Rules> Parse(const std::vector<std::string>& allow,
                             const std::vector<std::string>& deny);

  bool empty() const { return allow_.empty() && deny_.empty(); }
  const std::vector<Rule>& allow() const { return allow_; }
  const std::vector<Rule>& deny() const { return deny_; }

  // Checks `destination` ("host:port", as the remote client named it) before anything is
  // dialled. A refusal is an error of kind kNotAllowed. A destination that does not split into
  // host and port passes unchecked here: the dial refuses it the same way without rules.
  Result<Admission> Admit(std::string_view destination) const;

  // Checks one socket address that a dial for `admission` is about to connect to.
  Status CheckAddress(const sockaddr* addr, const Admission& admission) const;

 private:
  std::vector<Rule> allow_;
  std::vector<Rule> deny_;
};

// The list of destinations that bypass the destinations' proxy, in the conventional NO_PROXY
// form (split at its commas): names (matching the name and every name under it, with or without a
// leading "."), "*.suffix", addresses, CIDRs, "*" for all, each with an optional ":port".
// Names are compared as written, never resolved.
class Bypass {
 public:
  static Result<Bypass> Parse(const std::vector<std::string>& entries);
  // Whether the destination ("host:port") is dialled directly.
  bool Matches(std::string_view destination) const;
  bool empty() const { return entries_.empty(); }
  const std::vector<Rule>& entries() const { return entries_; }

 private:
  std::vector<Rule> entries_;
};

}  // namespace velthorin::policy
