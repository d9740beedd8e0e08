#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backoff.h"
#include "test_seams.h"
#include "upload_file.h"

namespace {

// One engine object driven pass by pass without its thread; its one record always fails
// unless `result` says otherwise. `attempts` holds the pass numbers of the attempts.
struct pass_driver {
    explicit pass_driver(uint64_t seed, bool fixed = false) {
        u.backoff_source.seed(seed);
        u.fixed_backoff = fixed;
        u.running = true;  // as for the worker thread; there is none here
        set_attempt_seam(u, [this](resume_record* r) {
            attempts.push_back(pass);
            if (on_attempt) on_attempt(r);
            return result;
        });
        resume_record r;
        r.file_path = "a.log";
        u.records.push_back(r);
    }
    // Runs passes until `count` attempts were made (at most `limit` passes).
    void run_until_attempts(size_t count, int limit = 30000) {
        for (int i = 0; i < limit && attempts.size() < count; ++i) {
            ++pass;
            u.worker_pass();
        }
    }
    resume_record& record() { return u.records.front(); }

    uploader u;
    int pass = 0;
    int result = -1;
    std::function<void(resume_record*)> on_attempt;
    std::vector<int> attempts;
};

const uint64_t SEEDS[] = {1, 2, 3, 7, 42, 1000, 65537, 20261216, 0xdeadbeefULL, 0xffffffffffffffffULL};

// The lowest wait a back-off draw may give in a window.
int32_t lowest_backoff_wait(int32_t window) {
    return std::min(window, std::max(BACKOFF_FLOOR_TICKS, window / BACKOFF_WINDOW_SHARE_SKIPPED));
}

TEST(EngineBackoff, DrawnWaitsStayWithinTheirWindowAndSpreadOverIt) {
    const struct {
        const char* name;
        int32_t (*draw)(int32_t, std::mt19937_64&);
        int32_t (*lowest)(int32_t);
    } draws[] = {
        {"back-off", backoff_wait_ticks, lowest_backoff_wait},
        {"whole window (on top of a Retry-After)", jittered_wait_ticks,
         [](int32_t window) { return std::min(BACKOFF_FLOOR_TICKS, window); }},
    };
    const int32_t windows[] = {1, BACKOFF_FLOOR_TICKS, 20, 40, 80, 160, 640, 2560, 10240, 20480};
    for (const auto& d : draws) {
        for (uint64_t seed : SEEDS) {
            for (int32_t window : windows) {
                SCOPED_TRACE(std::string(d.name) + ", seed " + std::to_string(seed) + ", window " +
                             std::to_string(window));
                std::mt19937_64 source(seed);
                const int32_t floor = d.lowest(window);
                int32_t low = window, high = 0;
                std::set<int32_t> distinct;
                for (int i = 0; i < 400; ++i) {
                    const int32_t w = d.draw(window, source);
                    ASSERT_GE(w, floor);
                    ASSERT_LE(w, window);
                    low = std::min(low, w);
                    high = std::max(high, w);
                    distinct.insert(w);
                }
                if (window <= BACKOFF_FLOOR_TICKS) {
                    EXPECT_EQ(distinct.size(), 1u);  // nothing to draw from: the whole window
                    continue;
                }
                // Spread: both ends of the range are reached within a tenth of it, and many waits differ.
                const int32_t span = window - floor;
                EXPECT_LE(low, floor + span / 10);
                EXPECT_GE(high, window - span / 10);
                EXPECT_GE(distinct.size(), std::min<size_t>(span + 1, 100) * 8 / 10);
            }
        }
    }
}

TEST(EngineBackoff, FailingRecordRetriesWithinItsDoublingWindows) {
    for (uint64_t seed : SEEDS) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        pass_driver d(seed);
        d.run_until_attempts(10);
        ASSERT_EQ(d.attempts.size(), 10u);
        EXPECT_EQ(d.attempts[0], 1);  // a fresh record is due at once
        int32_t window = 20;
        for (size_t k = 1; k < d.attempts.size(); ++k) {
            const int gap = d.attempts[k] - d.attempts[k - 1];
            EXPECT_GE(gap, lowest_backoff_wait(window)) << "wait " << k;
            EXPECT_LE(gap, window) << "wait " << k;
            window *= 2;
        }
        // The window itself doubles as it always did.
        EXPECT_EQ(d.record().retry_ticks, 10 << 10);
        EXPECT_EQ(d.record().wait_ticks, 0);
    }
}

