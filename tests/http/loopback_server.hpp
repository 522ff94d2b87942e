#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill_test {

// A small HTTP/1.1 server on 127.0.0.1 for tests: one request per connection, each
// answered by the test's handler. It counts every connection it accepts, so a test
// can show that a refused request never reached the network.
class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Sends no length and repeats `body` until the client goes away.
        bool endless = false;
        // With `endless`: sends `body` once, then nothing more until the client goes
        // away: a server that stalls.
        bool stalls = false;
        // Otherwise: sends `body` this many times, with the length of them all, so
        // that a long body needs no memory of its length.
        std::size_t repeats = 1;
    };
    using Handler = std::function<Reply(Request const&)>;

    // Long runs that measure memory keep no log of the requests.
    enum class Log : std::uint8_t { Requests, Nothing };

    explicit LoopbackServer(Handler handler, Log log = Log::Requests);
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int connections() const { return m_connections; }
    std::vector<Request> requests() const;

private:
    void serve();
    void answer(int fd);

    Handler m_handler;
    Log m_log;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

// A listener that never accepts. After connecting: connections complete in the
// kernel's backlog and what the client sends is never read nor answered. Before
// connecting: the backlog is full, so a new connection is never made.
class SilentServer {
public:
    enum class Silence : std::uint8_t { AfterConnecting, BeforeConnecting };

    explicit SilentServer(Silence silence = Silence::AfterConnecting);
    ~SilentServer();
    SilentServer(SilentServer const&) = delete;
    SilentServer& operator=(SilentServer const&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_backlog_filler = -1;
    std::uint16_t m_port = 0;
};

// The descriptors this process has open, counted in /proc/self/fd.
std::size_t open_descriptor_count();

} // namespace quill_test
