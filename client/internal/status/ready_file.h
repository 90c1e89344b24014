#pragma once

#include <chrono>
#include <string>

#include "pkg/errors/result.h"

// The ready file: a small JSON file that appears the moment the tunnel carries traffic, for
// scripts that start the tunnel in the background and must wait for it.
namespace velthorin::status {

struct ReadyInfo {
  int pid = 0;
  std::string tunnel_name;
  std::string server;  // host:port of the tunnel server
  std::chrono::system_clock::time_point ready_at;
};

// Checked at start-up: the folder must exist, and a ready file that an earlier run of this user
// left is removed, so that a waiting script never takes it for this run's. Anything else at the
// path (a link, a FIFO, a device, a folder, another user's file, a file that is not a ready file)
// is left alone and refused. Errors: "invalid ready file \"<path>\": <cause>".
Status PrepareReadyFile(const std::string& path);

// Writes the file atomically, mode 0644 whatever the umask, through a new file of its own beside
// it that is then renamed into place; never over something that appeared at the path after
// start-up (unless it is the file this run wrote there):
// {"pid":…,"tunnel_name":"…","server":"…","ready_at":"<RFC 3339, UTC>"}.
Status WriteReadyFile(const std::string& path, const ReadyInfo& info);

// Removes the file that this process wrote at `path`, while it is still there; nothing else.
void RemoveReadyFile(const std::string& path);

}  // namespace velthorin::status
