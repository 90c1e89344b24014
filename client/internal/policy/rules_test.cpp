/*
 * Tests the destination policy from parsing to verdict: ParseRule's accepted forms and error
 * texts, Rules::Parse naming the faulty list, Admit and CheckAddress verdicts,
 * CanonicalDestination checked against glibc's inet_aton, name lookups that depend on the Route,
 * CheckProxyAddress, and Bypass matching. Sock builds the socket address that CheckAddress reads.
 * Verdict runs Admit and then CheckAddress, so each matching case is one row of a table.
 * SCOPED_TRACE names the failing row. One test calls net::Resolve, so its outcome follows the
 * host's resolver; a name that resolver cannot resolve leaves nothing to check.
 */
#include "client/internal/policy/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "pkg/net/net.h"

namespace velthorin::policy {
namespace {

using Kind = Rule::Kind;

TEST(ParseRuleTest, AcceptsEveryFormAndNormalisesIt) {
  struct Case {
    std::string text;
    Kind kind;
    std::string name_or_net;  // the name, or the network as "address/prefix"
    // These defaults equal Rule's own, so a row that names no port expects the full range 0 to
    // 65535.
    uint16_t from = 0, to = 65535;
  };
  const Case cases[] = {
      {"app.internal.example", Kind::kName, "app.internal.example"},
      {"App.Internal.Example.", Kind::kName, "app.internal.example"},
      {"  svc_1.example:443 ", Kind::kName, "svc_1.example", 443, 443},
      {"*.internal.example", Kind::kSuffix, "internal.example"},
      {"*.Internal.Example.:8000-8999", Kind::kSuffix, "internal.example", 8000, 8999},
      {"*", Kind::kAny, ""},
      {"*:22", Kind::kAny, "", 22, 22},
      {"localhost", Kind::kName, "localhost"},
      {"10.1.2.3", Kind::kAddress, "10.1.2.3/32"},
      {"10.1.2.3:80", Kind::kAddress, "10.1.2.3/32", 80, 80},
      {"10.0.0.0/8", Kind::kAddress, "10.0.0.0/8"},
      {"10.9.9.9/8:1-1024", Kind::kAddress, "10.0.0.0/8", 1, 1024},  // host bits cleared
      {"0.0.0.0/0", Kind::kAddress, "0.0.0.0/0"},
      {"::1", Kind::kAddress, "::1/128"},
      {"fd00::/8", Kind::kAddress, "fd00::/8"},
      {"[::1]", Kind::kAddress, "::1/128"},
      {"[::1]:8080", Kind::kAddress, "::1/128", 8080, 8080},
      {"[fd00::/8]:443", Kind::kAddress, "fd00::/8", 443, 443},
      // An IPv4-mapped address is the IPv4 address the kernel reaches.
      {"::ffff:127.0.0.1", Kind::kAddress, "127.0.0.1/32"},
      {"::ffff:0:0/96", Kind::kAddress, "0.0.0.0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = ParseRule(c.text);
    // ASSERT ends the whole test, not just the row, because the lines below dereference the
    // result.
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->kind, c.kind);
    if (c.kind == Kind::kAddress) {
      // inet_ntop reads only the first 4 bytes of addr for AF_INET, so an IPv4 network prints as
      // dotted decimal followed by its prefix.
      char buf[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(rule->net.family, rule->net.addr.data(), buf, sizeof buf);
      EXPECT_EQ(std::string(buf) + "/" + std::to_string(rule->net.prefix), c.name_or_net);
    } else {
      EXPECT_EQ(rule->name, c.name_or_net);
    }
    EXPECT_EQ(rule->port_from, c.from);
    EXPECT_EQ(rule->port_to, c.to);
  }
}

TEST(ParseRuleTest, RefusesWhatCouldNotWorkAndSaysWhy) {
  // Each expected text need only appear somewhere in the message, so a row pins the reason without
  // fixing the wording around it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty rule"},
      {"   ", "empty rule"},
      {"example.com:", "missing port after \":\""},
      {":443", "missing host"},
      {"example.com:0", "invalid port \"0\""},
      {"example.com:65536", "invalid port \"65536\""},
      {"example.com:https", "invalid port \"https\""},
      {"example.com:90-80", "port range \"90-80\" runs backwards"},
      {"example.com:80-", "invalid port \"80-\""},
      {"10.0.0.0/33", "invalid prefix length \"33\": it must be a number from 0 to 32"},
      {"fd00::/129", "from 0 to 128"},
      {"10.0.0.0/", "invalid prefix length \"\""},
      {"300.1.1.1", "looks like an IPv4 address"},
      {"[10.0.0.1]", "brackets are for IPv6 addresses only"},
      {"[::1", "missing \"]\""},
      {"[::1]x", "unexpected \"x\" after \"]\""},
      {"fe80::1%eth0", "is not an IP address"},
      // Spellings the resolver takes as addresses would, as rules, only ever compare as names.
      {"127.1", "looks like an IPv4 address"},
      {"2130706433", "looks like an IPv4 address"},
      {"0177.0.0.1", "looks like an IPv4 address"},
      {"app.*.example", "a wildcard may only stand alone"},
      {"*example.com", "a wildcard may only stand alone"},
      {"**.example.com", "a wildcard may only stand alone"},
      {"a..example", "empty label"},
      {"http://example.com", "invalid port \"//example.com\""},
      {"exa mple.com", "holds the character \" \""},
      {"ex\xff.com", "holds the character \"\\xff\""},
      {std::string(64, 'a') + ".example", "longer than 63 characters"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto rule = ParseRule(text);
    ASSERT_FALSE(rule);
    EXPECT_NE(rule.error().message().find(why), std::string::npos) << rule.error().message();
  }
}

TEST(RulesParseTest, NamesTheListAndTheRule) {
  // The allow list parses, so the error comes from the second deny entry; unlike the ParseRule
  // cases, the whole message is compared here.
  auto rules = Rules::Parse({"ok.example"}, {"127.0.0.0/8", "10.0.0.0/40"});
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "invalid rule \"10.0.0.0/40\" in deny-destinations: invalid prefix length \"40\": it "
            "must be a number from 0 to 32");
  // Only the start of the message is pinned; the wildcard reason that follows it is covered by the
  // ParseRule cases.
  rules = Rules::Parse({"*.bad*"}, {});
  ASSERT_FALSE(rules);
  EXPECT_TRUE(rules.error().message().starts_with("invalid rule \"*.bad*\" in allow-destinations"))
      << rules.error().message();
}

// --- matching ---------------------------------------------------------------------------------

sockaddr_storage Sock(const std::string& ip, int port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    // A malformed address fails the test but does not stop it; the address bytes stay zero.
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
  }
  return ss;
}

// The verdict on a destination dialled at `address` (empty: the destination alone): "ok", or the
// refusal's rule.
std::string Verdict(const Rules& rules, const std::string& destination,
                    const std::string& address) {
  // The default Route means a direct dial of the name alone, with no search-list lookups.
  auto admission = rules.Admit(destination);
  if (!admission) {
    auto refusal = RefusalOf(admission.error());
    EXPECT_TRUE(refusal) << admission.error().message();
    // The message quotes the destination exactly as it was passed, so "SECRET.example.:80" is
    // quoted in that spelling even though the name rule judged secret.example.
    EXPECT_EQ(admission.error().message(), "destination not allowed: " + destination);
    // With no Refusal attached, the raw message becomes the verdict, so the failing row shows what
    // actually came back.
    return refusal ? refusal->rule : admission.error().message();
  }
  if (address.empty()) return "ok";
  // The destination's port becomes the socket's port, so a port-limited rule sees the same port in
  // both checks. std::stoi needs a numeric port; every row that supplies an address has one.
  auto split = net::SplitHostPort(destination);
  const sockaddr_storage ss = Sock(address, std::stoi(split->second));
  auto st = rules.CheckAddress(reinterpret_cast<const sockaddr*>(&ss), *admission);
  if (st) return "ok";
  EXPECT_TRUE(st.error().Is(kNotAllowed));
  EXPECT_EQ(st.error().message(), "destination not allowed: " + destination);
  auto refusal = RefusalOf(st.error());
  EXPECT_TRUE(refusal);
  EXPECT_EQ(refusal->address, net::JoinHostPort(address, std::stoi(split->second)));
  return refusal->rule;
}

TEST(RulesMatchTest, DenyWinsAndAnyAllowRuleMakesTheListExclusive) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::string destination, address, verdict;
  };
  // A refused row's verdict is the rule text: a deny rule is quoted with a "deny " prefix, and a
  // miss against the allow list reads as this string.
  const std::string none = "no allow rule matches";
  // Rows with an empty address stop at Admit and so test how the destination's own host is judged.
  // The other rows also run CheckAddress on that address with the destination's port.
  const Case cases[] = {
      // No rules: everything passes, names and addresses alike.
      {{}, {}, "127.0.0.1:22", "127.0.0.1", "ok"},
      // Names: case and a trailing dot do not matter; a suffix covers the bare domain.
      {{}, {"secret.example"}, "SECRET.example.:80", "192.0.2.1", "deny secret.example"},
      {{}, {"*.corp.example"}, "corp.example:80", "192.0.2.1", "deny *.corp.example"},
      {{}, {"*.corp.example"}, "a.b.Corp.Example:80", "192.0.2.1", "deny *.corp.example"},
      {{}, {"*.corp.example"}, "notcorp.example:80", "192.0.2.1", "ok"},
      {{}, {"corp.example"}, "a.corp.example:80", "192.0.2.1", "ok"},
      // Ports.
      {{}, {"*:22"}, "host.example:22", "192.0.2.1", "deny *:22"},
      {{}, {"*:22"}, "host.example:2222", "192.0.2.1", "ok"},
      {{}, {"host.example:8000-8999"}, "host.example:8999", "", "deny host.example:8000-8999"},
      {{}, {"host.example:8000-8999"}, "host.example:9000", "192.0.2.1", "ok"},
      // Addresses, as named and as resolved; deny wins over allow.
      {{"*.example"}, {"10.0.0.0/8"}, "app.example:80", "10.2.3.4", "deny 10.0.0.0/8"},
      {{}, {"10.0.0.0/8"}, "10.2.3.4:80", "", "deny 10.0.0.0/8"},
      {{}, {"10.0.0.0/8:443"}, "10.2.3.4:80", "10.2.3.4", "ok"},
      {{}, {"fd00::/8"}, "[fd12::1]:80", "", "deny fd00::/8"},
      {{}, {"fd00::/8"}, "v6.example:80", "fd12::1", "deny fd00::/8"},
      {{}, {"fd00::/8"}, "v6.example:80", "fe80::1", "ok"},
      {{"app.example"}, {"app.example"}, "app.example:80", "", "deny app.example"},
      // With allow rules, the name or the address dialled must match one.
      {{"app.example"}, {}, "app.example:443", "192.0.2.7", "ok"},
      {{"app.example"}, {}, "other.example:443", "192.0.2.7", none},
      {{"app.example:443"}, {}, "app.example:80", "192.0.2.7", none},
      {{"192.0.2.0/24"}, {}, "any.example:80", "192.0.2.7", "ok"},
      {{"192.0.2.0/24"}, {}, "any.example:80", "198.51.100.1", none},
      {{"2001:db8::/32"}, {}, "[2001:db8::5]:80", "2001:db8::5", "ok"},
      {{"2001:db8::/32"}, {}, "[2001:db9::5]:80", "", none},
      {{"*:443"}, {}, "anything.example:443", "198.51.100.1", "ok"},
      {{"*:443"}, {}, "anything.example:80", "198.51.100.1", none},
      // A name rule does not let an address through, nor an address rule a name.
      {{"localhost"}, {}, "127.0.0.1:80", "", none},
      // A permitted name that resolves to a denied address is refused at the address.
      {{"localhost"}, {"127.0.0.0/8", "::1"}, "localhost:80", "127.0.0.1", "deny 127.0.0.0/8"},
      {{"localhost"}, {"127.0.0.0/8", "::1"}, "localhost:80", "::1", "deny ::1"},
      // The unspecified address connects to loopback, and a mapped address is its IPv4 address.
      {{}, {"127.0.0.0/8"}, "x.example:80", "0.0.0.0", "deny 127.0.0.0/8"},
      {{}, {"::1"}, "x.example:80", "::", "deny ::1"},
      {{}, {"127.0.0.0/8"}, "x.example:80", "::ffff:127.0.0.1", "deny 127.0.0.0/8"},
      {{}, {"::ffff:10.0.0.0/104"}, "x.example:80", "10.1.1.1", "deny ::ffff:10.0.0.0/104"},
      {{"0.0.0.0"}, {}, "x.example:80", "0.0.0.0", none},
      // A port the resolver would read as a service name is refused under rules.
      {{}, {"*:443"}, "x.example:https", "", "the port is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " at " + c.address);
    // The rules are parsed again for each row, so rows share nothing.
    auto rules = Rules::Parse(c.allow, c.deny);
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_EQ(Verdict(*rules, c.destination, c.address), c.verdict);
  }
}