TEST(EngineBackoff, AFailureAfterTheServiceAnsweredIsRetriedWithinTheShortWindowAFewTimes) {
    // Every attempt fails after the service answered one of its requests. The first few are
    // retried within the short window (a service meeting a one-off fault); after that the
    // window doubles from there, as for a service that keeps failing. The plain schedule of
    // the comparison keeps doubling throughout.
    const struct {
        const char* name;
        bool fixed;
        int32_t short_retries;
    } plans[] = {{"jittered", false, ISOLATED_FAILURES_MAX}, {"plain doubling", true, 0}};
    for (const auto& p : plans) {
        for (uint64_t seed : SEEDS) {
            SCOPED_TRACE(std::string(p.name) + ", seed " + std::to_string(seed));
            pass_driver d(seed, p.fixed);
            d.on_attempt = [](resume_record* r) { r->service_answered = true; };
            const size_t attempts = 1 + ISOLATED_FAILURES_MAX + 3;  // the plain windows stay below the cap
            d.run_until_attempts(attempts);
            ASSERT_EQ(d.attempts.size(), attempts);
            // The window after the k-th failure.
            std::vector<int32_t> windows = {10};
            for (int32_t k = 1; k <= static_cast<int32_t>(attempts); ++k)
                windows.push_back(k <= p.short_retries ? ISOLATED_FAILURE_WINDOW_TICKS : windows.back() * 2);
            for (size_t k = 1; k < d.attempts.size(); ++k) {
                const int32_t window = windows[k];
                const int gap = d.attempts[k] - d.attempts[k - 1];
                if (p.fixed) {
                    EXPECT_EQ(gap, window) << "wait " << k;
                } else {
                    EXPECT_GE(gap, lowest_backoff_wait(window)) << "wait " << k;
                    EXPECT_LE(gap, window) << "wait " << k;
                }
            }
            EXPECT_EQ(d.record().retry_ticks, windows[attempts]);
        }
    }

    // A failure the service did not answer in between doubles the window and does not start
    // the count again.
    pass_driver d(3);
    int calls = 0;
    d.on_attempt = [&calls](resume_record* r) { r->service_answered = ++calls != 3; };
    d.run_until_attempts(4);
    ASSERT_EQ(d.attempts.size(), 4u);
    EXPECT_EQ(d.record().retry_ticks, ISOLATED_FAILURE_WINDOW_TICKS);
    EXPECT_EQ(d.record().isolated_failures, 3);
    d.on_attempt = [](resume_record* r) { r->service_answered = false; };
    d.run_until_attempts(5);
    EXPECT_EQ(d.record().retry_ticks, 2 * ISOLATED_FAILURE_WINDOW_TICKS);
    EXPECT_EQ(d.record().isolated_failures, 3);
}

