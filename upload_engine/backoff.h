// When a record whose attempt failed is tried again. Its window (retry_ticks) doubles with
// every failure; the wait within the window is drawn at random, so that clients that failed
// together (a whole fleet during a service outage) come back spread out instead of in waves.
// A service that says when to come back (503 or 429 with Retry-After) is waited for, with a
// wait drawn from as long again on top, at most RETRY_AFTER_CAP_S in all.
#pragma once

#include <cstdint>
#include <random>
#include <string>

// Fewest passes a failed record waits (the first window is 20 passes).
constexpr int32_t BACKOFF_FLOOR_TICKS = 5;
// An attempt that failed after the service answered one of its requests (the service is up;
// a request met a one-off fault) is retried within the first window instead of a doubled one,
// so that a few per cent of failed requests do not grow the waits. Up to ISOLATED_FAILURES_MAX
// such failures in a row without progress: a service that keeps failing the same step is
// backed off from as from any other failure.
constexpr int32_t ISOLATED_FAILURE_WINDOW_TICKS = 20;
constexpr int32_t ISOLATED_FAILURES_MAX = 6;
// A file the service refused for good (a 4xx other than 408 and 429 to a request made with a
// fresh credential) waits an hour of passes: the same request would be refused again at once.
constexpr int32_t REFUSED_RETRY_TICKS = 36000;
// The longest wait a Retry-After can impose (with the drawn wait on top): the longest back-off
// window, 10240 passes of 100 ms. A service asking for more is waited for this long.
constexpr int64_t RETRY_AFTER_CAP_S = 1024;

// A wait drawn uniformly from [min(BACKOFF_FLOOR_TICKS, window), window].
int32_t jittered_wait_ticks(int32_t window_ticks, std::mt19937_64& source);

// The back-off wait within a doubling window: drawn uniformly from its upper three quarters
// (never below BACKOFF_FLOOR_TICKS). A fleet still spreads over most of the window, while the
// very short waits of a draw from the whole window, which make a record fail more often during
// an outage, carry some records into windows of many minutes and crowd the first seconds after
// the service returns, are left out. The first window (20 passes) keeps its 0.5 s floor.
constexpr int32_t BACKOFF_WINDOW_SHARE_SKIPPED = 4;  // the lowest quarter
int32_t backoff_wait_ticks(int32_t window_ticks, std::mt19937_64& source);

// A random source seeded from the system's entropy, the process id and the clock, so that
// two clients started in the same instant draw different waits.
std::mt19937_64 seeded_backoff_source();

// Seconds the last Retry-After line of an answer's header text asks for, as delay-seconds or
// as an HTTP date (against now_s, seconds since the epoch; a date in the past gives 0), capped
// at RETRY_AFTER_CAP_S. -1 when there is no such line or its value is malformed.
int64_t retry_after_seconds(const std::string& header_text, int64_t now_s);

// The wait an answer with this status and header text imposes, by the rule above, for the
// statuses that carry one (503, 429); -1 for every other status.
int64_t answer_retry_after(long status, const std::string& header_text);