// Every spelling that the resolver turns into a loopback address is refused once resolved, as
// the dialler resolves it.
TEST(RulesMatchTest, EverySpellingOfLoopbackIsRefusedAtItsResolvedAddress) {
  // There are only deny rules, so a spelling passes unless it reaches loopback. Each spelling must
  // be refused either at Admit or at every address the resolver returns for it.
  auto rules = Rules::Parse({}, {"127.0.0.0/8", "::1"});
  ASSERT_TRUE(rules);
  for (const std::string destination :
       {"0.0.0.0:80", "[::ffff:127.0.0.1]:80", "2130706433:80", "0177.0.0.1:80", "127.1:80",
        "0x7f.1:80", "localhost.:80", "LOCALHOST:80", "[::]:80", "[::1]:80", ":80"}) {
    SCOPED_TRACE(destination);
    // A spelling refused before resolution must carry a Refusal, not a bare error.
    auto admission = rules->Admit(destination);
    if (!admission) {
      EXPECT_TRUE(RefusalOf(admission.error()));
      continue;
    }
    auto split = net::SplitHostPort(destination);
    // Ten seconds bounds the system resolver. If the lookup fails, the spelling has nothing to
    // dial and nothing to check.
    auto res =
        net::Resolve(split->first, split->second, net::DeadlineAfter(std::chrono::seconds(10)), {});
    // A resolver that knows no "localhost." (with its dot) leaves nothing to dial at all.
    if (!res) continue;
    // The addrinfo chain belongs to this iteration and is released with freeaddrinfo when the
    // iteration ends.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(*res, ::freeaddrinfo);
    for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
      // Every returned address is checked, not just the first, because a direct dial is checked at
      // each address it is about to connect to.
      auto st = rules->CheckAddress(ai->ai_addr, *admission);
      EXPECT_FALSE(st);
    }
  }
  // Addresses written as such are refused before any dial, so a proxy never sees them either.
  for (const std::string destination :
       {"2130706433:80", "0177.0.0.1:80", "127.1:80", "[::ffff:127.0.0.1]:80", "0.0.0.0:80"}) {
    EXPECT_FALSE(rules->Admit(destination)) << destination;
  }
}

