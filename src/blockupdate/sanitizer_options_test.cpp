// Under the sanitizers a request for more memory than can be had must come
// back as a failure, as it does on the device, instead of ending the tests.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
