// Values from outside (settings, URLs, paths, names in a program's request) as the stand-in's
// messages show them. A value may carry a password, and it may carry control characters that would
// break a line or forge one of the platform's own ("\nkestrum: ..."): nothing outside is printed but
// through these.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// `value` with every credential replaced by "***" and its control characters escaped:
//   - the user-info of every URL-like part ("rtsp://user:pw@cam", "rtsp:/user:pw@cam",
//     "rtsp:user:pw@cam", inside a longer value such as a filter's "movie=http\://user:pw@cam/x");
//   - the value of every "password", "passphrase", "pass" or "key" (alone, or ending a longer name as
//     in "srt_passphrase"), wherever it stands ("srt://cam?passphrase=...", "key=...,x=1").
std::string echo_safe(std::string_view value);

// `text` with its control characters escaped, nothing else changed: for a whole line that holds
// values already shown by echo_safe.
std::string escape_controls(std::string_view text);

// The bytes that show `c` in a message: `c` itself, or for a control character its escape ("\n",
// "\r", "\t", "\xHH"). Returns their count.
size_t shown_char(char c, char (&piece)[4]);

}  // namespace kestrum