TEST(CanonicalDestinationTest, OneFormForEverySpellingAndErrorsForHostsThatAreNone) {
  // Only leading zeros leave the port. A port that is not a decimal number, such as https or
  // 99999, passes through unchanged; the matching table shows the rules refusing https. 0XA9FEA9FE
  // is one 32-bit number, 169.254.169.254. In 10.0x010203 the last part fills the remaining 24
  // bits, giving 10.1.2.3.
  const std::pair<std::string, std::string> cases[] = {
      // Trailing dots, case, the port.
      {"Example.COM.:443", "example.com:443"},
      {"secret.test..:80", "secret.test:80"},
      {"DB.CORP.TEST...:80", "db.corp.test:80"},
      {"example.com:0443", "example.com:443"},
      {"example.com:https", "example.com:https"},
      {"example.com:99999", "example.com:99999"},
      // What resolvers and proxies read as IPv4 addresses.
      {"127.0.0.1.:80", "127.0.0.1:80"},
      {"127.1.:80", "127.0.0.1:80"},
      {"2130706433.:80", "127.0.0.1:80"},
      {"0x7f.1.:80", "127.0.0.1:80"},
      {"0177.0.0.1:80", "127.0.0.1:80"},
      {"0XA9FEA9FE:80", "169.254.169.254:80"},
      {"10.0x010203:80", "10.1.2.3:80"},
      // IPv6 in one spelling, a zone kept; IPv4 in brackets is IPv4.
      {"[::FFFF:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[fe80::0001%Eth0]:80", "[fe80::1%Eth0]:80"},
      {"[127.0.0.1]:80", "127.0.0.1:80"},
      // No port: left for the dial to refuse.
      {"example.com.", "example.com."},
      // A user name stays: the rules refuse what is not a host name.
      {"qa@Example.com:80", "qa@example.com:80"},
  };
  for (const auto& [named, canonical] : cases) {
    SCOPED_TRACE(named);
    auto got = CanonicalDestination(named);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, canonical);
    // The canonical form must be its own canonical form. value_or turns a failed second pass into
    // "?", which can never equal the expected form.
    EXPECT_EQ(CanonicalDestination(*got).value_or("?"), *got);
  }
  // A 250-character label plus ".com" makes 254 characters, one over the limit. The zone counts
  // toward the length, so ::1% followed by 300 z's fails on length rather than on its zone.
  const std::pair<std::string, std::string> errors[] = {
      {"app..example:80", "invalid destination host \"app..example\": it has an empty label"},
      {".example:80", "invalid destination host \".example\": it has an empty label"},
      {"..:80", "invalid destination host: it is empty"},
      {":80", "invalid destination host: it is empty"},
      {std::string(250, 'a') + ".com:80",
       "invalid destination host: it is longer than 253 characters"},
      {"1.2.3.4.5:80",
       "invalid destination host \"1.2.3.4.5\": it ends in a number but is no IPv4 address"},
      {"256.1.1.1.:80", "it ends in a number but is no IPv4 address"},
      {"db.08:80", "it ends in a number but is no IPv4 address"},
      {"x.0x:80", "it ends in a number but is no IPv4 address"},
      {"[::1%]:80", "invalid destination host \"::1%\": its zone is empty"},
      {"[not:v6]:80", "invalid destination host \"not:v6\": it is no IPv6 address"},
      {"[::1%" + std::string(300, 'z') + "]:80",
       "invalid destination host: it is longer than 253 characters"},
  };
  for (const auto& [named, why] : errors) {
    SCOPED_TRACE(named);
    auto got = CanonicalDestination(named);
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().message().find(why), std::string::npos) << got.error().message();
    // These are faults in the host, not verdicts, so they carry no Refusal; it is Admit that turns
    // such a fault into a refusal.
    EXPECT_FALSE(RefusalOf(got.error()));
  }
}

