/*
 * Turns an SDP text into a bound UDP socket and feeds libavformat through one AVIOContext: first
 * the shortened description, then the datagrams of a single sender. open has to succeed before io
 * gives a reader; read and seek serve the description until receive switches to the socket, after
 * which seeking is refused. read_packet asks belongs about each datagram that fits its buffer, and
 * drops what is refused. belongs settles the sender on the first acceptable packet and holds later
 * ones to it. Only the stray counter is atomic, so reading, receive and take_first_stray need one
 * thread.
 */
#include "rtp_input.h"

#include "shown.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace kestrum {
namespace {

constexpr int kDefaultReceiveBuffer = 384 * 1024;  // as libavformat's own UDP input asks
constexpr int kPollMs = 100;                       // how often a wait for a packet looks at its interrupt
constexpr int kIoBufferSize = 4096;                // for libavformat's reports, which are dropped

// The views point into `text`, which has to outlive them. "a\r\nb" gives "a" and "b": a last line
// without a line end counts, a final line end adds no empty line, and blank lines between others
// stay as empty views.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == text.npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// A run of blanks and tabs separates as one, so no word is ever empty; callers can count the words
// to see which fields are there. The views point into `text`.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (;;) {
        const size_t start = text.find_first_not_of(" \t");
        if (start == text.npos) return words;
        text.remove_prefix(start);
        const size_t end = text.find_first_of(" \t");
        words.push_back(text.substr(0, end));
        text = end == text.npos ? std::string_view() : text.substr(end);
    }
}

// The number has to fill the whole text: "5004x", "+5", an empty text and a value too large for an
// int all give nothing, as does one outside `least` to `most`.
std::optional<int> whole_number(std::string_view text, int least, int most) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
    return value;
}

// The address of a "c=" line's value, "IN IP4 233.252.0.1/127" giving "233.252.0.1".
std::string connection_address(std::string_view value) {
    const std::vector<std::string_view> words = words_of(value);
    // Without a slash find gives npos, and substr then keeps the whole word. A value of fewer than
    // three words gives an empty address, which open takes as any address of this host.
    return words.size() < 3 ? std::string() : std::string(words[2].substr(0, words[2].find('/')));
}

// The senders of an "a=source-filter:" line's value, "incl IN IP4 * 192.0.2.1 192.0.2.2", into the
// list of its mode.
void add_source_filter(std::string_view value, std::vector<std::string> *included, std::vector<std::string> *excluded) {
    const std::vector<std::string_view> words = words_of(value);
    // Four words come before the first sender (mode, network type, address type, destination), so
    // a line with fewer than five names none and leaves both lists as they were.
    if (words.size() < 5 || (words[0] != "incl" && words[0] != "excl")) return;
    std::vector<std::string> &list = words[0] == "incl" ? *included : *excluded;
    for (size_t i = 4; i < words.size(); ++i) list.emplace_back(words[i]);
}

bool numeric_address(const std::string &text, sockaddr_storage *address) {
    addrinfo hints{};
    // Keeps getaddrinfo from looking names up, so the opening cannot wait on a name server; a host
    // name simply fails. The port stays 0, as no service is given.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
    const bool fits = found->ai_addrlen <= sizeof *address;
    if (fits) std::memcpy(address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return fits;
}

bool is_multicast(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr));
    return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
}

