#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

namespace velthorin::app {

// Creates the logs folder and the logger (console, plus the tunnel's JSON log file), prints the
// banner and logs "Logging initialized". When the logs folder cannot be created the run goes on
// with console logging alone, after a warning on standard error. Fails when the folder is refused
// by CheckLogsDir or the log file cannot be opened (it is never opened through a symbolic link);
// the banner has not been printed then.
Result<logging::LoggerPtr> InitializeLogger(const config::Config& cfg, const cli::Options& opts);

// Whether the logs folder may take the log file: in a folder that another user owns, or that
// others may write, that user decides what the file is (a link to any file of the user, whose
// records carry text from remote peers). Errors read "unsafe logs folder \"<folder>\": <why>".
Status CheckLogsDir(const std::string& logs_dir);

// The log file of a tunnel: "tunnel-<name>.log" in the logs folder, normalised.
std::string LogFilePath(const std::string& logs_dir, const std::string& tunnel_name);

// The five rows of "VELTHORIN TUNNEL" in the FIGlet standard font built into the program.
std::vector<std::string> BannerRows();

// Writes the banner (title, version, tunnel name when not empty) to `out`, or to standard
// output, and flushes it so that it precedes the logger's records.
void PrintBanner(std::ostream& out, std::string_view version, std::string_view tunnel_name);
void PrintBanner(std::string_view version, std::string_view tunnel_name);

// Logs the announcement that the tunnel runs.
void PrintRunningMessage(std::string_view tunnel_name, logging::Logger& logger);

}  // namespace velthorin::app