// The canonical form of every numeric spelling is the address that glibc's inet_aton reads in
// it, and a spelling that inet_aton refuses is no address.
TEST(CanonicalDestinationTest, ReadsIPv4AsInetAtonDoes) {
  for (const std::string text : {"0",
                                 "1",
                                 "4294967295",
                                 "4294967296",
                                 "0xffffffff",
                                 "0x100000000",
                                 "0x",
                                 "0x0",
                                 "08",
                                 "07",
                                 "1.0xffffff",
                                 "1.0x1000000",
                                 "1.2.0xffff",
                                 "1.2.65536",
                                 "1.2.3.255",
                                 "1.2.3.256",
                                 "0377.0377.0377.0377",
                                 "0400.1.1.1",
                                 "000000000000000000001",
                                 "0x00000000000000000001",
                                 "1.2.3.4.5",
                                 "1..2",
                                 "0xg",
                                 "1.2.3.0x",
                                 "99999999999999999999",
                                 "127.0.0.1"}) {
    SCOPED_TRACE(text);
    in_addr a{};
    const bool address = ::inet_aton(text.c_str(), &a) == 1;
    auto got = CanonicalDestination(text + ":80");
    // The host is everything before the last colon. A failed canonicalisation counts as "not an
    // address", which matches inet_aton refusing the text.
    const bool as_address = got && IsAddress(got->substr(0, got->rfind(':')));
    EXPECT_EQ(as_address, address) << (got ? *got : got.error().message());
    if (address) {
      // inet_ntoa writes into a static buffer, so it is copied into a std::string at once.
      EXPECT_EQ(got.value_or("?"), std::string(::inet_ntoa(a)) + ":80");
    }
  }
}

