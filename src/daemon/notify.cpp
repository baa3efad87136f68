// sd_notify messages of start-up and stop.
#include "daemon/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace quorvel::daemon {

void NotifyReady(std::string_view status) {
  // READY=1 is what systemd waits for under Type=notify.
  std::string message = "READY=1\nSTATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

void NotifyStopping(std::string_view status, std::chrono::microseconds expected) {
  // The value is in microseconds: an `expected` of 30 s is sent as EXTEND_TIMEOUT_USEC=30000000.
  std::string message = "STOPPING=1\nSTATUS=" + std::string(status) +
                        "\nEXTEND_TIMEOUT_USEC=" + std::to_string(expected.count());
  sd_notify(0, message.c_str());
}

}  // namespace quorvel::daemon
