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
// A destination is first brought into its one canonical form (CanonicalDestination), and that
// form is what the rules judge, the log names, the refusal quotes and the dial uses, the text
// sent to a proxy included: a host is never judged in one spelling and dialled in another.
//
// A destination is then checked twice. Admit looks at it before anything is resolved: a name
// against the name rules, an address against the address rules. CheckAddress then looks at
// every socket address that a direct dial is about to connect to, so that a permitted name that
// resolves to a denied address (a rebinding record, a wildcard) is refused: the kernel's address
// is what counts, never the text.
//
// What the rules can see depends on the way to the destination (Route):
// - Dialled directly, a name may be looked up under other names: the resolver's search list
//   turns "db" into "db.corp.example". Each name that would be looked up is judged as if the
//   remote client had named it (a deny rule leaves it out, and it must be allowed like any
//   destination); the dialler looks up only the names admitted, each as an absolute name.
// - Through the destinations' proxy, the proxy resolves the name: the client sees neither the
//   names it looks up nor the addresses. Address rules cannot admit a name there, so with allow
//   rules a name must match an allow name rule. The proxy's own address is not a destination:
//   deny rules alone judge it (CheckProxyAddress).
// A name that no rule could admit is refused before any lookup, and a name that needed its
// lookup to be judged is refused with the same text whether or not it exists, so that the
// answers do not tell the cloud which names exist.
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

// The canonical form of a destination ("host:port"): every trailing dot of the host removed;
// every spelling that a resolver or proxy reads as an IPv4 address (the forms of inet_aton:
// "127.1", "2130706433", "0x7f.1", "0177.0.0.1") written as four decimal numbers; an IPv6
// address in brackets as inet_ntop writes it, its zone kept as it is; a name in lower case; a
// decimal port without leading zeros. An error (not a refusal) for a host that is no host: empty,
// an empty label ("a..b"), longer than 253 characters, or ending in a number that is no IPv4
// address ("1.2.3.4.5"). A destination that does not split into host and port comes back as it
// is (its dial fails on it). Canonical forms are their own canonical forms.
Result<std::string> CanonicalDestination(std::string_view destination);

// Whether the host of a canonical destination is an address (IPv4, or IPv6 without its brackets)
// rather than a name.
bool IsAddress(std::string_view host);

// One name that a direct dial would look up for a destination's host.
struct NameLookup {
  std::string name;
  bool hosts_file = false;    // looked up in the hosts file only (the rules judge it the same)
  bool name_allowed = false;  // Admit: an allow rule names it, or there is no allow rule
};

// How a destination is reached.
struct Route {
  // Through the destinations' proxy: only the name is seen.
  bool via_proxy = false;
  // A direct dial of a name: the names that would be looked up for it, in order (the name
  // itself in the hosts file, then what the resolver's search list makes of it). Empty: the
  // name alone, as the system's resolver takes it (enough when no name rule exists, as then
  // every name the resolver could ask is judged the same as the name itself).
  std::vector<NameLookup> lookups;
};

// What Admit found out about a destination; the dial needs it.
struct Admission {
  std::string destination;    // "host:port" as passed to Admit (the canonical form), for refusals
  bool checked = false;       // false when there are no rules: every address passes
  bool name_allowed = false;  // an allow rule matched the name, or there is no allow rule
  bool via_proxy = false;
  // A direct dial of a name with route lookups: the names that may be looked up, in the
  // route's order, with name_allowed set for each (one that is not needs an allow address rule
  // at its addresses: CheckAddress with name_allowed taken from it).
  std::vector<NameLookup> lookups;
  // When no name that may be looked up has an address: the rule of the refusal that answers
  // instead of the lookup's error, so that the answer does not tell whether a name exists that no
  // name rule allows (or that a rule left out of the lookups). Empty: the lookup's error answers.
  std::string unresolved_rule;
};

// Why a destination was refused: the rule that denied it (or that no allow rule matched), and
// the address when the refusal came from one.
struct Refusal {
  std::string rule;
  std::string address;
};

// The refusal that `error` (or an error it wraps) carries, if any.
std::optional<Refusal> RefusalOf(const Error& error);

// The error that refuses `destination` by `rule` (at `address`, when one is about to be dialled):
// kind kNotAllowed, with the message "destination not allowed: <destination>".
Error RefusalError(std::string_view destination, std::string_view rule, std::string address = {});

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
  // Whether a rule names a name or a domain ("*" alone judges every name the same).
  bool HasNameRules() const;
  // Whether there are allow rules and all of them are address rules: behind the destinations'
  // proxy no name can pass them.
  bool AllowsOnlyAddresses() const;

  // Checks `destination` ("host:port") before anything is dialled, in its canonical form, on
  // `route`. A refusal is an error of kind kNotAllowed; a host that is no host is refused the
  // same way, with the reason as its rule. A destination that does not split into host and port
  // passes unchecked here: the dial refuses it the same way without rules.
  Result<Admission> Admit(std::string_view destination, const Route& route = {}) const;

  // Checks one socket address that a direct dial for `admission` is about to connect to; with
  // `looked_up`, an address found under that one of the admission's lookups.
  Status CheckAddress(const sockaddr* addr, const Admission& admission) const;
  Status CheckAddress(const sockaddr* addr, const Admission& admission,
                      const NameLookup& looked_up) const;
  // Checks the address of the destinations' proxy that a dial for `admission` is about to connect
  // to: by the deny rules only, as the proxy is not the destination.
  Status CheckProxyAddress(const sockaddr* addr, const Admission& admission) const;

 private:
  Status CheckAddress(const sockaddr* addr, const Admission& admission, bool name_allowed) const;

  std::vector<Rule> allow_;
  std::vector<Rule> deny_;
};

// The list of destinations that bypass the destinations' proxy, in the conventional NO_PROXY
// form (split at its commas): names (matching the name and every name under it, with or without a
// leading "."), "*.suffix", addresses, CIDRs, "*" for all, each with an optional ":port".
// Destinations are compared in their canonical form (CanonicalDestination), never resolved.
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
