// Seams of the engine for its tests, the fuzz harnesses and the fleet simulation only: the
// program never includes this header nor sets a seam. Set them while no worker of the engine
// concerned is running an attempt.
#pragma once

#include <curl/curl.h>

#include <functional>

class uploader;
struct resume_record;

// Replaces the protocol call of `engine`'s worker loop: the function gets the record due and
// answers as uploader::upload_file(resume_record*) does. An empty function restores the protocol.
void set_attempt_seam(uploader& engine, std::function<int(resume_record*)> attempt);

// The attempt seam of `engine`, if one is set: true with its answer in `result`.
bool run_attempt_seam(uploader& engine, resume_record* record, int& result);

// Forgets the attempt seam of an engine object that ends.
void clear_attempt_seam(const uploader& engine);

// Transport seam of the fuzz harnesses: when set, it is called with every prepared engine
// request (and its kind, as for uploader::retry_dns_resolve) just before the request is
// performed, and may aim it at an in-memory peer instead of the network. Null: none.
void set_request_seam(void (*hook)(CURL* curl, int kind));

// Calls the request seam, if one is set.
void run_request_seam(CURL* curl, int kind);