TEST(EngineBackoff, AFailedAttemptLetsTheNextDueRecordGoOnInTheSamePass) {
    // Three fresh records, all due at the first pass. A failure does not cost the others a pass
    // each; a completion still ends the pass, and so does any attempt on the plain schedule.
    const struct {
        const char* name;
        bool fixed;
        int result;
        std::vector<int> passes;  // the pass of each attempt
    } cases[] = {
        {"failing", false, -1, {1, 1, 1}},
        {"failing, plain schedule", true, -1, {1, 2, 3}},
        {"completing", false, 0, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pass_driver d(11, c.fixed);
        d.result = c.result;
        for (const char* name : {"b.log", "c.log"}) {
            resume_record r;
            r.file_path = name;
            d.u.records.push_back(r);
        }
        d.run_until_attempts(3, 3);
        EXPECT_EQ(d.attempts, c.passes);
    }
}

TEST(EngineBackoff, AFleetThatFailedTogetherComesBackSpreadOut) {
    // Forty clients (one engine object each, seeded apart as separate processes are) fail at the
    // same pass, again and again: their sixth attempts fall on many different passes. With the
    // plain doubling schedule they all come back at the same pass.
    struct plan {
        const char* name;
        bool fixed;
        size_t min_distinct;
        size_t max_same_pass;
    };
    const plan plans[] = {{"jittered", false, 30, 3}, {"plain doubling", true, 1, 40}};
    for (const plan& p : plans) {
        SCOPED_TRACE(p.name);
        std::map<int, size_t> per_pass;
        for (uint64_t client = 1; client <= 40; ++client) {
            pass_driver d(client * 7919, p.fixed);
            d.run_until_attempts(6);
            ASSERT_EQ(d.attempts.size(), 6u);
            ++per_pass[d.attempts[5]];
        }
        size_t most = 0;
        for (const auto& e : per_pass) most = std::max(most, e.second);
        EXPECT_GE(per_pass.size(), p.min_distinct);
        EXPECT_LE(most, p.max_same_pass);
        if (p.fixed) EXPECT_EQ(per_pass.begin()->first, 1 + 20 + 40 + 80 + 160 + 320);
    }
}

TEST(EngineBackoff, TheSameSeedGivesTheSameWaitsAndEveryEngineIsSeededApart) {
    auto waits = [](pass_driver& d) {
        d.run_until_attempts(8);
        std::vector<int> gaps;
        for (size_t k = 1; k < d.attempts.size(); ++k) gaps.push_back(d.attempts[k] - d.attempts[k - 1]);
        return gaps;
    };
    pass_driver a(99), b(99), c(100);
    EXPECT_EQ(waits(a), waits(b));
    EXPECT_NE(waits(a), waits(c));

    // Unseeded by a test, two engine objects draw from sources of their own.
    std::mt19937_64 first = seeded_backoff_source(), second = seeded_backoff_source();
    std::vector<int32_t> x, y;
    for (int i = 0; i < 8; ++i) {
        x.push_back(jittered_wait_ticks(10240, first));
        y.push_back(jittered_wait_ticks(10240, second));
    }
    EXPECT_NE(x, y);
}

TEST(EngineBackoff, ARecordThatMadeProgressIsDueAgainAfterItsShortWindow) {
    // A few failures draw long waits; then an attempt gets chunks acknowledged (both counters
    // set to 20) and is interrupted: it goes on at the next pass, whatever was drawn before.
    pass_driver d(5);
    d.run_until_attempts(8);
    ASSERT_EQ(d.attempts.size(), 8u);
    ASSERT_GT(d.record().due_ticks, 20);
    d.result = 1;
    d.on_attempt = [](resume_record* r) {
        r->wait_ticks = 20;
        r->retry_ticks = 20;
    };
    d.run_until_attempts(9);
    ASSERT_EQ(d.attempts.size(), 9u);
    ++d.pass;
    EXPECT_TRUE(d.u.worker_pass());
    EXPECT_EQ(d.attempts.size(), 10u);
    EXPECT_EQ(d.attempts.back(), d.pass);
}

TEST(EngineBackoff, AWaitTheServiceAskedForHoldsTheRecordCappedAtTheLongestWindow) {
    using clock = std::chrono::steady_clock;
    // With a Retry-After a wait drawn from as long again (at least 0.5 s) comes on top of the
    // service's, at most 1024 s in all.
    const struct {
        const char* name;
        int64_t retry_after_s;  // what the failed attempt brought back
        bool fixed;
        int64_t low_ms, high_ms;  // how long the record is held; -1: not beyond its drawn wait
    } cases[] = {
        {"seconds", 30, false, 30500, 60000},
        {"one second: the window is longer", 1, false, 1500, 3000},
        {"near the cap", RETRY_AFTER_CAP_S - 1, false, RETRY_AFTER_CAP_S * 1000 - 500,
         RETRY_AFTER_CAP_S * 1000},
        {"the cap", RETRY_AFTER_CAP_S, false, RETRY_AFTER_CAP_S * 1000, RETRY_AFTER_CAP_S * 1000},
        {"above the cap", 5000, false, RETRY_AFTER_CAP_S * 1000, RETRY_AFTER_CAP_S * 1000},
        {"zero", 0, false, -1, -1},
        {"none", -1, false, -1, -1},
        {"the plain schedule of the comparison ignores it", 30, true, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pass_driver d(11, c.fixed);
        d.on_attempt = [&c](resume_record* r) { r->retry_after_s = c.retry_after_s; };
        const auto before = clock::now();
        d.run_until_attempts(1);
        const auto after = clock::now();
        ASSERT_EQ(d.attempts.size(), 1u);
        resume_record& r = d.record();
        if (c.low_ms < 0) {
            EXPECT_EQ(r.not_before, clock::time_point{});
            d.run_until_attempts(2, 20);  // due within its first window, as before
            EXPECT_EQ(d.attempts.size(), 2u);
            continue;
        }
        EXPECT_GE(r.not_before, before + std::chrono::milliseconds(c.low_ms));
        EXPECT_LE(r.not_before, after + std::chrono::milliseconds(c.high_ms));
        // Its passes run out long before the service's time: it is not tried.
        d.run_until_attempts(2, 2000);
        EXPECT_EQ(d.attempts.size(), 1u);
        // Once that moment has passed it is due at the next pass; that attempt's answer brings
        // no wait back, and none is kept from the one before.
        r.not_before = clock::now() - std::chrono::seconds(1);
        d.u.service_not_before = r.not_before;  // the hold of the whole client passed too
        d.on_attempt = nullptr;
        const int at = d.pass + 1;
        d.run_until_attempts(2, 1);
        ASSERT_EQ(d.attempts.size(), 2u);
        EXPECT_EQ(d.attempts.back(), at);
        EXPECT_EQ(r.not_before, clock::time_point{});
    }
}

TEST(EngineBackoff, AWaitTheServiceAskedForHoldsFilesOfferedAfterTheAnswer) {
    using clock = std::chrono::steady_clock;
    // The service answers the one queued file with a Retry-After of 30 s: the whole client was
    // asked to wait, so a file offered after that answer waits too, however many passes go by.
    pass_driver d(11);
    d.on_attempt = [](resume_record* r) { r->retry_after_s = 30; };
    d.run_until_attempts(1);
    ASSERT_EQ(d.attempts.size(), 1u);
    resume_record late;
    late.file_path = "offered_later.log";
    d.u.records.push_back(late);
    d.on_attempt = nullptr;
    d.run_until_attempts(2, 2000);
    EXPECT_EQ(d.attempts.size(), 1u) << "a file offered after the answer went before the service's time";
    // The worker sleeps until then rather than waking for the new file.
    EXPECT_GE(d.u.time_until_due(std::chrono::hours(1)), std::chrono::seconds(29));
    // Once the service's time has passed the new file goes within its first window.
    d.u.service_not_before = clock::now() - std::chrono::seconds(1);
    std::vector<std::string> tried;
    d.on_attempt = [&tried](resume_record* r) { tried.push_back(r->file_path); };
    d.run_until_attempts(2, 100);
    EXPECT_EQ(tried, std::vector<std::string>{"offered_later.log"});
}

}  // namespace
