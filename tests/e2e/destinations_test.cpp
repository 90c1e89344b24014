// Who the cloud may reach: the client executable with destination rules, reached through every
// front of the development server by real curl (and openssl for TLS pass-through), with local
// listeners that must see no connection when a destination is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/net/net.h"
#include "tests/e2e/dev_cloud.h"
#include "tests/support/dns_server.h"
#include "tests/support/origin.h"
#include "tests/support/private_network.h"
#include "tests/support/secrets.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"
#include "tools/devserver/testcerts.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 90s;
constexpr const char* kRunning = "Velthorin Tunnel set up successfully";
// Secrets of tests/secrets.txt, which must never show in the client's output or log file.
constexpr const char* kKey = "destinations-test-key-6a1d";
constexpr const char* kProxyUser = "dest-user";
constexpr const char* kProxyPassword = "destinations-proxy-pw-4c7e";

enum class Way { kHttp, kConnect, kSocks, kTls };

std::string WayName(Way w) {
  switch (w) {
    case Way::kHttp:
      return "HTTP";
    case Way::kConnect:
      return "CONNECT";
    case Way::kSocks:
      return "SOCKS5";
    case Way::kTls:
      return "TLS pass-through";
  }
  return "?";
}

// Listeners on addresses and ports that a refused destination names: none may ever see a
// connection.
class Guard {
 public:
  void Listen(const std::string& host, int port) {
    auto l = net::ListenTcp(host, port);
    ASSERT_TRUE(l) << l.error().message();
    listeners_.push_back(std::move(*l));
  }
  int Listen(const std::string& host) {
    auto l = net::ListenTcp(host, 0);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return -1;
    const int port = l->port;
    listeners_.push_back(std::move(*l));
    return port;
  }
  bool SawConnection() const {
    for (const auto& l : listeners_) {
      if (net::WaitFor(l.fd.get(), POLLIN, net::DeadlineAfter(1ms), {})) return true;
    }
    return false;
  }

 private:
  std::vector<net::Listener> listeners_;
};

class DestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    for (const std::string& d : {work_, home_}) fs::create_directories(d);
    auto origin = testing::Origin::Start({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);

    std::string error;
    server_ = testing::DevServer::Start(
        VELTHORIN_DEVSERVER_BIN,
        {"--grpc-port=0", "--http-port=0", "--socks-port=0", "--tls-port=0"}, &error);
    ASSERT_TRUE(server_) << error;
  }

  // The client in local testing mode with `extra` options; waits until the server has taken up
  // its tunnel, which then serves the fronts.
  std::unique_ptr<testing::Child> Client(const std::string& name,
                                         const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--key",
                                  kKey,
                                  "--local-server",
                                  "--server",
                                  testing::DevServer::Address(server_->ports().grpc),
                                  "--tunnel-name",
                                  name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = testing::SanitizerEnv();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home_;
    auto client = e2e::StartClient(VELTHORIN_CLIENT_BINARY, args, work_, env);
    if (!client) return nullptr;
    EXPECT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out() << client->Err();
    ++registered_;
    EXPECT_TRUE(server_->child().WaitForOutput("Tunnel registered", kLimit, registered_));
    return client;
  }

  // Stops the client as Ctrl+C does and returns its log records.
  std::vector<nlohmann::json> Finish(testing::Child& client, const std::string& name) {
    client.Signal(SIGINT);
    testing::ProcessResult r = client.Wait(kLimit);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testing::SecretsIn(r.out + r.err), std::vector<int>{})
        << "entries of tests/secrets.txt";
    std::vector<nlohmann::json> records;
    auto log = testing::ReadFile(work_ + "/logs/tunnel-" + name + ".log");
    EXPECT_TRUE(log);
    if (!log) return records;
    EXPECT_EQ(testing::SecretsIn(*log), std::vector<int>{}) << "entries of tests/secrets.txt";
    for (const std::string& line : testing::SplitLines(*log)) {
      records.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return records;
  }

  // A request for http://<host>:<port>/ through the front of `way`: the body on success, or
  // nothing.
  // (TLS pass-through ignores `port`: the server name carries no port, so it is 443.)
  std::optional<std::string> Fetch(Way way, const std::string& host, int port) {
    const std::string http = fmt::format("http://127.0.0.1:{}", server_->ports().http);
    const std::string target = fmt::format("http://{}/", net::JoinHostPort(host, port));
    testing::ProcessResult r;
    switch (way) {
      case Way::kHttp:
        r = e2e::Curl({"-f", "-x", http, target});
        break;
      case Way::kConnect:
        r = e2e::Curl({"-p", "-x", http, target});
        break;
      case Way::kSocks:
        r = e2e::Curl(
            {"--socks5-hostname", fmt::format("127.0.0.1:{}", server_->ports().socks), target});
        break;
      case Way::kTls:
        // The server name says where to; curl sends the URL's host as that name and port 443
        // follows from it.
        r = e2e::Curl({"-k", "--connect-to",
                       fmt::format("{}:443:127.0.0.1:{}", host, server_->ports().tls),
                       fmt::format("https://{}/", host)});
        break;
    }
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  // TLS pass-through to a name that carries its own port, as openssl can send it.
  std::string FetchTls(const std::string& server_name) {
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.input = "GET / HTTP/1.0\r\n\r\n";
    auto r = testing::RunProcess(
        {"/usr/bin/openssl", "s_client", "-quiet", "-connect",
         fmt::format("127.0.0.1:{}", server_->ports().tls), "-servername", server_name},
        options);
    return r.out;
  }

  // Whether the development server received the ERROR frame "destination not allowed:
  // <destination>" `count` times so far.
  bool ServerSawError(const std::string& destination, int count = 1) {
    return ServerSawErrorText("destination not allowed: " + destination, count);
  }
  bool ServerSawErrorText(const std::string& payload, int count = 1) {
    const std::string text = "\"error\": \"" + payload + "\"";
    return server_->child().WaitFor(
        [&](const std::string& out, const std::string& err) {
          return testing::CountOf(out + err, text) >= count;
        },
        kLimit);
  }

  testing::TempDir dir_;
  std::string root_, work_, home_;
  std::unique_ptr<testing::Origin> origin_;
  std::unique_ptr<testing::DevServer> server_;
  int registered_ = 0;
};

