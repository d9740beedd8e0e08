#pragma once

#include <functional>

namespace Vesk {

// Runs work(0) .. work(count - 1) at once: each but the first on a thread of its own, the
// first on the calling thread; a thread that cannot be started has its share run here too.
// Returns once every share has ended.
void RunOnWorkers(int count, const std::function<void(int worker)>& work);

// The workers worth starting for `items` pieces of work, at least `perWorker` each: at most
// the machine's cores and `most`, at least one.
int WorkersFor(long long items, long long perWorker, int most);

}  // namespace Vesk