void set_port(sockaddr_storage *address, int port) {
    if (address->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
}

socklen_t length_of(const sockaddr_storage &address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Ports are left out of the comparison, because the source filter's addresses carry none;
// same_sender adds the port for the latched stream.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                              &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr);
}

uint16_t port_of(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

bool same_sender(const sockaddr_storage &a, const sockaddr_storage &b) {
    return same_host(a, b) && port_of(a) == port_of(b);
}

// "192.0.2.1:5004", "[2001:db8::1]:5004".
std::string sender_text(const sockaddr_storage &address) {
    char host[NI_MAXHOST] = "?";
    // NI_NUMERICHOST avoids a reverse name lookup, which could hold up the reading thread. If the
    // call fails, the host stays "?".
    getnameinfo(reinterpret_cast<const sockaddr *>(&address), length_of(address), host, sizeof host, nullptr, 0,
                NI_NUMERICHOST);
    const bool v6 = address.ss_family == AF_INET6;
    std::string text = v6 ? "[" : "";
    text.append(host).append(v6 ? "]:" : ":").append(std::to_string(port_of(address)));
    return text;
}

uint32_t read_u32(const uint8_t *p) {
    // Network byte order, read byte by byte so that `p` needs no alignment: 00 00 01 02 gives 258.
    // Each byte is widened before its shift, since a high byte shifted by 24 would not fit an int.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// RTCP's packet types, as libavformat tells them from RTP's (a report on the stream's own port).
bool is_rtcp(uint8_t type) {
    // The whole second byte is compared, RTP's marker bit included: payload type 96 with the
    // marker set is 224, outside both ranges, and so still counts as RTP.
    return (type >= 192 && type <= 195) || (type >= 200 && type <= 210);
}

}  // namespace

// Goes through the lines once, with `part` telling whose lines they are. Lists and text are
// appended to, so `d` should come in fresh; after a failure it may be partly filled.
bool read_rtp_description(std::string_view sdp, RtpDescription *d, std::string *error) {
    enum class Part { Session, Video, Other } part = Part::Session;
    std::string session_address;
    bool video_has_address = false;
    for (const std::string_view line : lines_of(sdp)) {
        if (line.starts_with("m=")) {
            if (part == Part::Video) break;  // the first video stream is the camera
            const std::vector<std::string_view> words = words_of(line.substr(2));
            // Another medium, or an "m=" line too short to hold port, profile and format, turns
            // the lines after it off until the next "m=" line.
            if (words.size() < 4 || words[0] != "video") {
                part = Part::Other;
                continue;
            }
            // A port may carry a count, "5004/2", of which 5004 is kept. Port 0 falls below the
            // range and ends the reading with an error.
            const std::optional<int> port = whole_number(words[1].substr(0, words[1].find('/')), 1, 65535);
            if (!port) {
                *error = "its video stream has no port to receive it on";
                return false;
            }
            d->port = *port;
            d->rtp = words[2].starts_with("RTP/");
            for (size_t i = 3; i < words.size(); ++i)
                if (const std::optional<int> type = whole_number(words[i], 0, 127)) d->formats.push_back(*type);
            part = Part::Video;
        }
        if (part == Part::Other) continue;
        // Added before the line is looked at, so that libavformat also gets the "c=" and filter
        // lines; every line now ends in a plain "\n".
        d->text.append(line).append("\n");
        if (line.starts_with("c=")) {
            (part == Part::Video ? d->address : session_address) = connection_address(line.substr(2));
            // Set only by a "c=" line of the video part, so that the session's address, whichever
            // it is, cannot replace the stream's own below.
            video_has_address = video_has_address || part == Part::Video;
        } else if (line.starts_with("a=source-filter:")) {
            // 16 is the length of "a=source-filter:". Filters of the session and of the video part
            // go into the same two lists.
            add_source_filter(line.substr(16), &d->included, &d->excluded);
        }
    }
    if (part != Part::Video) {
        *error = "it has no video";
        return false;
    }
    if (!video_has_address) d->address = session_address;
    return true;
}

RtpInput::~RtpInput() {
    if (io_) {
        // The buffer is freed through the context, since libavformat may have replaced the one
        // allocated in open, and avio_context_free leaves it alone. The context points back at
        // this object, so its user has to be done with it first.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

// Meant for one call per object: the description and the sender lists are appended to, never
// cleared.
bool RtpInput::open(std::string_view sdp, int receive_buffer, std::string *error) {
    if (!read_rtp_description(sdp, &description_, error)) return false;
    sockaddr_storage where{};
    if (description_.address.empty()) {
        where.ss_family = AF_INET;  // any address of this host
    } else if (!numeric_address(description_.address, &where)) {
        *error = "its video stream's address \"" + shown(description_.address, Shape::Word) +
                 "\" is not a numeric IP address";
        return false;
    }
    const auto read_senders = [&](const std::vector<std::string> &senders, std::vector<sockaddr_storage> *addresses) {
        for (const std::string &sender : senders) {
            // A sender that cannot be read ends the opening. Skipping it would change the filter:
            // an excluded sender left out of its list would be let in.
            if (!numeric_address(sender, &addresses->emplace_back())) {
                *error =
                    "its source filter's sender \"" + shown(sender, Shape::Word) + "\" is not a numeric IP address";
                return false;
            }
        }
        return true;
    };
    if (!read_senders(description_.included, &included_) || !read_senders(description_.excluded, &excluded_))
        return false;
    const bool multicast = is_multicast(where);
    const std::string port = std::to_string(description_.port);
    // A group is received on its own address; a stream sent to this host, on every address it has.
    sockaddr_storage bound{};
    bound.ss_family = where.ss_family;
    if (multicast) bound = where;
    set_port(&bound, description_.port);
    // Reads errno, so it has to be called straight after the step that failed.
    const auto fail = [&](const char *step) {
        *error = std::string("cannot receive its video on port ") + port + ": " + step + ": " + std::strerror(errno);
        return false;
    };
    // Non-blocking, because read_packet waits in poll instead and can look at its interrupt
    // between waits.
    socket_ = UniqueFd(off_standard_descriptors(socket(where.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    if (!socket_) return fail("socket");
    const int yes = 1;
    // Other receivers of the same group may share its port.
    if (multicast && setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        return fail("SO_REUSEADDR");
    const int buffer = receive_buffer > 0 ? receive_buffer : kDefaultReceiveBuffer;
    // Linux cuts a request above its own limit without an error, so success does not mean that the
    // full size was granted.
    if (setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) return fail("SO_RCVBUF");
    if (bind(socket_.get(), reinterpret_cast<const sockaddr *>(&bound), length_of(bound)) != 0) return fail("bind");
    if (multicast && where.ss_family == AF_INET) {
        ip_mreq group{};
        group.imr_multiaddr = reinterpret_cast<const sockaddr_in &>(where).sin_addr;
        // Leaves the choice of interface to the kernel. The membership lasts as long as the
        // socket, so nothing has to leave the group explicitly.
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            return fail("joining its group");
    } else if (multicast) {
        ipv6_mreq group{};
        group.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 &>(where).sin6_addr;
        // The interface comes from a scope in the address, as in "ff02::1%eth0"; 0, where there is
        // none, leaves the choice to the kernel.
        group.ipv6mr_interface = reinterpret_cast<const sockaddr_in6 &>(where).sin6_scope_id;
        if (setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0)
            return fail("joining its group");
    }
    // Writable, so that libavformat hands each read to us whole (one packet a read); what it writes
    // (its reception reports) is dropped: the stream's sender is told nothing.
    auto *io_buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    // (The written buffer is const from FFmpeg 7 on: the drop takes either.)
    const auto drop_report = [](void *, auto *, int size) { return size; };
    if (io_buffer)
        io_ = avio_alloc_context(io_buffer, kIoBufferSize, 1, this, &RtpInput::read, drop_report, &RtpInput::seek);
    // Reached when either allocation failed; av_free takes a null buffer, so both cases share this
    // path.
    if (!io_) {
        av_free(io_buffer);
        *error = "out of memory";
        return false;
    }
    // Read past the buffer: libavformat looks at the description's first bytes (for a tag) and goes
    // back to its start, which only the description allows; the packets are a stream.
    io_->direct = 1;
    io_->seekable = 0;
    return true;
}

int RtpInput::read(void *opaque, uint8_t *buffer, int size) {
    return static_cast<RtpInput *>(opaque)->read_packet(buffer, size);
}

int64_t RtpInput::seek(void *opaque, int64_t offset, int whence) {
    auto &self = *static_cast<RtpInput *>(opaque);
    const int64_t size = static_cast<int64_t>(self.description_.text.size());
    // AVSEEK_FORCE is only a hint and is masked out; a question for the size (AVSEEK_SIZE) is
    // refused like any other mode. An offset equal to the size is allowed, and the next read then
    // reports the end.
    if (self.receiving_ || (whence & ~AVSEEK_FORCE) != SEEK_SET || offset < 0 || offset > size) return AVERROR(ESPIPE);
    self.description_read_ = static_cast<size_t>(offset);
    return offset;
}

int RtpInput::read_packet(uint8_t *buffer, int size) {
    if (!receiving_) {
        // The description, then its end, however often it is read for.
        const size_t n = std::min(description_.text.size() - description_read_, static_cast<size_t>(size));
        std::memcpy(buffer, description_.text.data() + description_read_, n);
        description_read_ += n;
        return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
    }
    for (;;) {
        // Looked at before every receive, also after a dropped datagram, so that a steady flow of
        // strays cannot put off a stop or a time-out.
        if (interrupt_.callback && interrupt_.callback(interrupt_.opaque)) return AVERROR_EXIT;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // MSG_TRUNC: a datagram too large for the buffer tells its whole size, and is dropped.
        const ssize_t n = recvfrom(socket_.get(), buffer, static_cast<size_t>(size), MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &length);
        if (n >= 0) {
            // The size test has to come first: with a 1500-byte buffer a 9000-byte datagram gives
            // n = 9000, and belongs would be told of bytes that were never written.
            if (n <= size && belongs(buffer, static_cast<size_t>(n), from)) return static_cast<int>(n);
            drop(from);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{socket_.get(), POLLIN, 0};
            // The result does not matter: ready, timed out or interrupted, the loop checks the
            // interrupt and tries the socket again.
            poll(&ready, 1, kPollMs);
        } else if (errno != EINTR) {
            return AVERROR(errno);
        }
    }
}

// Not a pure test: the first packet it accepts also latches the stream. Nothing clears the latch,
// so the choice holds for this object's life.
bool RtpInput::belongs(const uint8_t *packet, size_t size, const sockaddr_storage &from) {
    if (!description_.rtp) {
        // Datagrams that carry no RTP header: the stream is their first sender's.
        if (latched_) return same_sender(from, stream_.address);
        if (!may_be_the_stream(from)) return false;
        latched_ = true;
        stream_.address = from;
        return true;
    }
    // 12 bytes is RTP's fixed header, which keeps the SSRC read at offset 8 inside the packet.
    if (size < 12 || packet[0] >> 6 != 2) return false;  // not RTP version 2
    // A report carries its sender's SSRC at offset 4, not 8. It can never latch the stream, so
    // reports that come before the first RTP packet are dropped.
    if (is_rtcp(packet[1]))
        return latched_ && same_sender(from, stream_.address) && read_u32(packet + 4) == stream_.ssrc;
    const uint32_t ssrc = read_u32(packet + 8);
    if (latched_) return same_sender(from, stream_.address) && ssrc == stream_.ssrc;
    // Takes off the marker bit: 0xe0 gives 0x60, payload type 96. The type is compared only until
    // the latch; after it, sender and SSRC decide.
    const int type = packet[1] & 0x7f;
    if (std::find(description_.formats.begin(), description_.formats.end(), type) == description_.formats.end() ||
        !may_be_the_stream(from))
        return false;
    latched_ = true;
    stream_.address = from;
    stream_.ssrc = ssrc;
    return true;
}

bool RtpInput::may_be_the_stream(const sockaddr_storage &from) const {
    const auto listed = [&](const std::vector<sockaddr_storage> &senders) {
        return std::any_of(senders.begin(), senders.end(),
                           [&](const sockaddr_storage &sender) { return same_host(sender, from); });
    };
    // An empty include list admits everyone, and an exclusion wins over an inclusion.
    return (included_.empty() || listed(included_)) && !listed(excluded_);
}

void RtpInput::drop(const sockaddr_storage &from) {
    // Relaxed is enough, as the count orders no other data.
    stray_.fetch_add(1, std::memory_order_relaxed);
    if (first_stray_.empty()) first_stray_ = sender_text(from);
}

bool RtpInput::take_first_stray(std::string *sender) {
    // A flag marks the sender as told, because emptying first_stray_ would let drop fill it with
    // the next one.
    if (first_stray_.empty() || first_stray_told_) return false;
    first_stray_told_ = true;
    *sender = first_stray_;
    return true;
}

}  // namespace kestrum
