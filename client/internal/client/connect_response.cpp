#include "client/internal/client/connect_response.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velthorin::client {
namespace {

bool ValidVersion(std::string_view proto) {
  // HTTP/1.<minor>: the answer to a CONNECT is an HTTP/1.x answer; any other major version is
  // not something this reader understands.
  if (!proto.starts_with("HTTP/1.")) return false;
  proto.remove_prefix(7);
  return !proto.empty() &&
         std::all_of(proto.begin(), proto.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<ConnectResponse> ParseConnectResponseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Fail(Error("malformed HTTP response " + Quote("")));
  std::string_view first = lines[0];
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) {
    return Fail(Errorf("malformed HTTP response {}", Quote(first)));
  }
  std::string_view proto = first.substr(0, sp);
  std::string_view status = first.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  std::string_view code_text = status.substr(0, status.find(' '));
  // Exactly three digits: the number reader alone would take a sign ("-00").
  int code = 0;
  auto [ptr, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  const bool digits =
      std::all_of(code_text.begin(), code_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (code_text.size() != 3 || !digits || ec != std::errc() || ptr != code_text.data() + 3) {
    return Fail(Errorf("malformed HTTP status code {}", Quote(code_text)));
  }
  if (!ValidVersion(proto)) return Fail(Errorf("malformed HTTP version {}", Quote(proto)));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation && line.find(':') == std::string_view::npos) {
      return Fail(Errorf("malformed MIME header line: {}", line));
    }
  }
  return ConnectResponse{code, std::string(status), {}};
}

std::optional<Result<ConnectResponse>> ConnectResponseReader::Add(std::string_view bytes) {
  buf_.append(bytes);
  // The header block ends at the first empty line (CRLF CRLF, or bare LF LF).
  size_t end = std::string::npos, body = 0;
  for (size_t i = scanned_; i < buf_.size(); ++i) {
    if (buf_[i] != '\n') continue;
    size_t next = i + 1;
    if (next < buf_.size() && buf_[next] == '\n') {
      end = i + 1;
      body = next + 1;
      break;
    }
    if (next + 1 < buf_.size() && buf_[next] == '\r' && buf_[next + 1] == '\n') {
      end = i + 1;
      body = next + 2;
      break;
    }
  }
  if (end != std::string::npos) {
    auto resp = ParseConnectResponseHead(std::string_view(buf_).substr(0, end));
    if (resp) resp->rest = buf_.substr(body);
    return resp;
  }
  // An LF in the last two bytes may begin the empty line that the next bytes complete.
  scanned_ = buf_.size() > 2 ? buf_.size() - 2 : 0;
  if (buf_.size() > kMaxConnectResponseHeader) {
    return Result<ConnectResponse>(Fail(Error("response header too large")));
  }
  return std::nullopt;
}

}  // namespace velthorin::client
