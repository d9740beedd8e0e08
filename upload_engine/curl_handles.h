// Owning holders for the libcurl and stdio handles of the engine's requests.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

struct curl_easy_deleter {
    void operator()(CURL* curl) const {
        if (curl) curl_easy_cleanup(curl);
    }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

struct curl_slist_deleter {
    void operator()(curl_slist* list) const {
        if (list) curl_slist_free_all(list);
    }
};
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Appends one header line; false when libcurl could not allocate it (the list stays as it was).
inline bool slist_append(curl_slist_ptr& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    list.release();
    list.reset(head);
    return true;
}

struct file_closer {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
