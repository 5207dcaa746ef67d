// Bounded waits for tests: the clock, pacing pauses, polling a condition
// until it holds, and whether a sanitizer slows it all. Every wait here ends
// by its time limit.
#pragma once

#include <stdint.h>
#include <time.h>

#include <chrono>
#include <thread>

// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
// runtimes slow every step several times over: for the few tests that
// measure a time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Milliseconds on the monotonic clock.
inline int64_t mono_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds since `since` on the steady clock.
inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Sleeps for ms milliseconds: for pacing a peer or letting a step get under
// way, not for waiting on an event (eventually() does that).
inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for `done` to hold: asks it every 10 ms until it answers true or
// timeout_ms has passed. Its last answer.
template <class F>
bool eventually(F done, int timeout_ms = 5000) {
    const int64_t end = mono_now_ms() + timeout_ms;
    for (;;) {
        if (done()) return true;
        if (mono_now_ms() >= end) return false;
        sleep_ms(10);
    }
}