std::vector<nlohmann::json> Refusals(const std::vector<nlohmann::json>& records) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records) {
    if (r.is_object() && r.value("msg", "") == "Destination not allowed") out.push_back(r);
  }
  return out;
}

// Names, suffixes, ports and networks of both families through all four ways in; a refused
// destination answers with the ERROR frame's text, leaves a Warn record naming the rule, and is
// never dialled.
TEST_F(DestinationsTest, DenyRulesRefuseThroughEveryWayInAndDialNothing) {
  Guard guard;
  const int port_v4 = guard.Listen("127.0.0.1");
  const int port_cidr = guard.Listen("127.0.0.2");
  guard.Listen("::1", port_v4);
  const int port_v6 = guard.Listen("::1");
  ASSERT_FALSE(::testing::Test::HasFailure());

  const std::string denied_port = std::to_string(port_v4);
  auto client =
      Client("deny", {"--deny-destinations",
                      fmt::format("blocked.example,*.test,*:{},127.0.0.2/31", denied_port),
                      "--deny-destinations=[fd00::/8]:1-65535,::1/128"});
  ASSERT_TRUE(client);

  // Allowed: a name that resolves (its ::1 address is denied, its 127.0.0.1 one is not).
  for (Way way : {Way::kHttp, Way::kConnect, Way::kSocks}) {
    SCOPED_TRACE(WayName(way));
    EXPECT_EQ(Fetch(way, "localhost", origin_->port()), testing::kOriginPage);
  }

  struct Case {
    std::string host;
    int port;
    std::string rule;
    std::vector<Way> ways;
  };
  const std::vector<Way> all{Way::kHttp, Way::kConnect, Way::kSocks};
  const Case cases[] = {
      {"blocked.example", port_v4, "deny blocked.example", all},
      {"deep.inside.test", port_v4, "deny *.test", all},
      {"localhost", port_v4, "deny *:" + denied_port, all},
      {"127.0.0.3", port_cidr, "deny 127.0.0.2/31", all},
      {"::1", port_v6, "deny ::1/128", all},
      // Through TLS pass-through the server name decides, with port 443.
      {"blocked.example", 443, "deny blocked.example", {Way::kTls}},
      {"www.test", 443, "deny *.test", {Way::kTls}},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    const std::string dest = net::JoinHostPort(c.host, c.port);
    for (Way way : c.ways) {
      SCOPED_TRACE(WayName(way) + " to " + dest);
      EXPECT_EQ(Fetch(way, c.host, c.port), std::nullopt);
      ++refusals;
    }
    // The ERROR frame reached the server once for every way in.
    EXPECT_TRUE(ServerSawError(dest, static_cast<int>(c.ways.size()))) << server_->Log();
  }
  // The HTTP front answers the remote client with the ERROR frame's text.
  auto body = e2e::Curl({"-x", fmt::format("http://127.0.0.1:{}", server_->ports().http),
                         "http://blocked.example:81/"});
  EXPECT_EQ(body.out, "destination not allowed: blocked.example:81\n");
  ++refusals;
  EXPECT_FALSE(guard.SawConnection());

  const auto all_records = Finish(*client, "deny");
  // The rules in force, once, at start-up.
  auto in_force = std::find_if(all_records.begin(), all_records.end(), [](const auto& r) {
    return r.value("msg", "") == "Destination rules in force";
  });
  ASSERT_NE(in_force, all_records.end());
  EXPECT_EQ((*in_force)["deny"].size(), 6u) << in_force->dump();
  EXPECT_EQ((*in_force)["allow"].size(), 0u) << in_force->dump();
  auto records = Refusals(all_records);
  ASSERT_EQ(records.size(), static_cast<size_t>(refusals));
  for (const Case& c : cases) {
    const std::string dest = net::JoinHostPort(c.host, c.port);
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const auto& r) { return r.value("destination", "") == dest; });
    ASSERT_NE(it, records.end()) << dest;
    EXPECT_EQ((*it)["level"], "warn");
    EXPECT_EQ((*it)["rule"], c.rule) << dest;
    EXPECT_FALSE((*it).value("connection_id", "").empty());
  }
}

