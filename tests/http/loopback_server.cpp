/*
 * Serves canned HTTP replies to tests from one background thread, and provides a listener that
 * never answers and a count of open descriptors. The thread polls for a connection, reads one
 * request, logs it if asked, calls the test's handler and sends the reply before it takes the next
 * connection. The handler therefore runs on the server thread, one call at a time. A stop flag,
 * looked at between short polls, lets the destructor end the thread.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <cctype>
#include <stdexcept>

namespace quill_test {

namespace {

// A listening socket on 127.0.0.1 at a port of the kernel's choice.
int listen_on_loopback(std::uint16_t& port, int backlog = 16)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
    // which it was.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, backlog) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on the loopback address");
    port = ntohs(address.sin_port);
    return listener;
}

// Repeats send until all bytes are out, as one call may take only part of them. False means the
// connection can take no more.
bool send_all(int fd, std::string_view out)
{
    for (std::size_t sent = 0; sent < out.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        auto const n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler, Log log)
    : m_handler(std::move(handler))
    , m_log(log)
{
    // Listening comes before the thread starts, so the port is known and clients can connect as
    // soon as the constructor returns.
    m_listener = listen_on_loopback(m_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    // The order matters: the thread still polls the listener until it is joined, so the listener
    // is closed last.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackServer::serve()
{
    while (!m_stop) {
        pollfd waiting { m_listener, POLLIN, 0 };
        // The 20 ms limit is how soon an idle server notices m_stop.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before anything is read, so a connection that sends no request counts too.
        ++m_connections;
        answer(fd);
        ::close(fd);
    }
}

void LoopbackServer::answer(int fd)
{
    std::string data;
    char buffer[4096];
    // Adds what has arrived to data. False means two seconds of silence, a closed connection or an
    // error.
    auto read_more = [&] {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 2000) <= 0)
            return false;
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more())
            return;

    Request request;
    std::string const head = data.substr(0, head_end);
    auto const line_end = head.find("\r\n");
    std::string const first = head.substr(0, line_end);
    auto const space1 = first.find(' ');
    auto const space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    // Here at is the line break before each header. For "GET /a HTTP/1.1\r\nHost: x" it starts at
    // 15, the line is read from 17, and with no further break next is npos, which ends the loop.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
        auto const next = head.find("\r\n", at + 2);
        std::string const line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header keeps its last value.
            request.headers[name] = value;
        }
        at = next;
    }
    std::size_t body_length = 0;
    if (auto length = request.headers.find("content-length"); length != request.headers.end())
        body_length = std::stoul(length->second);
    // Part of the body may have come with the head, so the total is compared: with head_end 40 and
    // a length of 5, reading stops at 49 bytes. A body cut short is still handed on.
    while (data.size() < head_end + 4 + body_length)
        if (!read_more())
            break;
    request.body = data.substr(head_end + 4, body_length);
    if (m_log == Log::Requests) {
        // Logged before the reply goes out, so a client that has its answer finds its request in
        // requests(). The lock is released before the handler runs.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }

    Reply const reply = m_handler(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (auto const& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    // With no length given, only closing the connection marks the end of the body.
    if (reply.endless) {
        out += "Connection: close\r\n\r\n";
        if (!send_all(fd, out))
            return;
        if (reply.stalls) {
            // Waits, as the accept loop does, until the client closes or the server stops.
            if (!send_all(fd, reply.body))
                return;
            pollfd leaving { fd, POLLIN | POLLRDHUP, 0 };
            while (!m_stop && ::poll(&leaving, 1, 20) == 0) { }
            return;
        }
        while (!m_stop && send_all(fd, reply.body)) { }
        return;
    }
    // A body of 1000 bytes with repeats of 3 announces 3000.
    out += "Content-Length: " + std::to_string(reply.body.size() * reply.repeats) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, out))
        return;
    for (std::size_t i = 0; i < reply.repeats && send_all(fd, reply.body); ++i) { }
}

SilentServer::SilentServer(Silence silence)
{
    if (silence == Silence::AfterConnecting) {
        m_listener = listen_on_loopback(m_port);
        return;
    }
    // A backlog of 0 holds one connection; the filler takes it.
    m_listener = listen_on_loopback(m_port, 0);
    m_backlog_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    if (m_backlog_filler < 0 || ::connect(m_backlog_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot fill the loopback backlog");
}

SilentServer::~SilentServer()
{
    if (m_backlog_filler >= 0)
        ::close(m_backlog_filler);
    ::close(m_listener);
}

std::size_t open_descriptor_count()
{
    // The iterator's own descriptor on the directory is counted too, so compare two counts rather
    // than rely on one.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
        std::filesystem::directory_iterator {}));
}

} // namespace quill_test
