/*
 * One process-wide recursive mutex plus a per-thread depth counter: Enter locks and counts, Leave
 * refuses when this thread's count is zero, so one thread never unlocks another's hold.
 */
#include "database/SessionLock.h"

#include <mutex>
#include <stdexcept>

namespace kelo {

namespace {

std::recursive_mutex& Section() {
    static std::recursive_mutex section;
    return section;
}

thread_local int t_depth = 0;

}  // namespace

int SessionListLock::Enter() {
    Section().lock();
    return ++t_depth;
}

void SessionListLock::Leave() {
    if (t_depth == 0) throw std::logic_error("SessionListLock::Leave - the lock is not held by this thread");
    --t_depth;
    Section().unlock();
}

int SessionListLock::Depth() { return t_depth; }

}  // namespace kelo