// With allow rules the name or the address dialled must match one; a permitted name that
// resolves to a denied address is refused at the address, and so is every other spelling of
// loopback.
TEST_F(DestinationsTest, AllowRulesAndAddressesBehindNames) {
  Guard guard;
  const int port = guard.Listen("127.0.0.1");
  guard.Listen("::1", port);
  ASSERT_FALSE(::testing::Test::HasFailure());

  {
    // Allowed by a v4 network; an IPv6 destination matches no allow rule.
    auto client = Client("cidr", {"--allow-destinations", "127.0.0.0/8"});
    ASSERT_TRUE(client);
    for (Way way : {Way::kHttp, Way::kConnect, Way::kSocks}) {
      SCOPED_TRACE(WayName(way));
      EXPECT_EQ(Fetch(way, "127.0.0.1", origin_->port()), testing::kOriginPage);
      EXPECT_EQ(Fetch(way, "::1", port), std::nullopt);
    }
    EXPECT_TRUE(ServerSawError(fmt::format("[::1]:{}", port), 3)) << server_->Log();
    auto records = Refusals(Finish(*client, "cidr"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["rule"], "no allow rule matches");
  }
  {
    // An allowed suffix covers its bare domain; the name passes, its addresses do not.
    auto client = Client("rebind", {"--allow-destinations", "*.localhost", "--deny-destinations",
                                    "127.0.0.0/8,::1"});
    ASSERT_TRUE(client);
    for (Way way : {Way::kHttp, Way::kConnect, Way::kSocks, Way::kTls}) {
      SCOPED_TRACE(WayName(way));
      EXPECT_EQ(Fetch(way, "localhost", port), std::nullopt);
    }
    EXPECT_TRUE(ServerSawError(fmt::format("localhost:{}", port), 3)) << server_->Log();
    EXPECT_TRUE(ServerSawError("localhost:443")) << server_->Log();
    size_t refused = 4;
    // Other spellings of loopback, sent byte for byte (curl would rewrite some of them).
    // Each with the canonical form that the refusal names.
    const std::vector<std::pair<std::string, std::string>> spellings{
        {"0.0.0.0", "0.0.0.0"},
        {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"localhost.", "localhost"},
        {"[::]", "[::]"}};
    for (const auto& [host, canonical] : spellings) {
      SCOPED_TRACE(host);
      auto fd = net::DialTcp(fmt::format("127.0.0.1:{}", server_->ports().http), {.timeout = 10s});
      ASSERT_TRUE(fd);
      const std::string sent = fmt::format("{}:{}", host, port);
      const std::string dest = fmt::format("{}:{}", canonical, port);
      ASSERT_TRUE(net::WriteAll(fd->get(),
                                fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\n\r\n", sent),
                                net::DeadlineAfter(10s), {}));
      std::string reply;
      char buf[4096];
      for (;;) {
        auto got = net::ReadSome(fd->get(), buf, net::DeadlineAfter(30s), {});
        if (!got || *got == 0) break;
        reply.append(buf, *got);
      }
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 502")) << reply;
      // A resolver that knows no "localhost." with its dot leaves nothing to dial either.
      if (host == "localhost." && reply.find("lookup localhost.") != std::string::npos) continue;
      EXPECT_TRUE(reply.ends_with("\r\n\r\ndestination not allowed: " + dest + "\n")) << reply;
      ++refused;
    }
    EXPECT_FALSE(guard.SawConnection());
    auto records = Refusals(Finish(*client, "rebind"));
    ASSERT_EQ(records.size(), refused);
    for (const auto& r : records) {
      const std::string rule = r.value("rule", "");
      EXPECT_TRUE(rule == "deny 127.0.0.0/8" || rule == "deny ::1") << r.dump();
    }
    // The name was allowed: the refusal names the address that was about to be dialled.
    EXPECT_FALSE(records[0].value("address", "").empty()) << records[0].dump();
  }
  {
    // TLS pass-through to an allowed name carrying its port reaches a TLS origin end to end.
    auto ca = devserver::NewCa("destinations test CA");
    ASSERT_TRUE(ca);
    auto cert = devserver::IssueLocalhostServer(*ca);
    ASSERT_TRUE(cert);
    auto tls_origin =
        testing::Origin::Start({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem});
    ASSERT_TRUE(tls_origin);
    auto client = Client("tls", {"--allow-destinations", "localhost"});
    ASSERT_TRUE(client);
    EXPECT_NE(
        FetchTls(fmt::format("localhost:{}", (*tls_origin)->port())).find(testing::kOriginPage),
        std::string::npos);
    EXPECT_TRUE(Refusals(Finish(*client, "tls")).empty());
  }
}

// Destinations through their own HTTP proxy, a real squid with and without Basic credentials:
// every way in is carried by CONNECT, a bypassed destination goes direct, the proxy's refusals
// become the ERROR frame's text, the rules see the proxy's own address, and the password shows
// nowhere.
TEST_F(DestinationsTest, DestinationsThroughTheirOwnProxy) {
  int closed_port;
  {
    Guard gone;
    closed_port = gone.Listen("127.0.0.1");
  }
  const std::string origin = fmt::format("127.0.0.1:{}", origin_->port());
  for (bool with_credentials : {false, true}) {
    SCOPED_TRACE(with_credentials ? "with credentials" : "without credentials");
    std::string error;
    testing::SquidOptions so;
    if (with_credentials) so = {.user = kProxyUser, .password = kProxyPassword};
    auto squid = testing::Squid::Start(so, &error);
    ASSERT_TRUE(squid) << error;
    const std::string name = with_credentials ? "squid-auth" : "squid";
    auto client = Client(name, {"--destination-proxy", squid->Url(), "--destination-no-proxy",
                                "localhost, .bypassed.example"});
    ASSERT_TRUE(client);
    for (Way way : {Way::kHttp, Way::kConnect, Way::kSocks}) {
      SCOPED_TRACE(WayName(way));
      EXPECT_EQ(Fetch(way, "127.0.0.1", origin_->port()), testing::kOriginPage);
    }
    // squid writes an access log line when a tunnel has ended.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return testing::CountOf(squid->AccessLog(), "CONNECT " + origin) >= 3;
    })) << squid->AccessLog();
    // Bypassed: straight to the origin, squid never hears of it.
    EXPECT_EQ(Fetch(Way::kHttp, "localhost", origin_->port()), testing::kOriginPage);
    EXPECT_EQ(squid->AccessLog().find("localhost"), std::string::npos) << squid->AccessLog();
    // squid cannot reach the destination: its answer is the ERROR frame's text.
    EXPECT_EQ(Fetch(Way::kHttp, "127.0.0.1", closed_port), std::nullopt);
    EXPECT_TRUE(
        ServerSawErrorText("proxy CONNECT failed: 503 Service Unavailable", 1 + with_credentials))
        << server_->Log();
    auto records = Finish(*client, name);
    auto in_force = std::find_if(records.begin(), records.end(), [](const auto& r) {
      return r.value("msg", "") == "Using HTTP proxy for destinations";
    });
    ASSERT_NE(in_force, records.end());
    EXPECT_EQ((*in_force)["proxy"],
              with_credentials ? fmt::format("http://{}:***@{}", kProxyUser, squid->Address())
                               : squid->Url());

    if (with_credentials) {
      // Without the credentials squid answers 407.
      auto anonymous = Client("squid-anon", {"--destination-proxy", squid->Url(false)});
      ASSERT_TRUE(anonymous);
      EXPECT_EQ(Fetch(Way::kConnect, "127.0.0.1", origin_->port()), std::nullopt);
      EXPECT_TRUE(ServerSawErrorText(fmt::format(
          "proxy authentication required (407). Use --destination-proxy http://user:pass@{}",
          squid->Address())))
          << server_->Log();
      Finish(*anonymous, "squid-anon");

      // The rules see the proxy's own address (and port), which is what the dial connects to: the
      // refusal names it, so the tunnel never connected to squid for this destination.
      auto ruled =
          Client("squid-ruled", {"--destination-proxy", squid->Url(), "--deny-destinations",
                                 fmt::format("127.0.0.1:{}", squid->port())});
      ASSERT_TRUE(ruled);
      EXPECT_EQ(Fetch(Way::kSocks, "127.0.0.1", origin_->port()), std::nullopt);
      EXPECT_TRUE(ServerSawError(origin)) << server_->Log();
      auto refusals = Refusals(Finish(*ruled, "squid-ruled"));
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0]["rule"], fmt::format("deny 127.0.0.1:{}", squid->port()));
      EXPECT_EQ(refusals[0]["address"], squid->Address());
    }
  }
}