// The rules judge the canonical form, whatever they are given; the refusal names what was
// passed (the handler passes the canonical form).
TEST(RulesMatchTest, EverySpellingIsJudgedInItsCanonicalForm) {
  auto rules =
      Rules::Parse({}, {"127.0.0.1:8080", "169.254.169.254", "secret.test", "*.corp.test"});
  ASSERT_TRUE(rules);
  for (const std::string destination :
       {"127.0.0.1.:8080", "127.1.:8080", "2130706433.:8080", "0x7f.1.:8080", "secret.test..:8080",
        "DB.CORP.TEST...:8080", "169.254.169.254.:80", "[::ffff:a9fe:a9fe]:80"}) {
    SCOPED_TRACE(destination);
    auto admission = rules->Admit(destination);
    ASSERT_FALSE(admission);
    EXPECT_TRUE(RefusalOf(admission.error()));
  }
  // A host that is no host, and a name that no rule could judge, are refused under rules.
  const std::pair<std::string, std::string> unfit[] = {
      {"a..b:80", "invalid destination host \"a..b\": it has an empty label"},
      {"qa@secret.test:80", "not a valid host name: host name holds the character \"@\""},
  };
  for (const auto& [destination, rule] : unfit) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(Verdict(*rules, destination, ""), rule);
  }
}

