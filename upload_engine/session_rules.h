// What a session's id, token and address must look like before a request carries them:
// the same rule for a fresh credential and for a session read back from the resume database.
#pragma once

#include <string>

// Longest session id or token taken (real ones are a few dozen bytes).
constexpr size_t MAX_SESSION_VALUE = 1024;
// Longest upload address taken.
constexpr size_t MAX_SESSION_URL = 2048;

// A non-empty id or token of at most MAX_SESSION_VALUE printable bytes (it goes into a header line).
bool session_value_usable(const std::string& value);

// An http:// or https:// address with a host, at most MAX_SESSION_URL bytes, nothing unprintable.
bool session_url_usable(const std::string& url);

// Whether an address speaks TLS (scheme "https", any case).
bool url_is_https(const std::string& url);

// Whether a request meant for `configured` (the configured address of its kind) may go to `url`:
// not when that would leave TLS. A credential or a byte of a file configured to go over https
// never goes over plain http, whatever a fallback or a stored session names.
bool url_keeps_tls(const std::string& configured, const std::string& url);

// The address a restarted engine resumes a session at. Plain HTTP names the node that took the
// first chunk (`ip`, `port`), so that its held bytes are found again. HTTPS keeps the address
// that was used: the certificate names the host, not the node's IP, and behind TLS the address
// that answered is the front end's anyway.
std::string stored_session_url(const std::string& used_url, const std::string& ip, long port);