// What the HTTP front answers to a CONNECT sent byte for byte (curl would rewrite some hosts): the
// whole answer of a failure, or the head of a tunnel that was set up.
std::string RawConnect(int http_port, const std::string& target) {
  auto fd = net::DialTcp(fmt::format("127.0.0.1:{}", http_port), {.timeout = 10s});
  if (!fd) return "dial: " + fd.error().message();
  if (!net::WriteAll(fd->get(), fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target),
                     net::DeadlineAfter(10s), {})) {
    return "write failed";
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    if (reply.starts_with("HTTP/1.1 200") && reply.find("\r\n\r\n") != std::string::npos) break;
    auto got = net::ReadSome(fd->get(), buf, net::DeadlineAfter(30s), {});
    if (!got || *got == 0) break;
    reply.append(buf, *got);
  }
  return reply;
}

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

// Behind the destinations' proxy every spelling of a denied host is judged in the one form that
// is then sent: trailing dots, the resolver's other spellings of IPv4 addresses and upper case
// never reach the listener, and squid never hears of them.
TEST_F(DestinationsTest, TheProxyIsSentOnlyHostsInTheFormTheRulesJudged) {
  Guard guard;
  const int port = guard.Listen("127.0.0.1");
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string error;
  auto squid = testing::Squid::Start({}, &error);
  ASSERT_TRUE(squid) << error;
  auto client = Client(
      "canonical",
      {"--destination-proxy", squid->Url(), "--deny-destinations",
       fmt::format("127.0.0.1:{},169.254.169.254,10.0.0.0/8,secret.test,*.corp.test", port)});
  ASSERT_TRUE(client);
  // What the rules allow goes through squid.
  EXPECT_EQ(Fetch(Way::kConnect, "127.0.0.1", origin_->port()), testing::kOriginPage);

  struct Case {
    std::string target, canonical, rule;
  };
  const std::string p = std::to_string(port);
  const std::string loopback = "127.0.0.1:" + p;
  const std::string deny_loopback = "deny 127.0.0.1:" + p;
  const Case cases[] = {
      {"127.0.0.1.:" + p, loopback, deny_loopback},
      {"127.1.:" + p, loopback, deny_loopback},
      {"2130706433.:" + p, loopback, deny_loopback},
      {"0x7f.1.:" + p, loopback, deny_loopback},
      {"0177.0.0.1..:" + p, loopback, deny_loopback},
      {"secret.test..:" + p, "secret.test:" + p, "deny secret.test"},
      {"DB.CORP.TEST...:" + p, "db.corp.test:" + p, "deny *.corp.test"},
      {"169.254.169.254.:80", "169.254.169.254:80", "deny 169.254.169.254"},
      {"0xA9FEA9FE:80", "169.254.169.254:80", "deny 169.254.169.254"},
      {"10.1.2.3.:443", "10.1.2.3:443", "deny 10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string reply = RawConnect(server_->ports().http, c.target);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502")) << reply;
    EXPECT_EQ(Body(reply), "destination not allowed: " + c.canonical + "\n");
  }
  // A host with an empty label is no host at all.
  const std::string reply = RawConnect(server_->ports().http, "app..example:80");
  EXPECT_EQ(Body(reply), "invalid destination host \"app..example\": it has an empty label\n")
      << reply;
  EXPECT_FALSE(guard.SawConnection());

  const std::string access = squid->AccessLog();
  EXPECT_EQ(testing::CountOf(access, "CONNECT "), 1) << access;
  for (const std::string& text :
       std::vector<std::string>{":" + p, "169.254", "10.1.2.3", "secret", "corp", "CORP"}) {
    EXPECT_EQ(access.find(text), std::string::npos) << text << " in\n" << access;
  }
  const auto refusals = Refusals(Finish(*client, "canonical"));
  ASSERT_EQ(refusals.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusals[i]["destination"], cases[i].canonical);
    EXPECT_EQ(refusals[i]["rule"], cases[i].rule);
  }
}

