// What the stand-in shows of a value from outside: its shape only. A URL's scheme, host, port and
// path, never its user-info, query, fragment or parameters, however they are written; options by
// their names, never their values; a word only when it is one; and no control character that could
// break the line or forge another.
#include "shown.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kestrum::Shape;

struct Case {
    const char *value;
    Shape shape;
    const char *shown;
};

// Catches a secret shown: by a name no mask list holds, percent-encoded, in a password with a '/',
// ';' or '?' of its own, in a URL written without "//", behind another URL, in an option's value,
// inside a filter graph; and a value that breaks its line.
TEST(Shown, ShowsTheShapeNeverTheSecret) {
    const Case cases[] = {
        // User-info, however the URL is written.
        {"url:rtsp://user:s3cret@cam:554/live", Shape::Source, "url:rtsp://***@cam:554/live"},
        {"url:rtsp:/user:s3cret@cam/live", Shape::Source, "url:rtsp:/***@cam/live"},
        {"url:rtsp:user:s3cret@cam/live", Shape::Source, "url:rtsp:***@cam/live"},
        {"URL:RTSP:user:s3cret@cam/live", Shape::Source, "URL:RTSP:***@cam/live"},
        {"file:rtsp://user:s3cret@cam/live", Shape::Source, "file:rtsp://***@cam/live"},
        {"url:rtsp://user@cam/live", Shape::Source, "url:rtsp://***@cam/live"},
        {"url:rtsp://user:p@ss@cam/live", Shape::Source, "url:rtsp://***@cam/live"},
        {"rtsp://user:pa/ss@cam/live", Shape::Address, "rtsp://***@cam/live"},
        {"rtsp://user:pa;ss@cam/live", Shape::Address, "rtsp://***@cam/live"},
        {"rtsp://user:pa?ss@cam/live", Shape::Address, "rtsp://…?…"},
        {"rtsp://user:pa#ss@cam/live", Shape::Address, "rtsp://…#…"},
        {"udp://@239.0.0.1:1234", Shape::Address, "udp://@239.0.0.1:1234"},
        // Query, fragment and parameters: whatever their names.
        {"url:http://cam/live?pwd=s3cret", Shape::Source, "url:http://cam/live?…"},
        {"http://cam/live?passwd=s3cret&x=1", Shape::Address, "http://cam/live?…"},
        {"http://cam/live?token=s3cret", Shape::Address, "http://cam/live?…"},
        {"http://cam/live?access_token=s3cret", Shape::Address, "http://cam/live?…"},
        {"http://cam/live?auth=s3cret", Shape::Address, "http://cam/live?…"},
        {"http://cam/live?secret=s3cret", Shape::Address, "http://cam/live?…"},
        {"http://cam/live?apikey=s3cret", Shape::Address, "http://cam/live?…"},
        {"https://bucket.s3.amazonaws.com/a.ts?X-Amz-Signature=s3cret&sig=s3cret", Shape::Address,
         "https://bucket.s3.amazonaws.com/a.ts?…"},
        {"http://cam/live?pass%77ord=s3cret", Shape::Address, "http://cam/live?…"},
        {"http://cam/live#s3cret", Shape::Address, "http://cam/live#…"},
        {"http://cam/live;jsessionid=s3cret", Shape::Address, "http://cam/live;…"},
        {"url:srt://cam:9000?mode=caller&passphrase=s3cret", Shape::Source, "url:srt://cam:9000?…"},
        {"url:http://cam/a?proxy=http://user:s3cret@proxy:3128/", Shape::Source, "url:http://cam/a?…"},
        {"rtsp:cam/live?s3cret", Shape::Address, "rtsp:cam/live?…"},
        // An authority that is no host and port is not shown.
        {"rtsp://user:s3cret/live", Shape::Address, "rtsp://…/live"},
        {"rtsp://cam:554x/live", Shape::Address, "rtsp://…/live"},
        {"http://[::1]:8080/live", Shape::Address, "http://[::1]:8080/live"},
        // An '@' in a URL's path reads as the end of a user-info: more is hidden, never less.
        {"http://cam/clips/a@2x.mp4", Shape::Address, "http://***@2x.mp4"},
        // Options: the names only.
        {"rtsp_transport=tcp,headers=Authorization: Basic s3cret", Shape::Options, "rtsp_transport=…,headers=…"},
        {"cookies=id=s3cret; path=/,x=1", Shape::Options, "cookies=…;path=…,x=…"},
        {"headers='a,b: s3cret',x=1", Shape::Options, "headers=…,x=…"},
        {"headers=a\\,s3cret,x=1", Shape::Options, "headers=…,x=…"},
        {" rtsp_transport = tcp", Shape::Options, "rtsp_transport=…"},
        {"http://user:s3cret@cam=1", Shape::Options, "…"},
        {"QM_MPI_SYS_Init=-1,QM_MPI_VENC_GetStream#3+=0x1", Shape::Options,
         "QM_MPI_SYS_Init=…,QM_MPI_VENC_GetStream#3+=…"},
        // A device's name: a filter graph by its filters' names, a path as written.
        {"device:lavfi:movie=http\\://user\\:s3cret@cam/clip.mp4", Shape::Source, "device:lavfi:movie=…"},
        {"device:lavfi:movie=rtsp\\:user\\:s3cret@cam", Shape::Source, "device:lavfi:movie=…"},
        {"device:lavfi:testsrc2=size=640x360:rate=30,format=gray", Shape::Source, "device:lavfi:testsrc2=…,format=…"},
        {"device:lavfi:testsrc[a];[a]'mov'ie=stream.sdp[b]", Shape::Source, "device:lavfi:testsrc[a];…"},
        {"device:dshow:video=My Camera", Shape::Source, "device:dshow:video=…"},
        {"device:v4l2:/dev/video0", Shape::Source, "device:v4l2:/dev/video0"},
        {"device:x11grab::0.0+10,20", Shape::Source, "device:x11grab::0.0+10,20"},
        {"device:a b:/dev/video0", Shape::Source, "device:…:/dev/video0"},
        // Words: as written when they are one, else not at all.
        {"30", Shape::Word, "30"},
        {"fresh", Shape::Word, "fresh"},
        {"30 fps", Shape::Word, "…"},
        {"user:s3cret@cam", Shape::Word, "…"},
        {"", Shape::Word, ""},
        // Paths, and names of the program's own: as written.
        {"pattern", Shape::Source, "pattern"},
        {"url:stream.sdp", Shape::Source, "url:stream.sdp"},
        {"file:/home/me/clip@2x.mp4", Shape::Source, "file:/home/me/clip@2x.mp4"},
        {"clips/a@2x.mp4", Shape::Address, "clips/a@2x.mp4"},
        {"/tmp/run=1/trace.jsonl", Shape::Address, "/tmp/run=1/trace.jsonl"},
        {"url:rtsp://cam:554/live", Shape::Source, "url:rtsp://cam:554/live"},
        // Control characters, escaped; the rest of the line stays as it is.
        {"a.mp4\nkestrum: KESTRUM_ROOT=\"/\" is fine", Shape::Address, "a.mp4\\nkestrum: KESTRUM_ROOT=\"/\" is fine"},
        {"\x1b[2Jx\r\t\x7f\x01", Shape::Text, "\\x1b[2Jx\\r\\t\\x7f\\x01"},
        {"url:rtsp://user:pw\n@cam/live\n", Shape::Source, "url:rtsp://***@cam/live\\n"},
        {"url:rtsp://ca\nm/live", Shape::Source, "url:rtsp://…/live"},
    };
    for (const Case &c : cases) EXPECT_EQ(kestrum::shown(c.value, c.shape), c.shown) << c.value;
}

