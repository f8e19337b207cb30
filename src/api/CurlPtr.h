// Owners for libcurl objects: the easy handle and the header list.
#pragma once

#include <memory>

#include <curl/curl.h>

template <typename T, void (*Release)(T*)>
struct CurlDeleter {
    void operator()(T* object) const { Release(object); }
};

using CurlPtr = std::unique_ptr<CURL, CurlDeleter<CURL, curl_easy_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlDeleter<curl_slist, curl_slist_free_all>>;