// Behind the destinations' proxy the client never sees where a name leads, so only a name rule
// can admit a name; the proxy's own address is no destination and is judged by deny rules alone.
TEST_F(DestinationsTest, BehindTheProxyOnlyNameRulesAdmitNames) {
  Guard guard;
  const int port = guard.Listen("127.0.0.1");
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string error;
  auto squid = testing::Squid::Start({}, &error);
  ASSERT_TRUE(squid) << error;
  const std::string origin = fmt::format("127.0.0.1:{}", origin_->port());
  {
    // An allow rule that the proxy's own address happens to match admits no destination.
    auto client =
        Client("addresses",
               {"--destination-proxy", squid->Url(), "--allow-destinations",
                fmt::format("127.0.0.0/8:{},127.0.0.0/8:{}", squid->port(), origin_->port())});
    ASSERT_TRUE(client);
    EXPECT_EQ(Fetch(Way::kConnect, "127.0.0.1", origin_->port()), testing::kOriginPage);
    for (int to : {port, origin_->port()}) {
      const std::string dest = fmt::format("localhost:{}", to);
      EXPECT_EQ(Body(RawConnect(server_->ports().http, dest)),
                "destination not allowed: " + dest + "\n");
    }
    EXPECT_EQ(Fetch(Way::kConnect, "127.0.0.1", port), std::nullopt);
    EXPECT_TRUE(ServerSawError(fmt::format("127.0.0.1:{}", port))) << server_->Log();
    EXPECT_FALSE(guard.SawConnection());
    const auto records = Finish(*client, "addresses");
    auto refusals = Refusals(records);
    ASSERT_EQ(refusals.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(refusals[i]["rule"],
                "no allow rule names it: behind the destination proxy only name rules can admit "
                "a name");
      EXPECT_FALSE(refusals[i].contains("address")) << refusals[i].dump();
    }
    EXPECT_EQ(refusals[2]["rule"], "no allow rule matches");
    // Start-up said so once.
    const auto warned = std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.value("msg", "") ==
             "Destination allow rules hold only addresses: names sent through the destination "
             "proxy are refused";
    });
    EXPECT_EQ(warned, 1);
  }
  {
    // A name rule admits the name, which squid resolves.
    auto client = Client("names", {"--destination-proxy", squid->Url(), "--allow-destinations",
                                   fmt::format("localhost:{}", origin_->port())});
    ASSERT_TRUE(client);
    EXPECT_EQ(Fetch(Way::kConnect, "localhost", origin_->port()), testing::kOriginPage);
    EXPECT_EQ(Fetch(Way::kConnect, "localhost", port), std::nullopt);
    EXPECT_TRUE(ServerSawError(fmt::format("localhost:{}", port))) << server_->Log();
    EXPECT_FALSE(guard.SawConnection());
    EXPECT_TRUE(testing::WaitUntil([&] {
      return squid->AccessLog().find(fmt::format("CONNECT localhost:{}", origin_->port())) !=
             std::string::npos;
    })) << squid->AccessLog();
    const auto records = Finish(*client, "names");
    EXPECT_EQ(Refusals(records).size(), 1u);
    // A name rule among the allow rules: no warning.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) {
                              return r.value("msg", "").starts_with("Destination allow rules");
                            }),
              0);
  }
}

