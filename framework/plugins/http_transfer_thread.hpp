#pragma once

// The one thread that moves every transfer of the HTTP plugin through libcurl's
// multi interface: it starts the queued hops that have a place, follows redirects
// inside the scope, pauses a body that finds no room and resumes it when room comes
// back, and tells the request table how each transfer ended.

#include "framework/plugins/http_plugin.hpp"
#include "framework/plugins/http_queue.hpp"
#include "framework/plugins/http_transfer.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace framework::plugins::http {

class HttpRequests;

class TransferThread {
public:
    // Starts the thread; the requests outlive it.
    explicit TransferThread(HttpRequests& requests);
    // After `join`.
    ~TransferThread();
    TransferThread(TransferThread const&) = delete;
    TransferThread& operator=(TransferThread const&) = delete;

    // Any thread: there is work, or room for a paused body.
    void wake() { curl_multi_wakeup(m_multi); }
    bool room_wanted() const { return m_room_wanted; }
    // Once the request table is stopping.
    void join() { m_thread.join(); }

    std::size_t peak_body_bytes() const { return m_peak_body.load(); }
    Gauge const& sockets() const { return m_sockets; }

private:
    // Every socket libcurl opens and closes, counted.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);
    // Called by libcurl inside a perform or an unpause, on the transfer thread.
    // on_header also tells the queue what the origin's connections carry.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* sink);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* hop);

    void run();
    void start_waiting();
    void begin(std::shared_ptr<Transfer> transfer);
    std::shared_ptr<Transfer> take_off_network(CURL* easy);
    void hop_ended(CURL* easy, CURLcode result);
    void fail_on_network(CURL* easy, std::string error);
    std::expected<std::unique_ptr<Hop>, std::string> make_hop(Transfer& transfer);
    std::string body_refusal(Overflow overflow) const;
    std::string not_connected() const;
    std::optional<platform::Instant> fail_unconnected();
    // The room a refused write needs: wait for it, or fail when bodies nobody has
    // read keep it from ever coming.
    bool wait_for_room(BodySink& sink, std::size_t bytes);
    void resume_paused();

    HttpRequests& m_requests;
    HttpSettings const& m_settings;
    // Only the bodies that have arrived and wait for the page can fail a transfer
    // for want of room.
    BodyBudget& m_unread_bodies;
    CURLM* const m_multi;
    std::atomic<std::size_t> m_peak_body { 0 };
    // A paused transfer waits for room: a body read elsewhere must wake the thread.
    std::atomic<bool> m_room_wanted { false };
    Gauge m_sockets;
    std::uint64_t m_clock_listener = 0;

    // The thread's own: hops on the network, the queue, and the hops paused for room
    // in the order they paused.
    std::map<CURL*, std::shared_ptr<Transfer>> m_on_network;
    TransferQueue m_queue;
    std::deque<CURL*> m_paused;
    CURL* m_resuming = nullptr;
    std::thread m_thread;
};

} // namespace framework::plugins::http
