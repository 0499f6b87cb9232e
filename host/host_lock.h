// A lock for what the host's threads share. It needs no kernel object, so taking it under
// contention opens no handle: the host's own handle count stays flat, and the plug-in's
// handles are what a leak test sees. A flag taken with one atomic exchange: the output's
// lock is taken twice per decoded frame, and under Wine a slim reader/writer lock's
// acquire and release cost several times that (about 45 ns together). The host's threads
// seldom meet on a lock (a log line, a position read), so a waiter only spins, yields and
// then sleeps until the holder is done.
#pragma once

#include <windows.h>

#include <atomic>

class HostLock {
public:
    void lock()
    {
        // Spins read the flag first and retry the exchange only once it is free.
        for (unsigned tries = 0; held_.exchange(true, std::memory_order_acquire); ++tries) {
            while (held_.load(std::memory_order_relaxed)) {
                if (tries < SPINS) {
                    YieldProcessor();
                    ++tries;
                } else if (tries < SPINS + YIELDS) {
                    SwitchToThread();
                    ++tries;
                } else {
                    // A holder that writes a file can take milliseconds: sleep beside it.
                    Sleep(1);
                }
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    // Tries of each kind before the next: busy reads for a holder about to finish, then
    // yields of the processor, then sleeps.
    static constexpr unsigned SPINS = 64;
    static constexpr unsigned YIELDS = 64;
    std::atomic<bool> held_{false};
};

// Holds a HostLock for the life of the guard.
class HostLockGuard {
public:
    explicit HostLockGuard(HostLock& lock) : lock_(lock) { lock_.lock(); }
    ~HostLockGuard() { lock_.unlock(); }
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

private:
    HostLock& lock_;
};
