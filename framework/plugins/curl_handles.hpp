#pragma once

// Owning handles for the libcurl objects the HTTP plugin makes.

#include <curl/curl.h>

#include <memory>

namespace framework::plugins::http {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

} // namespace framework::plugins::http
