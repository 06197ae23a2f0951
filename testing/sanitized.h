// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose runtimes need descriptors and address space
// of their own: tests that take those away from the whole process skip there. Header-only.
#pragma once

namespace calvimere::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif
#else
inline constexpr bool Sanitized = false;
#endif

}  // namespace calvimere::testing