// A resolver configuration of the test's own, in a private network: a search list, a hosts file
// and a DNS server that records every name it is asked.
class PrivateResolverTest : public DestinationsTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string report;
    switch (testing::PrivateNetwork::Enter(
        std::string(info->test_suite_name()) + "." + info->name(), &report)) {
      case testing::PrivateNetwork::Where::kUnavailable:
        GTEST_SKIP() << report;
      case testing::PrivateNetwork::Where::kFailedInside:
        FAIL() << report;
      case testing::PrivateNetwork::Where::kPassedInside:
        return;
      case testing::PrivateNetwork::Where::kInside:
        break;
    }
    network_ = std::make_unique<testing::PrivateNetwork>();
    ASSERT_TRUE(network_->Overlay("/etc/resolv.conf",
                                  "nameserver 127.0.0.1\nsearch corp.test lab.test\n"
                                  "options timeout:1 attempts:1\n",
                                  &report))
        << report;
    ASSERT_TRUE(
        network_->Overlay("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 shortname\n", &report))
        << report;
    dns_ = testing::DnsServer::Start("127.0.0.1", 53,
                                     {{"db.corp.test", "127.0.0.1"},
                                      {"app.corp.test", "127.0.0.1"},
                                      {"app.lab.test", "127.0.0.1"},
                                      {"exists.test", "127.0.0.1"}},
                                     &report);
    ASSERT_TRUE(dns_) << report;
    DestinationsTest::SetUp();
  }

  // Whether this run is the one inside the private network, which runs the test's body.
  bool Inside() const { return dns_ != nullptr; }

  bool AskedAbout(std::string_view part) const {
    for (const std::string& q : dns_->Queries()) {
      if (q.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<testing::PrivateNetwork> network_;
  std::unique_ptr<testing::DnsServer> dns_;
};

// The resolver would look a short name up under each domain of its search list: each of those
// names is judged by the rules before it is asked, and the one that was dialled is named in the
// log. Short names of the hosts file and localhost keep working.
TEST_F(PrivateResolverTest, TheRulesJudgeEveryNameTheResolverWouldLookUp) {
  if (!Inside()) return;
  Guard guard;
  const int port = guard.Listen("127.0.0.1");
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto client = Client("search", {"--deny-destinations", "db.corp.test,*.corp.test"});
  ASSERT_TRUE(client);

  // db.corp.test exists, and is denied; "db" itself exists nowhere.
  EXPECT_EQ(Fetch(Way::kConnect, "db", port), std::nullopt);
  EXPECT_TRUE(ServerSawError(fmt::format("db:{}", port))) << server_->Log();
  EXPECT_FALSE(guard.SawConnection());
  // app.corp.test is denied and never asked; app.lab.test is allowed.
  for (const std::string host : {"app", "shortname", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Fetch(Way::kConnect, host, origin_->port()), testing::kOriginPage);
  }
  EXPECT_FALSE(AskedAbout("corp.test")) << ::testing::PrintToString(dns_->Queries());
  EXPECT_TRUE(dns_->Asked("app.lab.test")) << ::testing::PrintToString(dns_->Queries());

  const auto records = Finish(*client, "search");
  auto refusals = Refusals(records);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["destination"], fmt::format("db:{}", port));
  EXPECT_EQ(refusals[0]["rule"], "deny db.corp.test");
  auto looked_up = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.value("msg", "") == "Destination name looked up through the search list";
  });
  ASSERT_NE(looked_up, records.end());
  EXPECT_EQ((*looked_up)["destination"], fmt::format("app:{}", origin_->port()));
  EXPECT_EQ((*looked_up)["name"], "app.lab.test");
}

