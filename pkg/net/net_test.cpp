/*
 * Tests the socket helpers over loopback: splitting and joining addresses, listening and dialling
 * with their exact error texts, the address check and a caller's own lookup, hosts-file parsing,
 * search-list ordering, and deadlines and cancels on reads. Most tests open a listener on a free
 * port with Loopback, dial it with DialTcp, and call accept directly so that both ends are at
 * hand. A WaitFor on the listener that times out shows that no connection reached it. The
 * search-list test runs itself again in a child process with resolver variables set, because glibc
 * reads them once per process.
 */
#include "pkg/net/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "tests/support/test_support.h"

namespace velthorin::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port.
Listener Loopback() {
  // Port 0 asks for a free port; ListenTcp reports the one bound in port, which Address then uses.
  auto l = ListenTcp("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().message();
  // On failure EXPECT has already marked the test failed, and an empty Listener (invalid fd, port
  // 0) comes back so that callers fail later instead of here.
  return l ? std::move(*l) : Listener{};
}
std::string Address(const Listener& l) { return "127.0.0.1:" + std::to_string(l.port); }

// A hosts file that names 127.0.0.1 "here", for the life of the test program.
std::string HostsFile() {
  // The directory is allocated once and never freed, so the file outlives every test that calls
  // HostsFile; each call rewrites the same content.
  static testing::TempDir* dir = new testing::TempDir();
  const std::string path = *dir / "hosts";
  testing::WriteFile(path, "127.0.0.1 here\n");
  return path;
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string in, host, port, error;
  };
  // Rows with an empty error must split into host and port; the others must fail with exactly that
  // text. For example, in "[::1]x:80" the ']' is followed by 'x' instead of ':', so the port
  // counts as missing.
  const Case cases[] = {
      {"example.com:8080", "example.com", "8080", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JoinHostPortTest, BracketsIPv6AndSplitsBack) {
  // Each joined form must split back to the same host, including the empty host as ":8080".
  for (const auto& [host, joined] : std::vector<std::pair<std::string, std::string>>{
           {"example.com", "example.com:8080"}, {"::1", "[::1]:8080"}, {"", ":8080"}}) {
    EXPECT_EQ(JoinHostPort(host, 8080), joined);
    auto split = SplitHostPort(joined);
    ASSERT_TRUE(split) << joined;
    EXPECT_EQ(split->first, host);
  }
}

TEST(ListenTcpTest, AddressesNamesAndABusyPort) {
  for (const std::string host : {"127.0.0.1", "localhost", ""}) {
    auto l = ListenTcp(host, 0);
    ASSERT_TRUE(l) << host << ": " << l.error().message();
    EXPECT_GT(l->port, 0) << host;
    // A name is dialled by name, which tries each of its addresses; every interface includes
    // the loopback one.
    auto fd = DialTcp(JoinHostPort(host.empty() ? "127.0.0.1" : host, l->port), {.timeout = 5s});
    EXPECT_TRUE(fd) << host << ": " << fd.error().message();
  }
  Listener busy = Loopback();
  // A second bind on a port that a live listener holds must fail; the text shows the "listen tcp
  // host:port: bind: cause" form.
  auto again = ListenTcp("127.0.0.1", busy.port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(busy.port) + ": bind: address already in use");
}

TEST(DialTcpTest, ConnectsAndExchangesBytes) {
  Listener l = Loopback();
  auto fd = DialTcp(Address(l), {.timeout = 5s, .keepalive = 30s});
  ASSERT_TRUE(fd) << fd.error().message();
  // accept takes the dialled connection from the listener's queue, which gives the test the other
  // end.
  Fd peer(::accept(l.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(WriteAll(fd->get(), "ping", DeadlineAfter(5s), {}));
  char buf[16];
  // MSG_WAITALL makes recv on the blocking accepted socket wait for all four bytes, so a split
  // delivery cannot cut the check short.
  ASSERT_EQ(::recv(peer.get(), buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  // Closing the peer ends the stream, and ReadSome reports that as a count of 0, not as an error.
  peer.Reset();
  auto n = ReadSome(fd->get(), buf, DeadlineAfter(5s), {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // end of stream
}

TEST(DialTcpTest, Failures) {
  int closed_port;
  {
    Listener l = Loopback();
    closed_port = l.port;
  }
  auto refused = DialTcp("127.0.0.1:" + std::to_string(closed_port), {.timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");

  // No options are needed because SplitHostPort fails before any lookup; its message comes back
  // with "dial tcp: " in front.
  auto no_port = DialTcp("127.0.0.1", {});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "dial tcp: address 127.0.0.1: missing port in address");

  // Only the prefix is compared, because the cause text comes from the system's resolver.
  auto unknown = DialTcp("no-such-host.invalid:80", {.timeout = 5s});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("dial tcp: lookup no-such-host.invalid: "));

  // Never looked up: the resolver would stop at the NUL and dial 127.0.0.1.
  Listener target = Loopback();
  // The length 18 keeps the embedded NUL (9 + 1 + 8 characters); the other hosts hold CR LF and
  // DEL.
  for (std::string host :
       {std::string("127.0.0.1\0.example", 18), std::string("a\r\nb"), std::string("x\x7fy")}) {
    auto bad = DialTcp(host + ":" + std::to_string(target.port), {.timeout = 5s});
    ASSERT_FALSE(bad) << host;
    EXPECT_EQ(bad.error().message(),
              "dial tcp: lookup " + Quote(host) + ": host name holds a control character");
  }
  EXPECT_FALSE(WaitFor(target.fd.get(), POLLIN, DeadlineAfter(100ms), {}));  // nothing connected
}

// The check sees every resolved address before it is dialled: a refused one is never connected
// to, another still is, and when all are refused the check's own error comes back.
TEST(DialTcpTest, CheckKeepsTheDialAwayFromRefusedAddresses) {
  Listener l = Loopback();
  std::vector<int> families;
  // Records the family of each address it is offered. Because every address is refused, DialTcp
  // returns this first error unchanged, together with its kind.
  auto refuse_all = [&](const sockaddr* sa) -> Status {
    families.push_back(sa->sa_family);
    return Fail(Error("not this one").WithKind("refused"));
  };
  auto all = DialTcp(Address(l), {.timeout = 5s, .check = refuse_all});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "not this one");
  EXPECT_TRUE(all.error().Is("refused"));
  EXPECT_EQ(families, std::vector<int>{AF_INET});
  EXPECT_FALSE(WaitFor(l.fd.get(), POLLIN, DeadlineAfter(100ms), {}));  // nothing connected

  // "localhost" resolves to 127.0.0.1 and ::1 here; only the IPv4 one is let through.
  auto v4_only = [](const sockaddr* sa) -> Status {
    // An empty Status lets the dial go ahead with that address.
    if (sa->sa_family == AF_INET) return {};
    return Fail("no IPv6");
  };
  auto some = DialTcp("localhost:" + std::to_string(l.port), {.timeout = 5s, .check = v4_only});
  ASSERT_TRUE(some) << some.error().message();
}

// A lookup of the caller's own finds the addresses, which the check still sees; its error comes
// back as it is.
TEST(DialTcpTest, ALookupOfTheCallersOwnFindsTheAddresses) {
  Listener l = Loopback();
  std::vector<std::string> asked, checked;
  auto lookup = [&](const std::string& host, const std::string& port, Deadline,
                    const Cancels&) -> Result<std::vector<Endpoint>> {
    // Records each call; the port reaches the lookup as text, already split from the address.
    asked.push_back(host + " " + port);
    // The NotFoundError must pass through DialTcp with both its message and its kinds intact.
    if (host == "nowhere") return Fail(NotFoundError(host));
    return LookupHostsFile("here", static_cast<uint16_t>(l.port), HostsFile());
  };
  auto check = [&](const sockaddr* sa) -> Status {
    Endpoint ep;
    // Copies only the size of the family's address structure; the rest of addr stays zeroed by
    // Endpoint's initializer, so Text can format it.
    std::memcpy(&ep.addr, sa,
                sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    checked.push_back(ep.Text());
    return {};
  };
  auto fd =
      DialTcp("here:" + std::to_string(l.port), {.timeout = 5s, .check = check, .lookup = lookup});
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(checked, std::vector<std::string>{Address(l)});
  auto none = DialTcp("nowhere:80", {.timeout = 5s, .lookup = lookup});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "dial tcp: lookup nowhere: name or service not known");
  EXPECT_TRUE(none.error().Is(kLookup));
  EXPECT_TRUE(none.error().Is(kNotFound));
  // Each dial consulted the lookup exactly once, in order.
  EXPECT_EQ(asked, (std::vector<std::string>{"here " + std::to_string(l.port), "nowhere 80"}));
}

TEST(LookupHostsFileTest, EveryNameOfALineInAnyCase) {
  testing::TempDir dir;
  const std::string path = dir / "hosts";
  // The lines cover a comment line, a tab separator, a trailing comment, CRLF, a scoped address, a
  // first field that is not an address, and an address with no names.
  testing::WriteFile(path,
                     "# a comment line\n"
                     "127.0.0.1\tlocalhost\n"
                     "10.1.2.3  Intranet intranet.corp.test  # the office\n"
                     "::1 localhost ip6-localhost\r\n"
                     "fe80::1%lo linklocal\n"
                     "not-an-address intranet\n"
                     "10.9.9.9\n");
  auto texts = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const Endpoint& ep : LookupHostsFile(name, 80, path)) out.push_back(ep.Text());
    return out;
  };
  // localhost appears on two lines, so both addresses come back in file order.
  EXPECT_EQ(texts("localhost"), (std::vector<std::string>{"127.0.0.1:80", "[::1]:80"}));
  EXPECT_EQ(texts("INTRANET"), std::vector<std::string>{"10.1.2.3:80"});
  EXPECT_EQ(texts("intranet.corp.test"), std::vector<std::string>{"10.1.2.3:80"});
  EXPECT_EQ(texts("ip6-localhost"), std::vector<std::string>{"[::1]:80"});
  // Words inside a trailing comment, the name on the scoped-address line, a trailing-dot form, a
  // suffix of a name and the empty name must all find nothing.
  for (std::string_view absent : {"the", "office", "linklocal", "intranet.", "corp.test", ""}) {
    EXPECT_EQ(texts(absent), std::vector<std::string>{}) << absent;
  }
  EXPECT_TRUE(LookupHostsFile("localhost", 80, dir / "missing").empty());
}

TEST(SearchCandidatesTest, TheResolversOrder) {
  // Starts from the defaults (ndots 1, both search flags on, bare names also tried as they are);
  // each copy below changes one setting.
  const SearchList two{.domains = {"corp.test", "lab.test"}};
  SearchList ndots2 = two;
  ndots2.ndots = 2;
  SearchList no_tld = two;
  no_tld.bare_as_is = false;
  SearchList root = two;
  root.domains = {"corp.test", ""};
  SearchList one_level = two;
  one_level.search_dotted = false;
  const SearchList none{};
  struct Case {
    std::string name;
    SearchList list;
    std::vector<std::string> candidates;
  };
  // "db" has 0 dots, fewer than ndots 1, so it is tried under the domains first; "db.eu" has 1
  // dot, so it is tried as is first, except under ndots 2. With search_dotted off, a dotted name
  // is tried only as is, and a bare name only under the first domain. The 250-character name plus
  // ".corp.test" comes to 260 characters, over 253, so only the bare name is left.
  const Case cases[] = {
      {"db", two, {"db.corp.test", "db.lab.test", "db"}},
      {"db.eu", two, {"db.eu", "db.eu.corp.test", "db.eu.lab.test"}},
      {"db.eu", ndots2, {"db.eu.corp.test", "db.eu.lab.test", "db.eu"}},
      {"a.b.c", ndots2, {"a.b.c", "a.b.c.corp.test", "a.b.c.lab.test"}},
      {"db", no_tld, {"db.corp.test", "db.lab.test"}},
      {"db.eu", no_tld, {"db.eu", "db.eu.corp.test", "db.eu.lab.test"}},
      {"db", root, {"db.corp.test"}},
      {"db.eu", one_level, {"db.eu"}},
      {"db", one_level, {"db.corp.test", "db"}},
      {"db", none, {"db"}},
      {std::string(250, 'a'), two, {std::string(250, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SearchCandidates(c.name, c.list), c.candidates);
  }
}

// The resolver's own configuration, as LOCALDOMAIN and RES_OPTIONS amend the machine's. glibc
// reads them when it first loads its configuration in a process (and again only when resolv.conf
// changes), for its lookups and for res_ninit alike: a fresh process with them set is asked.
TEST(ReadSearchListTest, HonoursTheResolversVariables) {
  // The parent run starts the test again with the variables set and only checks that the child
  // passed; the marker variable keeps the child from starting another child.
  if (std::getenv("VELTHORIN_TEST_SEARCH_LIST") == nullptr) {
    auto r = testing::RunTestAgain("ReadSearchListTest.HonoursTheResolversVariables",
                                   {{"VELTHORIN_TEST_SEARCH_LIST", "1"},
                                    {"LOCALDOMAIN", "Corp.Test lab.test."},
                                    {"RES_OPTIONS", "ndots:3 no-tld-query"}});
    EXPECT_TRUE(testing::PassedAgain(r)) << r.out << r.err;
    return;
  }
  const SearchList list = ReadSearchList();
  // The domains from LOCALDOMAIN come back in lower case, with the trailing dot removed.
  EXPECT_EQ(list.domains, (std::vector<std::string>{"corp.test", "lab.test"}));
  EXPECT_EQ(list.ndots, 3);
  EXPECT_FALSE(list.bare_as_is);
  // no-tld-query removes the bare "db" that would otherwise come last.
  EXPECT_EQ(SearchCandidates("db", list),
            (std::vector<std::string>{"db.corp.test", "db.lab.test"}));
}

TEST(ReadSomeTest, DeadlineAndCancel) {
  Listener l = Loopback();
  auto fd = DialTcp(Address(l), {.timeout = 5s});
  ASSERT_TRUE(fd);
  Fd peer(::accept(l.fd.get(), nullptr, nullptr));
  char buf[8];

  // The peer sends nothing, so the read waits out the 50ms and fails with kTimeout.
  auto late = ReadSome(fd->get(), buf, DeadlineAfter(50ms), {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kTimeout));

  // Raised only once the read is blocked, so that the cancel must wake it.
  Signal stop;
  EXPECT_FALSE(stop.IsRaised());
  std::atomic<int> reader{0};
  std::optional<Result<size_t>> cancelled;
  std::thread read([&] {
    reader = testing::ThreadId();
    // With Deadline::max() only the cancel can end this wait.
    cancelled = ReadSome(fd->get(), buf, Deadline::max(), {stop.AsCancel()});
  });
  // Waits until the reader thread has recorded its id and reports itself as blocked.
  EXPECT_TRUE(testing::WaitUntil([&] { return reader != 0 && testing::IsBlocked(reader); }));
  stop.Raise();
  read.join();
  // The read ends with an error of kind kCancelled, not with a byte count. Raising the signal does
  // not reset it, so IsRaised still holds afterwards.
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(kCancelled));
  EXPECT_TRUE(stop.IsRaised());
}

}  // namespace
}  // namespace velthorin::net
