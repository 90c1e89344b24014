/*
 * Reads the first message a remote client sends on a front port, turns it into a FrontRequest for
 * the tunnel client, and answers failures in the client's own protocol. ReadFrontRequest
 * dispatches by FrontKind. The HTTP proxy reader collects a whole request head, parses it with
 * ParseHttpHead and rewrites plain requests with CloseAfterOneRequest. The SOCKS5 reader answers
 * the method negotiation and reads the request to its exact length, and the TLS reader takes one
 * first record. Failures that call for an HTTP status store it in *status through StatusError, so
 * that the caller can answer them with AnswerFailure.
 */
#include "tools/devserver/front.h"

#include <errno.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pkg/proto/tunnel/v1/tunnel.pb.h"
#include "tools/devserver/socket.h"

namespace velthorin::devserver {
namespace {

namespace pb = velthorin::tunnel::v1;

constexpr unsigned char kSocksVersion = 0x05;
constexpr unsigned char kSocksNoAuth = 0x00;
constexpr unsigned char kSocksNoAcceptableMethod = 0xff;
constexpr unsigned char kSocksGeneralFailure = 0x01;
constexpr unsigned char kSocksAddressTypeNotSupported = 0x08;
constexpr unsigned char kTlsHandshake = 0x16;

// Sets the out-parameter and tags the error "status"; together these tell the caller to answer
// with AnswerFailure.
Error StatusError(int* status, int code, std::string text) {
  *status = code;
  return Error(std::move(text)).WithKind("status");
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A bracketed IPv6 literal has a port only after "]:", so "[::1]" counts as having no port while
// "[::1]:8443" has one.
bool HasPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') return host.find("]:") != std::string_view::npos;
  return host.find(':') != std::string_view::npos;
}

// Splits on LF and drops one trailing CR per line, so CRLF and bare LF heads give the same lines;
// the empty line that ends a head shows up as an empty entry.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs of spaces and tabs count as one separator, and no empty words are produced.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Where the head ends (just past its empty line), or npos. Bare LF line ends are accepted as
// well, as lenient HTTP peers do.
std::size_t HeadEnd(std::string_view buf, std::size_t from) {
  // Any LF followed by LF or by CRLF ends the head; for "GET / HTTP/1.1\r\n\r\n" the first LF at
  // index 15 is followed by "\r\n", so the result is 18, the whole buffer.
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

Error ReadError(long r) {
  // A zero-byte read means the peer closed; EAGAIN or EWOULDBLOCK here comes from the socket's
  // receive time limit expiring.
  if (r == 0) return Error("connection closed by peer").WithKind("eof");
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return Error("timed out waiting for data").WithKind("timeout");
  }
  return Errorf("read failed: {}", strerror(errno));
}

Result<FrontRequest> ReadHttpProxy(int fd, int* status) {
  std::string buf;
  std::array<char, 4096> chunk;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    // The size is checked before each read, so the head may still be found in the read that takes
    // the buffer past kMaxHttpHead.
    if (buf.size() >= kMaxHttpHead) {
      return Fail(StatusError(status, kHeadersTooLarge, "request head too large"));
    }
    long r = ReadSome(fd, chunk.data(), chunk.size());
    if (r <= 0) return Fail(ReadError(r));
    // Scanning starts two bytes back because a terminator can straddle reads: with "\n\r" at the
    // end of one read and "\n" at the start of the next, the LF that HeadEnd must find lies two
    // bytes before the new data.
    std::size_t from = buf.size() >= 2 ? buf.size() - 2 : 0;
    buf.append(chunk.data(), static_cast<std::size_t>(r));
    end = HeadEnd(buf, from);
  }
  auto head = ParseHttpHead(std::string_view(buf).substr(0, end));
  if (!head) return Fail(StatusError(status, kBadRequest, head.error().message()));
  FrontRequest req;
  req.target = head->target;
  if (head->is_connect) {
    // The CONNECT head goes alone, as from a server that reads the head before anything else;
    // early bytes of the tunnelled protocol follow in a frame of their own.
    req.protocol = pb::HTTPS;
    // Bytes after the head (early TLS from a client that did not wait for the 200) are kept apart
    // in leftover.
    req.first = buf.substr(0, end);
    req.leftover = buf.substr(end);
  } else {
    // A plain request travels whole: the tunnel client passes any body bytes on with it.
    req.protocol = pb::HTTP;
    // Body bytes already read are appended unchanged after the rewritten head.
    req.first = CloseAfterOneRequest(std::string_view(buf).substr(0, end)) + buf.substr(end);
  }
  return req;
}

std::string SocksReply(unsigned char code) {
  return std::string{
      static_cast<char>(kSocksVersion), static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

Result<FrontRequest> ReadSocks5(int fd) {
  unsigned char hello[2];
  // The greeting is the version byte followed by the number of offered methods.
  if (auto st = ReadExact(fd, reinterpret_cast<char*>(hello), 2); !st) return Fail(st.error());
  if (hello[0] != kSocksVersion) {
    return Fail(
        Errorf("not a SOCKS5 greeting (version byte 0x{:02x})", hello[0]).WithKind("refused"));
  }
  // The method list has exactly as many bytes as the count just read, from 0 to 255.
  std::string methods(hello[1], '\0');
  if (auto st = ReadExact(fd, methods.data(), methods.size()); !st) return Fail(st.error());
  // Only "no authentication" is offered; without it the client gets version 5 with 0xff before the
  // connection is refused.
  if (methods.find(static_cast<char>(kSocksNoAuth)) == std::string::npos) {
    (void)WriteAll(fd, std::string{static_cast<char>(kSocksVersion),
                                   static_cast<char>(kSocksNoAcceptableMethod)});
    return Fail(Error("no acceptable SOCKS5 authentication method").WithKind("refused"));
  }
  if (auto st = WriteAll(
          fd, std::string{static_cast<char>(kSocksVersion), static_cast<char>(kSocksNoAuth)});
      !st) {
    return Fail(st.error());
  }

  // The request is read to its exact length, so nothing of what follows is taken along.
  std::string request(4, '\0');
  // VER, CMD, RSV, ATYP; the bytes stay in `request`, which becomes the first DATA frame, so the
  // tunnel client receives the request as the client sent it.
  if (auto st = ReadExact(fd, request.data(), 4); !st) return Fail(st.error());
  auto version = static_cast<unsigned char>(request[0]);
  auto atyp = static_cast<unsigned char>(request[3]);
  if (version != kSocksVersion) {
    (void)WriteAll(fd, SocksReply(kSocksGeneralFailure));
    return Fail(Errorf("bad SOCKS5 request version 0x{:02x}", version).WithKind("refused"));
  }
  std::size_t addr_len = 0;
  std::string host;
  if (atyp == 0x01) {
    addr_len = 4;
  } else if (atyp == 0x04) {
    addr_len = 16;
  } else if (atyp == 0x03) {
    char n = 0;
    if (auto st = ReadExact(fd, &n, 1); !st) return Fail(st.error());
    // The domain's length byte is kept in `request` so the forwarded bytes stay a well-formed
    // SOCKS5 request.
    request.push_back(n);
    addr_len = static_cast<unsigned char>(n);
  } else {
    (void)WriteAll(fd, SocksReply(kSocksAddressTypeNotSupported));
    return Fail(Errorf("unsupported SOCKS5 address type 0x{:02x}", atyp).WithKind("refused"));
  }
  std::size_t at = request.size();
  request.resize(at + addr_len + 2);
  // The address is followed by a two-byte port, hence the extra 2.
  if (auto st = ReadExact(fd, request.data() + at, addr_len + 2); !st) return Fail(st.error());
  const auto* addr = reinterpret_cast<const unsigned char*>(request.data() + at);
  if (atyp == 0x01) {
    host = fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
  } else if (atyp == 0x04) {
    for (int i = 0; i < 16; i += 2) {
      // Each of the eight groups is printed in hex without zero-compression, so ::1 becomes
      // "0:0:0:0:0:0:0:1".
      host += fmt::format("{}{:x}", i ? ":" : "", (addr[i] << 8) | addr[i + 1]);
    }
  } else {
    host.assign(request, at, addr_len);
  }
  // The port is big-endian and sits right after the address: for bytes 03 06 "h.test" 01 BB the
  // host is "h.test" and the port is 0x01BB = 443.
  int port = (addr[addr_len] << 8) | addr[addr_len + 1];

  FrontRequest req;
  req.protocol = pb::SOCKS5;
  req.first = std::move(request);
  req.target = net::JoinHostPort(host, port);
  return req;
}

Result<FrontRequest> ReadTls(int fd) {
  // One whole first record, so that the tunnel client finds the server name in one frame.
  std::string record(5, '\0');
  // The five bytes are the record header: content type, two version bytes, and a big-endian
  // length.
  if (auto st = ReadExact(fd, record.data(), 5); !st) return Fail(st.error());
  FrontRequest req;
  req.protocol = pb::HTTPS;
  if (static_cast<unsigned char>(record[0]) == kTlsHandshake) {
    std::size_t len =
        (static_cast<unsigned char>(record[3]) << 8) | static_cast<unsigned char>(record[4]);
    // A header such as 16 03 01 02 00 gives len 512 and a 517-byte first frame. A record that is
    // not a handshake, or is longer than kMaxTlsRecord, is passed on as its five header bytes
    // alone, and the rest follows in later frames.
    if (len <= kMaxTlsRecord) {
      record.resize(5 + len);
      if (auto st = ReadExact(fd, record.data() + 5, len); !st) return Fail(st.error());
    }
  }
  req.first = std::move(record);
  return req;
}

}  // namespace

std::string_view FrontKindName(FrontKind kind) {
  switch (kind) {
    case FrontKind::kHttpProxy:
      return "http";
    case FrontKind::kSocks5:
      return "socks5";
    case FrontKind::kTls:
      return "tls";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

Result<HttpHead> ParseHttpHead(std::string_view head) {
  auto lines = Lines(head);
  if (lines.empty()) return Fail("empty request");
  auto words = Words(lines[0]);
  // Method, target and version are required; "hello" alone fails here.
  if (words.size() < 3) return Fail(Errorf("malformed request line: {}", lines[0]));
  HttpHead out;
  out.method = std::string(words[0]);
  std::string_view uri = words[1];
  if (EqualsIgnoreCase(out.method, "CONNECT")) {
    out.is_connect = true;
    // The CONNECT target is taken as written, without adding a default port or checking it.
    out.target = std::string(uri);
    return out;
  }
  std::string default_port = ":80";
  std::string_view host;
  auto scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = uri.substr(0, scheme_end);
    if (EqualsIgnoreCase(scheme, "https")) default_port = ":443";
    host = uri.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
  } else {
    // For origin-form requests the first Host header before the empty line is used, with spaces,
    // tabs and CR trimmed.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
      auto colon = lines[i].find(':');
      if (colon != std::string_view::npos && EqualsIgnoreCase(lines[i].substr(0, colon), "host")) {
        host = Trim(lines[i].substr(colon + 1));
        break;
      }
    }
  }
  // With no host found the target stays empty; the request is still accepted.
  if (!host.empty()) out.target = std::string(host) + (HasPort(host) ? "" : default_port);
  return out;
}

std::string CloseAfterOneRequest(std::string_view head) {
  std::vector<std::string_view> kept;
  bool upgrade = false;
  std::string_view rest = head;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Lines keep their LF so that unchanged lines are copied back byte for byte.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    std::string_view name = line.substr(0, line.find(':'));
    // The first line is always kept as the request line; any line without a colon, including the
    // closing empty line, is kept as it is.
    if (kept.empty() || name.size() == line.size()) {  // request line, empty line
      kept.push_back(line);
      continue;
    }
    if (EqualsIgnoreCase(Trim(name), "upgrade")) upgrade = true;
    if (EqualsIgnoreCase(Trim(name), "connection") ||
        EqualsIgnoreCase(Trim(name), "proxy-connection")) {
      continue;
    }
    kept.push_back(line);
  }
  // A protocol upgrade takes the connection over after this request; leave it as it is.
  if (upgrade || kept.size() < 2) return std::string(head);
  std::string out;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) out += kept[i];
  std::string_view last = kept.back();
  // Connection: close goes just before the last kept line, the empty line, and copies that line's
  // CRLF or LF ending.
  out += last.starts_with("\r") ? "Connection: close\r\n" : "Connection: close\n";
  out += last;
  return out;
}