// A name that no allow rule can admit is refused before any lookup; where an allow address rule
// makes the lookup necessary, a name that does not exist is refused with the same text as one
// that exists and leads elsewhere.
TEST_F(PrivateResolverTest, ANameNoRuleCanAdmitIsNeverLookedUp) {
  if (!Inside()) return;
  const int port = origin_->port();
  const std::string http = fmt::format("http://127.0.0.1:{}", server_->ports().http);
  auto body = [&](const std::string& host) {
    return e2e::Curl({"-x", http, fmt::format("http://{}:{}/", host, port)}).out;
  };
  {
    auto client = Client("names", {"--allow-destinations", "allowed.test"});
    ASSERT_TRUE(client);
    EXPECT_EQ(body("hidden.test"), fmt::format("destination not allowed: hidden.test:{}\n", port));
    EXPECT_EQ(body("exists.test"), fmt::format("destination not allowed: exists.test:{}\n", port));
    EXPECT_FALSE(AskedAbout("hidden")) << ::testing::PrintToString(dns_->Queries());
    EXPECT_FALSE(AskedAbout("exists")) << ::testing::PrintToString(dns_->Queries());
    Finish(*client, "names");
  }
  {
    auto client = Client("addresses", {"--allow-destinations", "10.0.0.0/8"});
    ASSERT_TRUE(client);
    EXPECT_EQ(body("exists.test"), fmt::format("destination not allowed: exists.test:{}\n", port));
    EXPECT_TRUE(dns_->Asked("exists.test"));
    EXPECT_EQ(body("missing.test"),
              fmt::format("destination not allowed: missing.test:{}\n", port));
    const auto refusals = Refusals(Finish(*client, "addresses"));
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0]["rule"], "no allow rule matches");
    EXPECT_EQ(refusals[1]["rule"], "no allow rule matches");
  }
}

