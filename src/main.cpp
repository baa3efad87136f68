// Start-up of the quorvel server: command line, sweep timer, configuration,
// log file, banner and session table, then the listener. Afterwards the main
// thread only waits; the process runs until it is killed and has no
// shutdown path of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/command_line.hpp"
#include "config/globals.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace {

using quorvel::config::CertPaths;
using quorvel::config::Globals;

constexpr std::string_view kBanner = "quorvel server 3.5.0 startup...";

// Sends every later log line to the configured file; on failure logs the
// system's reason (still on standard error) and ends the process with 1.
void OpenLogFile() {
  if (Globals.Logfile.empty()) return;
  quorvel::Status opened = quorvel::log::OpenFile(Globals.Logfile);
  if (!opened.ok()) {
    quorvel::log::Print(opened.message());
    std::_Exit(1);
  }
}

// Everything before the listener, in its fixed order. Ends the process
// itself when the configuration or the log file is unusable; otherwise
// returns the certificate and key paths for the listener.
CertPaths StartUp(const std::string& configPath) {
  quorvel::session::StartSweepTimer();
  CertPaths certs = quorvel::config::readConfig(configPath);
  OpenLogFile();
  quorvel::log::Print(kBanner);
  quorvel::session::sessionMap();  // the table exists, empty, before any request
  return certs;
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> configPath = quorvel::config::ConfigPathFromArgs(argc, argv);
  if (!configPath) {
    // Plain output, before anything else: not a log line.
    std::fwrite(quorvel::config::kUsageLine.data(), 1, quorvel::config::kUsageLine.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  CertPaths certs = StartUp(*configPath);

  // ---- The listener goes here: bind Endpoint to "/" in the route table and
  // start the listener task with certs.certFile and certs.keyFile. ----
  (void)certs;

  WaitForever();
}
