// The engine's own retry schedule for a fleet far larger than this machine can run as processes:
// one engine object per client, driven pass by pass (a pass is the worker's 100 ms) in simulated
// time, with the protocol call replaced by a service that refuses every attempt until it returns.
// Only the scheduling is simulated away from the real programs: the passes, the draws and the
// windows are the engine's code.
//   fleet_schedule CLIENTS FILES [SEED [RETURN_S]]
// As in the process fleet: the service goes down 30 s into the run, the files of every client
// are released at 35 s (each client's log uploader offers them at its next five-second tick),
// and the service returns at RETURN_S (90 by default). Printed for the engine's schedule and
// the plain doubling one: the peak one-second and ten-second count of deliveries after the
// return over the mean of the 120 s after it, and when the last one came.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "upload_file.h"

namespace {

constexpr int PASSES_PER_S = 10;
constexpr int RELEASE_S = 35;
constexpr int OFFER_PERIOD_PASSES = 5 * PASSES_PER_S;
constexpr int WINDOW_S = 120;
// After the return, long enough for the longest window (10240 passes) to end.
constexpr int AFTER_S = 1200;

struct figures {
    double peak1 = 0, peak10 = 0, last_s = 0;
    size_t delivered = 0, attempts_failed = 0;
};

figures run(size_t clients, int files, uint64_t seed, int return_s, bool fixed) {
    std::mt19937_64 phases(seed);
    std::uniform_int_distribution<int> offer_phase(0, OFFER_PERIOD_PASSES - 1);
    std::uniform_real_distribution<double> pass_phase(0.0, 1.0);

    struct client {
        std::unique_ptr<uploader> engine;
        int offered_at = 0;      // the pass the client's log uploader offers the released files
        double phase = 0;        // where in the 100 ms of a pass its worker runs
    };
    std::vector<client> fleet(clients);
    figures out;
    std::vector<double> arrivals;  // seconds after the return
    int pass = 0;
    for (size_t c = 0; c < clients; ++c) {
        client& k = fleet[c];
        k.engine = std::make_unique<uploader>();
        k.engine->backoff_source.seed(seed * 1000003 + c);
        k.engine->fixed_backoff = fixed;
        k.engine->running = true;
        k.offered_at = RELEASE_S * PASSES_PER_S + offer_phase(phases);
        k.phase = pass_phase(phases);
        k.engine->record_upload_fn = [&pass, &out, &arrivals, &k, return_s](resume_record*) {
            const double t = (pass + k.phase) / PASSES_PER_S;
            if (t < return_s) {
                ++out.attempts_failed;
                return -1;
            }
            arrivals.push_back(t - return_s);
            return 0;
        };
    }
    size_t pending = clients * static_cast<size_t>(files);
    for (pass = 0; pass < (return_s + AFTER_S) * PASSES_PER_S && pending > 0; ++pass) {
        for (client& k : fleet) {
            if (pass == k.offered_at) {
                for (int f = 0; f < files; ++f) {
                    resume_record r;
                    r.file_path = "log" + std::to_string(f);
                    k.engine->records.push_back(r);
                }
            }
            if (k.engine->records.empty()) continue;
            const size_t before = arrivals.size();
            // A completion ends the pass; an interrupted pass (none here) would go on at once.
            while (k.engine->worker_pass()) {
            }
            pending -= arrivals.size() - before;
        }
    }
    std::vector<size_t> seconds(WINDOW_S, 0);
    for (double a : arrivals) {
        out.last_s = std::max(out.last_s, a);
        if (a < WINDOW_S) ++seconds[static_cast<size_t>(a)];
    }
    out.delivered = arrivals.size();
    size_t in_window = 0, peak = 0, peak10 = 0;
    for (size_t s = 0; s < seconds.size(); ++s) {
        in_window += seconds[s];
        peak = std::max(peak, seconds[s]);
        if (s + 10 <= seconds.size()) {
            size_t ten = 0;
            for (size_t i = s; i < s + 10; ++i) ten += seconds[i];
            peak10 = std::max(peak10, ten);
        }
    }
    const double mean = static_cast<double>(in_window) / WINDOW_S;
    out.peak1 = mean > 0 ? peak / mean : 0;
    out.peak10 = mean > 0 ? peak10 / 10.0 / mean : 0;
    return out;
}

const char USAGE[] =
    "usage: fleet_schedule CLIENTS FILES [SEED [RETURN_S]]\n"
    "The engine's retry schedule for CLIENTS clients of FILES files each, pass by pass in\n"
    "simulated time, the service down until RETURN_S (default 90) seconds.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const size_t clients = strtoul(argv[1], nullptr, 10);
    const int files = atoi(argv[2]);
    const uint64_t seed = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1;
    const int return_s = argc > 4 ? atoi(argv[4]) : 90;
    if (clients == 0 || files <= 0 || return_s <= RELEASE_S) {
        fprintf(stderr, "CLIENTS and FILES must be positive, RETURN_S after %d\n", RELEASE_S);
        return 2;
    }
    for (bool fixed : {false, true}) {
        const figures f = run(clients, files, seed, return_s, fixed);
        printf("%-14s %6zu clients x %d files, failing %d s: delivered %zu, peak/mean after the return one-second %.2f, "
               "ten-second %.2f; last delivery %.0f s after the return; failed attempts during the outage "
               "%.1f per file\n",
               fixed ? "plain doubling" : "engine", clients, files, return_s - RELEASE_S, f.delivered, f.peak1, f.peak10, f.last_s,
               static_cast<double>(f.attempts_failed) / (clients * files));
        if (f.delivered != clients * static_cast<size_t>(files)) return 1;
    }
    return 0;
}
