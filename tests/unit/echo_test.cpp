// What the stand-in's messages show of a value from outside: no credential of any URL-like part nor
// any secret option, wherever it stands in the value, and no control character that could break the
// line or forge another; everything else as written.
#include "echo.h"

#include <gtest/gtest.h>

namespace {

// Catches a password shown: in a URL without "//", in upper case, behind another URL, in a query, in
// an option list, inside a filter's own URL; and a value that breaks its line.
TEST(EchoSafe, MasksEveryCredentialAndEscapesControlCharacters) {
    const struct {
        const char *value;
        const char *shown;
    } cases[] = {
        // User-info of a URL, however it is written.
        {"url:rtsp://user:s3cret@cam:554/live", "url:rtsp://***@cam:554/live"},
        {"url:rtsp:/user:s3cret@cam/live", "url:rtsp:/***@cam/live"},
        {"url:rtsp:user:s3cret@cam/live", "url:rtsp:***@cam/live"},
        {"URL:RTSP:user:s3cret@cam/live", "URL:RTSP:***@cam/live"},
        {"file:rtsp://user:s3cret@cam/live", "file:rtsp://***@cam/live"},
        {"url:rtsp://user@cam/live", "url:rtsp://***@cam/live"},
        {"url:rtsp://user:p@ss@cam/live", "url:rtsp://***@cam/live"},
        {"url:http://cam/a?proxy=http://user:s3cret@proxy:3128/", "url:http://cam/a?proxy=http://***@proxy:3128/"},
        {"device:lavfi:movie=http\\://user\\:s3cret@cam/clip.mp4", "device:lavfi:movie=http\\://***@cam/clip.mp4"},
        // Without a slash, whatever follows a name that is no protocol goes: more hidden, never less.
        {"device:lavfi:movie=rtsp\\:user\\:s3cret@cam", "device:***@cam"},
        // Secret options, in a query or a list.
        {"url:srt://cam:9000?mode=caller&passphrase=s3cret&pbkeylen=16",
         "url:srt://cam:9000?mode=caller&passphrase=***&pbkeylen=16"},
        {"url:http://cam/live?password=s3cret#top", "url:http://cam/live?password=***#top"},
        {"url:http://cam/live?PASS=s3cret", "url:http://cam/live?PASS=***"},
        {"srt_passphrase=s3cret,rtsp_transport=tcp", "srt_passphrase=***,rtsp_transport=tcp"},
        {"key=s3cret;x=1", "key=***;x=1"},
        // Not credentials: kept as written.
        {"pattern", "pattern"},
        {"url:rtsp://cam:554/live?tcp", "url:rtsp://cam:554/live?tcp"},
        {"file:/home/me/clip@2x.mp4", "file:/home/me/clip@2x.mp4"},
        {"file:clips/a@2x.mp4", "file:clips/a@2x.mp4"},
        {"monkey=banana,pbkeylen=16,key=", "monkey=banana,pbkeylen=16,key="},
        {"", ""},
        // Control characters, escaped; the rest of the line stays as it is.
        {"a.mp4\nkestrum: KESTRUM_ROOT=\"/\" is fine", "a.mp4\\nkestrum: KESTRUM_ROOT=\"/\" is fine"},
        {"\x1b[2Jx\r\t\x7f\x01", "\\x1b[2Jx\\r\\t\\x7f\\x01"},
        {"url:rtsp://user:pw\n@cam/live\n", "url:rtsp://***@cam/live\\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(kestrum::echo_safe(c.value), c.shown) << c.value;
}

}  // namespace
