/*
 * Spreads numbered shares of work over threads, running share 0 and any share whose thread could
 * not start on the caller, and sizes a job's share count by its items, the cores and a cap.
 */
#include "Workers.h"

#include <QThread>
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace Vesk {

void RunOnWorkers(int count, const std::function<void(int worker)>& work) {
    std::vector<std::thread> threads;
    std::vector<int> unstarted;
    for (int worker = 1; worker < count; ++worker) {
        try {
            threads.emplace_back(work, worker);
        } catch (const std::system_error&) {
            unstarted.push_back(worker);
        }
    }
    work(0);
    for (int worker : unstarted) work(worker);
    for (std::thread& thread : threads) thread.join();
}

int WorkersFor(long long items, long long perWorker, int most) {
    // For example, 100 items at 16 each want 6 workers, and a cap of 4 gives 4; 10 items give 0,
    // raised to 1, and a perWorker of 0 counts as 1.
    const long long wanted = std::max(1LL, items / std::max(1LL, perWorker));
    return int(std::max(1LL, std::min({wanted, (long long)QThread::idealThreadCount(), (long long)most})));
}

}  // namespace Vesk