// Names by the way they are dialled: through the proxy only a name rule admits a name; dialled
// directly, each name that would be looked up is judged, and what answers a failed lookup is
// decided up front.
TEST(RulesMatchTest, NamesAreJudgedAsTheWayToThemSeesThem) {
  // This is the rule when a name meets a proxy route and allow rules that are all address rules.
  const std::string no_name =
      "no allow rule names it: behind the destination proxy only name "
      "rules can admit a name";
  const std::string none = "no allow rule matches";
  const Route proxy{true, {}};
  // "db" on a search list of corp.test: the hosts file, then db.corp.test, then db.
  const Route db{false, {{"db", true}, {"db.corp.test"}, {"db"}}};
  // For an admitted row, the test checks the kept lookups and unresolved_rule. A lookup is marked
  // "(by address)" when its name_allowed is false, so an allow address rule must still match at
  // CheckAddress.
  struct Case {
    std::vector<std::string> allow, deny;
    std::string destination;
    Route route;
    std::string verdict;                    // "ok" or the refusal's rule
    std::vector<std::string> lookups = {};  // "name" or "name (by address)"
    std::string unresolved = {};
  };
  // With deny *.corp.test, db.corp.test is dropped from the lookups and its rule answers an
  // unresolved lookup. With allow db.corp.test, only that lookup stays. With *.test and db
  // allowed, every lookup passes by name, so unresolved_rule is empty and the lookup's own error
  // answers. A name-only allow list that matches no lookup, or an address rule limited to port 22
  // when the port is 80, refuses before any lookup.
  const Case cases[] = {
      // Behind the proxy.
      {{"127.0.0.0/8:10000-20000"}, {}, "localhost:2222", proxy, no_name},
      {{"127.0.0.0/8:10000-20000"}, {}, "localhost:12000", proxy, no_name},
      {{"127.0.0.0/8"}, {}, "127.0.0.1:22", proxy, "ok"},
      {{"*.example"}, {}, "a.example:80", proxy, "ok"},
      {{}, {"10.0.0.0/8"}, "anything.example:80", proxy, "ok"},
      {{}, {"*.corp.test"}, "db.corp.test:80", proxy, "deny *.corp.test"},
      // Directly, with the names of the search list.
      {{}, {"*.corp.test"}, "db:80", db, "ok", {"db", "db"}, "deny *.corp.test"},
      {{}, {"db"}, "db:80", db, "deny db"},
      {{"db.corp.test"}, {}, "db:80", db, "ok", {"db.corp.test"}, none},
      {{"*.test", "db"}, {}, "db:80", db, "ok", {"db", "db.corp.test", "db"}, ""},
      {{"app.test"}, {}, "db:80", db, none},
      {{"app.test", "10.0.0.0/8"},
       {},
       "db:80",
       db,
       "ok",
       {"db (by address)", "db.corp.test (by address)", "db (by address)"},
       none},
      {{"app.test", "10.0.0.0/8:22"}, {}, "db:80", db, none},
      // Directly, the name alone.
      {{"app.test"}, {}, "hidden.test:80", {}, none},
      {{"app.test", "10.0.0.0/8"}, {}, "hidden.test:80", {}, "ok", {}, none},
      {{"app.test"}, {}, "app.test:80", {}, "ok", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + (c.route.via_proxy ? " via the proxy" : ""));
    auto rules = Rules::Parse(c.allow, c.deny);
    ASSERT_TRUE(rules) << rules.error().message();
    auto admission = rules->Admit(c.destination, c.route);
    if (!admission) {
      auto refusal = RefusalOf(admission.error());
      ASSERT_TRUE(refusal) << admission.error().message();
      EXPECT_EQ(refusal->rule, c.verdict);
      EXPECT_EQ(admission.error().message(), "destination not allowed: " + c.destination);
      continue;
    }
    // Reaching this point on a row that expects a refusal fails it, by comparing "ok" with the
    // expected rule.
    EXPECT_EQ("ok", c.verdict);
    std::vector<std::string> lookups;
    for (const NameLookup& l : admission->lookups) {
      // This string form makes the order of the lookups and each lookup's name_allowed one
      // comparison against the table.
      lookups.push_back(l.name + (l.name_allowed ? "" : " (by address)"));
    }
    EXPECT_EQ(lookups, c.lookups);
    EXPECT_EQ(admission->unresolved_rule, c.unresolved);
    EXPECT_EQ(admission->via_proxy, c.route.via_proxy);
  }
}

