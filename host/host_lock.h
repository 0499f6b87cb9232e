// A lock for what the host's threads share. A slim reader/writer lock needs no kernel
// object, so taking it under contention opens no handle: the host's own handle count
// stays flat, and the plug-in's handles are what a leak test sees.
#pragma once

#include <windows.h>

class HostLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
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
