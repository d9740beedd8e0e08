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

// Builds a header list in order in time linear in its length: curl_slist_append walks the list
// it is given to its end, so it is given the last line, never the head.
class slist_builder {
public:
    // False when libcurl could not allocate the line (the list stays as it was).
    bool append(const std::string& line) {
        if (!tail_) {
            curl_slist* head = curl_slist_append(nullptr, line.c_str());
            if (!head) return false;
            list_.reset(head);
            tail_ = head;
            return true;
        }
        if (!curl_slist_append(tail_, line.c_str())) return false;
        tail_ = tail_->next;
        return true;
    }
    curl_slist* get() const { return list_.get(); }

private:
    curl_slist_ptr list_;
    curl_slist* tail_ = nullptr;
};

// Only plain and TLS HTTP, for requests and for any redirect: an address from configuration, the
// resume database or an answer must never make libcurl read a local file or speak another protocol.
inline void allow_http_only(CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

struct file_closer {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