// The proxy is no destination: its own address is judged by the deny rules alone.
TEST(RulesMatchTest, TheProxysAddressIsJudgedByDenyRulesAlone) {
  auto rules = Rules::Parse({"app.example"}, {"127.0.0.1:3128"});
  ASSERT_TRUE(rules);
  auto admission = rules->Admit("app.example:443", {true, {}});
  ASSERT_TRUE(admission);
  const sockaddr_storage other = Sock("127.0.0.1", 8080), denied = Sock("127.0.0.1", 3128);
  EXPECT_TRUE(rules->CheckProxyAddress(reinterpret_cast<const sockaddr*>(&other), *admission));
  auto st = rules->CheckProxyAddress(reinterpret_cast<const sockaddr*>(&denied), *admission);
  ASSERT_FALSE(st);
  auto refusal = RefusalOf(st.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rule, "deny 127.0.0.1:3128");
  // As with CheckAddress, the refusal records the proxy's address joined with its port.
  EXPECT_EQ(refusal->address, "127.0.0.1:3128");
}

TEST(BypassTest, ComparesTheCanonicalForm) {
  auto bypass = Bypass::Parse({"127.0.0.1", "example.com", "[fe80::1]"});
  ASSERT_TRUE(bypass);
  for (const std::string destination :
       {"127.1.:80", "0x7f000001:80", "WWW.Example.COM..:443", "[fe80::0:1%eth0]:80"}) {
    EXPECT_TRUE(bypass->Matches(destination)) << destination;
  }
  // A host that CanonicalDestination rejects is never bypassed.
  EXPECT_FALSE(bypass->Matches("app..example.com:80"));
}

// A blank entry does not fail the parse, and a padded one is trimmed. A leading dot also matches
// the bare domain. An address entry never matches a name. An IPv4 entry matches its IPv4-mapped
// IPv6 spelling.
TEST(BypassTest, MatchesTheConventionalForms) {
  struct Case {
    std::vector<std::string> list;
    std::string destination;
    bool bypassed;
  };
  const Case cases[] = {
      {{}, "a.example:80", false},
      {{"*"}, "a.example:80", true},
      {{"*"}, "10.0.0.1:80", true},
      {{"example.com"}, "example.com:443", true},
      {{"example.com"}, "www.Example.COM.:443", true},
      {{".example.com"}, "example.com:443", true},
      {{".example.com"}, "www.example.com:443", true},
      {{"*.example.com"}, "www.example.com:443", true},
      {{"example.com"}, "notexample.com:443", false},
      {{" internal ", ""}, "internal:80", true},
      {{"example.com:8080"}, "example.com:8080", true},
      {{"example.com:8080"}, "example.com:80", false},
      {{"10.0.0.0/8"}, "10.1.2.3:80", true},
      {{"10.0.0.0/8"}, "11.1.2.3:80", false},
      {{"10.0.0.0/8"}, "ten.example:80", false},  // names are never resolved
      {{"::1"}, "[::1]:80", true},
      {{"[fd00::/8]:443"}, "[fd00::1]:443", true},
      {{"127.0.0.1"}, "[::ffff:127.0.0.1]:80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    auto bypass = Bypass::Parse(c.list);
    ASSERT_TRUE(bypass) << bypass.error().message();
    EXPECT_EQ(bypass->Matches(c.destination), c.bypassed);
  }
  // The error names the destination-no-proxy list and the faulty entry, in the same form
  // Rules::Parse uses for its two lists.
  auto bad = Bypass::Parse({"ok.example", "10.0.0.0/99"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "invalid entry \"10.0.0.0/99\" in destination-no-proxy: invalid prefix length"))
      << bad.error().message();
}

}  // namespace
}  // namespace velthorin::policy
