#ifndef PKT_SM_TEST_SANITIZED_H
#define PKT_SM_TEST_SANITIZED_H

// Whether this test binary runs under AddressSanitizer or ThreadSanitizer,
// whose runtimes change what a test may expect of time, memory and
// descriptors. GCC says so by macro, clang by __has_feature.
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

#endif
