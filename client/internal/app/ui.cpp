#include "client/internal/app/ui.h"

#include <filesystem>
#include <iostream>

#include "client/internal/app/figlet.h"
#include "client/internal/cli/cli.h"
#include "pkg/sys/sys.h"

// The FIGlet "standard" font, built in from the font file of the figlet package.
extern const unsigned char velthorin_figlet_standard[];
extern const std::size_t velthorin_figlet_standard_size;

namespace velthorin::app {
namespace {

constexpr std::string_view kBannerTitle = "VELTHORIN TUNNEL";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr unsigned kLogsDirMode = 0755;

const std::string kRule(65, '=');

std::size_t ConsoleBuffer(const config::Config& cfg) {
  return static_cast<std::size_t>(cfg.Console.BufferBytes);
}

}  // namespace

std::string LogFilePath(const std::string& logs_dir, const std::string& tunnel_name) {
  std::filesystem::path p = std::filesystem::path(logs_dir) / ("tunnel-" + tunnel_name + ".log");
  return p.lexically_normal().string();
}

Status CheckLogsDir(const std::string& logs_dir) {
  if (Status st = sys::CheckTrustedFolder(logs_dir); !st) {
    return Fail(Errorf("unsafe logs folder {}: {}", Quote(logs_dir), st.error().message()));
  }
  return {};
}

Result<logging::LoggerPtr> InitializeLogger(const config::Config& cfg, const cli::Options& opts) {
  // The name is the user's, but it must stay a file name inside the logs folder. Start-up has
  // checked it already; refused here too, before anything is created.
  if (Status st = cli::CheckTunnelName(opts.TunnelName); !st) return Fail(std::move(st).error());
  if (Status st = sys::MkdirAll(cfg.LogsDir, kLogsDirMode); !st) {
    std::cerr << "Warning: Failed to create logs directory: " << st.error().message() << "\n";
    logging::LoggerPtr logger = logging::NewConsoleLogger(opts.Verbose, ConsoleBuffer(cfg));
    PrintBanner(cfg.Version, opts.TunnelName);
    return logger;
  }
  // Start-up judged it already when it existed; this covers a folder made since by another user.
  if (Status st = CheckLogsDir(cfg.LogsDir); !st) return Fail(std::move(st).error());
  const std::string log_file = LogFilePath(cfg.LogsDir, opts.TunnelName);
  Result<logging::LoggerPtr> logger =
      logging::NewMultiLogger(log_file, opts.Verbose, true, ConsoleBuffer(cfg));
  if (!logger) return Fail(logger.error());
  PrintBanner(cfg.Version, opts.TunnelName);
  (*logger)->Info(
      "Logging initialized",
      {logging::String("log_file", log_file), logging::String("logs_dir", cfg.LogsDir),
       logging::Bool("console_verbose", opts.Verbose), logging::Bool("file_verbose", true)});
  return logger;
}

std::vector<std::string> BannerRows() {
  static const std::vector<std::string> rows = [] {
    std::string_view flf(reinterpret_cast<const char*>(velthorin_figlet_standard),
                         velthorin_figlet_standard_size);
    Result<FigletFont> font = ParseFigletFont(flf);
    // The font is part of the build; if it did not parse, the build itself is broken.
    if (!font) return std::vector<std::string>{std::string(kBannerTitle)};
    return RenderFiglet(*font, kBannerTitle);
  }();
  return rows;
}

void PrintBanner(std::ostream& out, std::string_view version, std::string_view tunnel_name) {
  std::string text = "\n";
  for (const std::string& row : BannerRows()) {
    text.append(kCyan).append(row).append(kReset).append("\n");
  }
  text += "\n";
  text.append("  Version: ").append(version).append("\n");
  if (!tunnel_name.empty()) text.append("  Tunnel Name: ").append(tunnel_name).append("\n");
  text += "\n";
  out << text << std::flush;
}

void PrintBanner(std::string_view version, std::string_view tunnel_name) {
  PrintBanner(std::cout, version, tunnel_name);
}

void PrintRunningMessage(std::string_view tunnel_name, logging::Logger& logger) {
  std::string msg =
      "\n" + kRule + "\n   Velthorin Tunnel is now running!\n" + kRule + "\n   Tunnel Name: ";
  msg.append(tunnel_name);
  msg +=
      "\n   \n   You can now use this tunnel for your automation testing.\n"
      "   To stop the tunnel, press Ctrl+C.\n" +
      kRule + "\n";
  logger.Info(msg);
  logger.Info("Velthorin Tunnel set up successfully. You can begin your automation tests now.");
}

}  // namespace velthorin::app
