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

// Checked at start-up: the folder must exist, and a file left by an earlier run is removed, so
// that a waiting script never takes it for this run's. Errors: "invalid ready file \"<path>\":
// <cause>".
Status PrepareReadyFile(const std::string& path);

// Writes the file atomically (a temporary file beside it, then a rename), mode 0644:
// {"pid":…,"tunnel_name":"…","server":"…","ready_at":"<RFC 3339, UTC>"}.
Status WriteReadyFile(const std::string& path, const ReadyInfo& info);

// Removes it; a file that is not there is no error.
void RemoveReadyFile(const std::string& path);

}  // namespace velthorin::status