// Rules that cannot work stop start-up with status 1 and say which rule and why.
TEST(DestinationOptionsTest, BadRulesStopStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"--deny-destinations", "127.0.0.0/33"},
       {},
       "Error: invalid rule \"127.0.0.0/33\" in deny-destinations: invalid prefix length \"33\": "
       "it must be a number from 0 to 32\n"},
      {{"--allow-destinations", "ok.example,127.1"},
       {},
       "Error: invalid rule \"127.1\" in allow-destinations: looks like an IPv4 address but is not "
       "written as four decimal numbers (a.b.c.d)\n"},
      {{},
       {{"DENY_DESTINATIONS", "app.example:99999"}},
       "Error: invalid rule \"app.example:99999\" in deny-destinations: invalid port \"99999\": "
       "ports are numbers from 1 to 65535\n"},
      {{"--deny-destinations=a.*.example"},
       {},
       "Error: invalid rule \"a.*.example\" in deny-destinations: a wildcard may only stand alone "
       "(*) or as the first label (*.example.com)\n"},
      {{"--allow-destinations=[10.0.0.1]:80"},
       {},
       "Error: invalid rule \"[10.0.0.1]:80\" in allow-destinations: brackets are for IPv6 "
       "addresses only\n"},
      {{"--deny-destinations=x.example:443-80"},
       {},
       "Error: invalid rule \"x.example:443-80\" in deny-destinations: port range \"443-80\" runs "
       "backwards\n"},
      {{"--destination-proxy", "socks5://proxy.example:1080"},
       {},
       "Error: invalid destination-proxy \"socks5://proxy.example:1080\": the scheme must be "
       "http\n"},
      {{"--destination-proxy", "http://user:destinations-proxy-pw-4c7e@proxy.example"},
       {},
       "Error: invalid destination-proxy \"http://user:***@proxy.example\": it must name a "
       "host and a port (http://[user:pass@]host:port)\n"},
      {{"--destination-no-proxy", "ok,10.0.0.0/99"},
       {},
       "Error: invalid entry \"10.0.0.0/99\" in destination-no-proxy: invalid prefix length "
       "\"99\": it must be a number from 0 to 32\n"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{VELTHORIN_CLIENT_BINARY, "--key",    kKey,
                                  "--local-server",        "--server", "127.0.0.1:1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessOptions options;
    options.cwd = dir.path();
    options.env = testing::SanitizerEnv();
    options.env["HOME"] = dir.path();
    options.env.insert(c.env.begin(), c.env.end());
    testing::ProcessResult r = testing::RunProcess(argv, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(testing::SecretsIn(r.out + r.err), std::vector<int>{});
  }
}

}  // namespace
}  // namespace velthorin
