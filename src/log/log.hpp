// The process-wide logger. Each line is "YYYY/MM/DD HH:MM:SS message" in
// local time; a line feed is added only when the message lacks one. Every
// line reaches the file descriptor in one write(2) under the logger's lock,
// so concurrent lines never mix. Nothing is buffered.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.hpp"

namespace quorvel::log {

// Writes one line.
void Print(std::string_view message);

// Opens `path` for appending (created with mode 0644 under the umask, never
// truncated) and sends every later line there instead of standard error. On
// failure the destination is unchanged and the Status carries the system's
// text, naming the path and the reason.
Status OpenFile(const std::string& path);

// Opens the file of the last successful OpenFile again by its path and sends
// later lines there, for log rotation: after the old file has been renamed,
// the next line starts the new one. The switch happens between two lines,
// so each line is whole in exactly one of the two files. On failure (or when
// no file was opened) the destination is unchanged; the Status says why.
Status Reopen();

// Sends later lines to `fd` (which the caller keeps open) and returns the
// previous descriptor. For tests.
int SetFd(int fd);

}  // namespace quorvel::log