Result<FrontRequest> ReadFrontRequest(FrontKind kind, int fd, int* status) {
  *status = 0;
  switch (kind) {
    case FrontKind::kHttpProxy:
      return ReadHttpProxy(fd, status);
    case FrontKind::kSocks5:
      return ReadSocks5(fd);
    case FrontKind::kTls:
      return ReadTls(fd);
  }
  return Fail("unknown front port kind");
}

void AnswerFailure(FrontKind kind, int fd, int http_status, std::string_view text) {
  switch (kind) {
    case FrontKind::kHttpProxy: {
      // Any status other than 400, 431 or 504 gets the reason phrase "Bad Gateway", whatever its
      // number.
      std::string_view reason = http_status == kBadRequest ? "Bad Request"
                                : http_status == kHeadersTooLarge
                                    ? "Request Header Fields Too Large"
                                : http_status == kGatewayTimeout ? "Gateway Timeout"
                                                                 : "Bad Gateway";
      // Content-Length counts the body including the added newline.
      std::string body = std::string(text) + "\n";
      (void)WriteAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     http_status, reason, body.size(), body));
      break;
    }
    case FrontKind::kSocks5:
      (void)WriteAll(fd, SocksReply(kSocksGeneralFailure));
      break;
    case FrontKind::kTls:
      // A TLS client cannot read a plain-text error, so nothing is sent and the caller's close is
      // the only signal.
      break;
  }
}

}  // namespace velthorin::devserver
