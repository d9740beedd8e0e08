// When a record whose attempt failed is tried again. Its window (retry_ticks) doubles with
// every failure; the wait within the window is drawn at random, so that clients that failed
// together (a whole fleet during a service outage) come back spread out instead of in waves.
#pragma once

#include <cstdint>
#include <random>

// Fewest passes a failed record waits (the first window is 20 passes).
constexpr int32_t BACKOFF_FLOOR_TICKS = 5;

// A wait drawn uniformly from [min(BACKOFF_FLOOR_TICKS, window), window].
int32_t jittered_wait_ticks(int32_t window_ticks, std::mt19937_64& source);

// A random source seeded from the system's entropy, the process id and the clock, so that
// two clients started in the same instant draw different waits.
std::mt19937_64 seeded_backoff_source();
