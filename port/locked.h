// Work under a mutex, with the one policy every lock of the library keeps:
// a std::system_error from taking the lock, or from a wait under it,
// skips what is left of the work, and the caller gets its fallback.
// Other exceptions pass through. The work may take the held
// std::unique_lock (to wait on a condition variable) or nothing.
#pragma once

#include <mutex>
#include <system_error>
#include <type_traits>

namespace quendrax {

template <typename Mutex, typename Work>
using LockedResult =
    typename std::conditional_t<std::is_invocable_v<Work&, std::unique_lock<Mutex>&>,
                                std::invoke_result<Work&, std::unique_lock<Mutex>&>, std::invoke_result<Work&>>::type;

template <typename Mutex, typename Work>
LockedResult<Mutex, Work> lockedOr(Mutex& mutex, LockedResult<Mutex, Work> fallback, Work&& work) {
    try {
        std::unique_lock<Mutex> lock(mutex);
        if constexpr (std::is_invocable_v<Work&, std::unique_lock<Mutex>&>) {
            return work(lock);
        } else {
            return work();
        }
    } catch (const std::system_error&) {
        return fallback;
    }
}

// For work that returns nothing: true when it ran to its end.
template <typename Mutex, typename Work>
bool locked(Mutex& mutex, Work&& work) {
    return lockedOr(mutex, false, [&work](std::unique_lock<Mutex>& lock) {
        if constexpr (std::is_invocable_v<Work&, std::unique_lock<Mutex>&>) {
            work(lock);
        } else {
            work();
        }
        return true;
    });
}

}  // namespace quendrax
