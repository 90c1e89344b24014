// Feeds arbitrary lines to the destination rule parser and matcher. Every line but the last is a
// rule (and a bypass entry); the last is a destination. Whatever parses must be well formed and
// read back the same from its canonical spelling; a destination's canonical form is its own and
// is judged as the destination is, on every way to it; matching must never fail other than by a
// refusal, and a deny rule for everything must refuse every destination that names a port.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/policy/rules.h"

namespace {

using velthorin::policy::Bypass;
using velthorin::policy::Route;
using velthorin::policy::Rule;
using velthorin::policy::Rules;

constexpr size_t kMaxRules = 8;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Canonical(const Rule& r) {
  std::string host;
  switch (r.kind) {
    case Rule::Kind::kAny:
      host = "*";
      break;
    case Rule::Kind::kName:
      host = r.name;
      break;
    case Rule::Kind::kSuffix:
      host = "*." + r.name;
      break;
    case Rule::Kind::kAddress: {
      char buf[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(r.net.family, r.net.addr.data(), buf, sizeof buf);
      host = std::string(buf) + "/" + std::to_string(r.net.prefix);
      if (r.net.family == AF_INET6) host = "[" + host + "]";
      break;
    }
  }
  if (r.port_from == 0 && r.port_to == 65535) return host;
  return host + ":" + std::to_string(r.port_from) + "-" + std::to_string(r.port_to);
}

void CheckWellFormed(const Rule& r) {
  Check(r.port_from <= r.port_to);
  if (r.kind == Rule::Kind::kName || r.kind == Rule::Kind::kSuffix) {
    Check(!r.name.empty() && !r.name.ends_with('.'));
    for (char c : r.name) Check(!(c >= 'A' && c <= 'Z'));
  }
  if (r.kind == Rule::Kind::kAddress) {
    Check(r.net.family == AF_INET || r.net.family == AF_INET6);
    Check(r.net.prefix >= 0 && r.net.prefix <= (r.net.family == AF_INET ? 32 : 128));
    // The network contains its own address: the host bits are clear.
    Check(r.net.Contains(r.net.family, r.net.addr.data()));
  }
}

bool SameRule(const Rule& a, const Rule& b) {
  return a.kind == b.kind && a.name == b.name && a.port_from == b.port_from &&
         a.port_to == b.port_to &&
         (a.kind != Rule::Kind::kAddress ||
          (a.net.family == b.net.family && a.net.prefix == b.net.prefix &&
           a.net.addr == b.net.addr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::string destination = lines.back();
  lines.pop_back();
  // A handful of rules reaches every path; more would only make each run slower.
  if (lines.size() > kMaxRules) lines.resize(kMaxRules);

  std::vector<std::string> good;
  for (const std::string& line : lines) {
    auto rule = velthorin::policy::ParseRule(line);
    if (!rule) {
      Check(!rule.error().message().empty());
      continue;
    }
    CheckWellFormed(*rule);
    auto again = velthorin::policy::ParseRule(Canonical(*rule));
    Check(again.has_value());
    Check(SameRule(*rule, *again));
    good.push_back(line);
  }

  const size_t half = good.size() / 2;
  auto rules = Rules::Parse({good.begin(), good.begin() + half}, {good.begin() + half, good.end()});
  Check(rules.has_value());
  auto canonical = velthorin::policy::CanonicalDestination(destination);
  if (canonical) {
    auto again = velthorin::policy::CanonicalDestination(*canonical);
    Check(again.has_value() && *again == *canonical);
  } else {
    Check(!velthorin::policy::RefusalOf(canonical.error()).has_value());
  }
  // The same verdict for the destination and its canonical form, on every way to it.
  auto same_verdict = [&](const Rules& r, const Route& route) {
    if (!canonical) return;
    auto a = r.Admit(destination, route);
    auto b = r.Admit(*canonical, route);
    Check(a.has_value() == b.has_value());
    if (!a) {
      auto ra = velthorin::policy::RefusalOf(a.error());
      auto rb = velthorin::policy::RefusalOf(b.error());
      Check(ra && rb && ra->rule == rb->rule);
      return;
    }
    Check(a->lookups.size() == b->lookups.size() && a->unresolved_rule == b->unresolved_rule);
  };
  auto check = [&](const Rules& r) {
    const Route proxy{true, {}};
    const Route lookups{false, {{"db", true}, {"db.corp.test"}, {"a..b"}, {"DB"}}};
    same_verdict(r, {});
    same_verdict(r, proxy);
    same_verdict(r, lookups);
    for (const Route* route : {&proxy, &lookups}) {
      auto admission = r.Admit(destination, *route);
      if (!admission) Check(velthorin::policy::RefusalOf(admission.error()).has_value());
    }
    auto admission = r.Admit(destination);
    if (!admission) {
      Check(velthorin::policy::RefusalOf(admission.error()).has_value());
      return false;
    }
    // A few addresses that the destination could resolve to.
    for (const char* ip : {"127.0.0.1", "0.0.0.0", "::1", "::ffff:10.0.0.1", "2001:db8::1"}) {
      sockaddr_storage ss{};
      if (std::strchr(ip, ':') == nullptr) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(80);
        ::inet_pton(AF_INET, ip, &in->sin_addr);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(80);
        ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
      }
      auto st = r.CheckAddress(reinterpret_cast<const sockaddr*>(&ss), *admission);
      if (!st) Check(velthorin::policy::RefusalOf(st.error()).has_value());
      auto proxy_st = r.CheckProxyAddress(reinterpret_cast<const sockaddr*>(&ss), *admission);
      if (!proxy_st) Check(velthorin::policy::RefusalOf(proxy_st.error()).has_value());
      // The proxy's address is judged by fewer rules than a destination's.
      Check(!st || proxy_st);
    }
    return admission->checked;
  };
  check(*rules);
  // Denying everything refuses every destination that the rules look at.
  auto everything = Rules::Parse({}, {"*"});
  Check(everything.has_value());
  Check(!check(*everything));

  auto bypass = Bypass::Parse(lines);
  if (bypass) (void)bypass->Matches(destination);
  return 0;
}
