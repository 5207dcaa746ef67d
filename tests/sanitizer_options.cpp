// Default sanitizer options for every test program, so that running a test
// binary by hand behaves like running it under CTest. umockdev's preload
// comes before the sanitizer runtime, which gcc's ASan would otherwise refuse.
extern "C" {
__attribute__((used)) const char *__asan_default_options() {
    return "verify_asan_link_order=0:detect_leaks=1:abort_on_error=0";
}
__attribute__((used)) const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
}
