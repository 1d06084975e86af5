// The RTP stream that an SDP file describes (KESTRUM_SOURCE=url:stream.sdp), received by the stand-in
// itself. libavformat, receiving it, took every datagram that reached the port for the stream's: a
// second sender anywhere on the network had its pictures decoded into the camera's. Here the stream
// is the first sender (address and port) of an RTP packet in one of the described video formats,
// within the description's source filter where it has one, with that packet's SSRC; every other
// datagram is dropped and counted. libavformat's SDP reader gets the description, cut to its first
// video stream, and then the stream's packets, through one reader of ours (its custom_io mode).
#pragma once

#include "files.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// What the stand-in takes from an SDP description: its first video stream.
struct RtpDescription {
    std::string text;     // the session's lines and the video stream's, for libavformat
    std::string address;  // where the stream is sent (its "c=" address); empty: this host's every address
    int port = 0;
    bool rtp = true;                    // an RTP profile ("RTP/AVP" and the like), not raw datagrams
    std::vector<int> formats;           // the payload types of its "m=" line
    std::vector<std::string> included;  // "a=source-filter: incl" senders: only these may be the stream
    std::vector<std::string> excluded;  // "a=source-filter: excl" senders: never
};

// Reads `sdp`; false, with `error` set to the reason, when it describes no video stream to receive.
bool read_rtp_description(std::string_view sdp, RtpDescription *description, std::string *error);

class RtpInput {
public:
    // `interrupt` ends a wait for a packet (the source's stop, time-out or stop signal); `stray` counts
    // the datagrams dropped, over the source's life.
    RtpInput(const AVIOInterruptCB &interrupt, std::atomic<uint64_t> &stray) : interrupt_(interrupt), stray_(stray) {}
    ~RtpInput();
    RtpInput(const RtpInput &) = delete;
    RtpInput &operator=(const RtpInput &) = delete;

    // Opens the socket the description's video stream comes to, with `receive_buffer` bytes of the
    // kernel's (0: its default here); false with `error` set to the reason.
    bool open(std::string_view sdp, int receive_buffer, std::string *error);

    // libavformat's reader: the description, until `receive`; then the stream's packets, one a read.
    AVIOContext *io() const { return io_; }
    // Once libavformat has read the description.
    void receive() { receiving_ = true; }

    // The first datagram dropped since the opening, once, as a line tells its sender
    // ("127.0.0.1:40000"); false when none was, or it was told already.
    bool take_first_stray(std::string *sender);

private:
    struct Sender {
        sockaddr_storage address{};
        uint32_t ssrc = 0;
    };

    static int read(void *opaque, uint8_t *buffer, int size);
    static int64_t seek(void *opaque, int64_t offset, int whence);
    int read_packet(uint8_t *buffer, int size);
    bool belongs(const uint8_t *packet, size_t size, const sockaddr_storage &from);
    bool may_be_the_stream(const sockaddr_storage &from) const;
    void drop(const sockaddr_storage &from);

    const AVIOInterruptCB interrupt_;
    std::atomic<uint64_t> &stray_;
    RtpDescription description_;
    std::vector<sockaddr_storage> included_, excluded_;  // its source filter's senders
    size_t description_read_ = 0;
    bool receiving_ = false;
    UniqueFd socket_;
    AVIOContext *io_ = nullptr;
    bool latched_ = false;
    Sender stream_;
    std::string first_stray_;
    bool first_stray_told_ = false;
};

}  // namespace kestrum