// Catches the quadratic search of the mask list (13 s for 100 000 characters): the longest values of
// each shape come out whole, as long as their shown form is.
TEST(Shown, LongValuesComeOutWhole) {
    const std::string ats = "url:rtsp://" + std::string(100000, '@') + "cam/live";
    EXPECT_EQ(kestrum::shown(ats, Shape::Source), "url:rtsp://***@cam/live");
    const std::string path(100000, 'a');
    EXPECT_EQ(kestrum::shown(path, Shape::Address), path);
    std::string options;
    for (int i = 0; i < 20000; ++i) options += "k=v\\,";
    EXPECT_EQ(kestrum::shown(options, Shape::Options), "k=…");
}

// A settings error names the setting and what is wrong, with its value in the setting's shape only;
// a value with blanks around it is not repeated at all.
TEST(Shown, SettingsErrorsRepeatNoUnsafeValue) {
    const struct {
        const char *variable;
        const char *value;
        const char *shown;
    } cases[] = {
        {"KESTRUM_SOURCE", "url:rtsp://user:s3cret@cam/live?token=s3cret", "url:rtsp://***@cam/live?…"},
        {"KESTRUM_SOURCE_OPTIONS", "headers=Authorization: s3cret", "headers=…"},
        {"KESTRUM_FAULTS", "QM_MPI_SYS_Init=s3cret", "QM_MPI_SYS_Init=…"},
        {"KESTRUM_TRACE", "/tmp/trace.jsonl", "/tmp/trace.jsonl"},
        {"KESTRUM_DISPLAY", "y4m:out.y4m", "y4m:out.y4m"},
        {"KESTRUM_DISPLAY", "windw", "windw"},
        {"KESTRUM_FPS", "rtsp://user:s3cret@cam", "…"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kestrum::setting_error(c.variable, c.value, "wrong"),
                  std::string("kestrum: ") + c.variable + "=\"" + c.shown + "\" is not valid: wrong");
    }
    setenv("KESTRUM_SOURCE", " url:rtsp://user:s3cret@cam/live", 1);
    std::vector<std::string> errors;
    EXPECT_FALSE(kestrum::setting("KESTRUM_SOURCE", errors));
    unsetenv("KESTRUM_SOURCE");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "kestrum: KESTRUM_SOURCE is not valid: its value has blanks around it");
}

}  // namespace
