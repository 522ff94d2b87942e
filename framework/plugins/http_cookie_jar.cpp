/*
 * Keeps one libcurl cookie store in a share handle and moves it between memory and a file. The
 * constructor installs the locking callbacks, load() remembers the path and fills the store, and
 * write() dumps the store back to that path. Both attach a short-lived easy handle to the share,
 * because libcurl exposes cookies through easy handles.
 */
#include "framework/plugins/http_cookie_jar.hpp"

#include "framework/plugins/curl_handles.hpp"
#include "framework/plugins/private_files.hpp"

#include <cstddef>
#include <utility>

namespace framework::plugins::http {

CookieJar::CookieJar()
    : m_share(curl_share_init())
{
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    // libcurl hands this address back to the callbacks, so the jar must stay in place while the
    // share lives.
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieJar::~CookieJar() { curl_share_cleanup(m_share); }

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
{
    static_cast<CookieJar*>(self)->m_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* self)
{
    static_cast<CookieJar*>(self)->m_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
}

std::expected<void, std::string> CookieJar::load(std::filesystem::path path)
{
    if (auto ready = ensure_private_file(path); !ready)
        return std::unexpected("cannot open the cookie jar: " + ready.error());
    m_path = std::move(path);
    Easy loader(curl_easy_init());
    if (!loader)
        return std::unexpected(std::string("cannot start libcurl"));
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, m_share);
    curl_easy_setopt(loader.get(), CURLOPT_COOKIEFILE, m_path.c_str());
    // COOKIEFILE only names the file; RELOAD makes libcurl read it now, without a transfer, into
    // the shared store.
    curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "RELOAD");
    return {};
}

std::expected<void, std::string> CookieJar::write()
{
    if (m_path.empty())
        return {};
    // libcurl would write the jar itself with the umask's mode; take its lines and
    // write them privately instead.
    Easy reader(curl_easy_init());
    if (!reader)
        return std::unexpected(std::string("cannot start libcurl"));
    curl_easy_setopt(reader.get(), CURLOPT_SHARE, m_share);
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return std::unexpected(std::string("cannot read the cookies"));
    // The caller must free the list libcurl returns, so it gets an owner before anything below can
    // leave the function.
    List owned(cookies);
    std::string text = "# Netscape HTTP Cookie File\n";
    for (auto const* line = cookies; line; line = line->next)
        text.append(line->data).push_back('\n');
    return replace_private_file(m_path, text);
}

} // namespace framework::plugins::http
