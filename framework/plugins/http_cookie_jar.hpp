#pragma once

// The one cookie jar every request of the HTTP plugin shares: libcurl's cookie
// engine over a share handle, loaded from a file at set-up and written back to it,
// privately, at a normal exit.

#include <curl/curl.h>

#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace framework::plugins::http {

class CookieJar {
public:
    CookieJar();
    ~CookieJar();
    CookieJar(CookieJar const&) = delete;
    CookieJar& operator=(CookieJar const&) = delete;

    // What every transfer's handle shares; it may be used on any thread.
    CURLSH* share() const { return m_share; }

    // Created when absent, tightened when loose; the file is libcurl's cookie format.
    std::expected<void, std::string> load(std::filesystem::path path);
    // Nothing to do when no file was loaded.
    std::expected<void, std::string> write();

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* const m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    std::filesystem::path m_path;
};

} // namespace framework::plugins::http
