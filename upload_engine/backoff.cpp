#include "backoff.h"

#include <unistd.h>

#include <chrono>

int32_t jittered_wait_ticks(int32_t window_ticks, std::mt19937_64& source) {
    if (window_ticks <= BACKOFF_FLOOR_TICKS) return window_ticks;
    std::uniform_int_distribution<int32_t> wait(BACKOFF_FLOOR_TICKS, window_ticks);
    return wait(source);
}

std::mt19937_64 seeded_backoff_source() {
    std::random_device entropy;
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::seed_seq seed{entropy(), entropy(), static_cast<unsigned>(getpid()), static_cast<unsigned>(now),
                       static_cast<unsigned>(now >> 32)};
    return std::mt19937_64(seed);
}
