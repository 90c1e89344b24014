/*
 * Runs a small UDP DNS server on a background thread that answers A queries from a fixed map of
 * names to IPv4 addresses and records every name it is asked. Start binds the socket and checks
 * every address before the thread starts, so Serve never meets a bad one. Queries and Asked copy
 * or search the list under mu_, the only state that changes while the thread runs. A name missing
 * from the map gets NXDOMAIN; a mapped name asked for another type gets an empty NOERROR answer.
 */
#include "tests/support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace velthorin::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint8_t kNxDomain = 3;

// The question's name (lower case, dotted) and the offset just past its type and class, or
// nothing for a message that is not one plain query.
struct Question {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;
};

// Requires the 12-byte header, a query (QR bit clear) and exactly one question. For example,
// labels 3 "Foo" 3 "com" 0 give the name "foo.com".
std::optional<Question> ParseQuery(const std::string& msg) {
  if (msg.size() < 12 || (static_cast<uint8_t>(msg[2]) & 0x80) != 0) return std::nullopt;
  if (msg[4] != 0 || msg[5] != 1) return std::nullopt;  // one question
  Question q;
  size_t at = 12;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    const auto len = static_cast<uint8_t>(msg[at++]);
    if (len == 0) break;
    // The 63 limit also refuses compression pointers, whose length byte has its top bits set, so
    // only plain names parse.
    if (len > 63 || at + len > msg.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (size_t i = 0; i < len; ++i) {
      char c = msg[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.name += c;
    }
    at += len;
  }
  // Type and class take four bytes. The class is skipped, but end still points past it.
  if (at + 4 > msg.size()) return std::nullopt;
  q.type =
      static_cast<uint16_t>(static_cast<uint8_t>(msg[at]) << 8 | static_cast<uint8_t>(msg[at + 1]));
  q.end = at + 4;
  return q;
}

// Writes in network byte order, high byte first.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

std::unique_ptr<DnsServer> DnsServer::Start(const std::string& host, int port,
                                            std::map<std::string, std::string> records,
                                            std::string* error) {
  std::unique_ptr<DnsServer> s(new DnsServer());
  s->records_ = std::move(records);
  s->fd_ = net::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!s->fd_.valid() || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(s->fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "dns server: bind " + host + ":" + std::to_string(port) + ": " + ErrnoText(errno);
    return nullptr;
  }
  // Checking every address here lets Serve ignore the result of inet_pton.
  for (const auto& [name, ip] : s->records_) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) {
      *error = "dns server: " + ip + " is not an IPv4 address";
      return nullptr;
    }
  }
  // The raw pointer stays valid because the destructor joins the thread before any member is
  // destroyed.
  s->thread_ = std::thread([raw = s.get()] { raw->Serve(); });
  return s;
}

DnsServer::~DnsServer() {
  // The wait in Serve is given stop_ as its cancel; raising it is what ends the loop and lets the
  // join return.
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> DnsServer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

bool DnsServer::Asked(const std::string& name) const {
  std::lock_guard lock(mu_);
  return std::find(queries_.begin(), queries_.end(), name) != queries_.end();
}

void DnsServer::Serve() {
  for (;;) {
    // With no deadline, only stop_ or a failed wait ends the loop.
    if (!net::WaitFor(fd_.get(), POLLIN, net::Deadline::max(), {stop_.AsCancel()})) return;
    char buf[1500];
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // The socket is non-blocking, so a wake-up without data gives n <= 0 and is skipped.
    if (n <= 0) continue;
    const std::string msg(buf, static_cast<size_t>(n));
    auto q = ParseQuery(msg);
    // Malformed messages and non-queries get no reply and are not recorded.
    if (!q) continue;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(q->name);
    }
    // records_ is read without the lock because it never changes after Start.
    auto found = records_.find(q->name);
    const bool answer = found != records_.end() && q->type == kTypeA;
    std::string out = msg.substr(0, 2);
    // A response, authoritative, the query's opcode and recursion wish, recursion available.
    out += static_cast<char>(0x84 | (msg[2] & 0x79));
    out += static_cast<char>(0x80 | (found == records_.end() ? kNxDomain : 0));
    Put16(out, 1);
    Put16(out, answer ? 1 : 0);
    Put16(out, 0);
    Put16(out, 0);
    // Echoes the question exactly as sent, including its original letter case.
    out += msg.substr(12, q->end - 12);
    if (answer) {
      Put16(out, 0xc00c);  // the name of the question
      Put16(out, kTypeA);
      Put16(out, 1);  // IN
      // The TTL is 32 bits, written as a zero high half followed by the low half.
      Put16(out, 0);
      Put16(out, 1);  // a TTL of one second
      // RDLENGTH: an IPv4 address is four bytes.
      Put16(out, 4);
      in_addr a{};
      ::inet_pton(AF_INET, found->second.c_str(), &a);
      out.append(reinterpret_cast<const char*>(&a), 4);
    }
    (void)::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                   peer_len);
  }
}

}  // namespace velthorin::testing
