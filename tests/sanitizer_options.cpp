// Default sanitizer options for every test program, so that running a test
// binary by hand behaves like running it under CTest. umockdev's preload
// comes before the sanitizer runtime, which gcc's ASan would otherwise refuse.
#if defined(__SANITIZE_THREAD__)
#define USBIP_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define USBIP_TEST_TSAN 1
#endif
#endif

extern "C" {
__attribute__((used)) const char *__asan_default_options() {
    return "verify_asan_link_order=0:detect_leaks=1:abort_on_error=0";
}
__attribute__((used)) const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
#if defined(USBIP_TEST_TSAN) && defined(USBIP_TSAN_SUPPRESSIONS)
// Any report makes the program exit with 66, which fails the test; only
// third-party code is suppressed (tests/tsan.supp).
__attribute__((used)) const char *__tsan_default_options() {
    return "suppressions=" USBIP_TSAN_SUPPRESSIONS ":exitcode=66:second_deadlock_stack=1";
}
#endif
}
