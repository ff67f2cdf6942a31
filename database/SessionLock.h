// The session lock: one process-wide re-entrant lock behind every session. Engine locks nest in
// this one order: session -> data manager -> database-manager registry -> file-system registry.
#pragma once

namespace kelo {

// Enter may be called again by the thread that holds the lock; each Enter needs one Leave by the
// same thread. The nesting count is kept per thread, so one thread can never release the lock
// another thread holds.
class SessionListLock {
public:
    // Returns this thread's nesting depth after entering (1 for the outermost lock).
    static int Enter();
    // Leaving a lock this thread does not hold is a programming error (std::logic_error).
    static void Leave();
    // This thread's nesting depth.
    static int Depth();
};

}  // namespace kelo
