// Whether this build runs under AddressSanitizer, whose leak checker counts
// what is left at the exit and whose poisoning a private allocator would
// hide: GCC defines __SANITIZE_ADDRESS__, clang answers __has_feature.
#ifndef ZEZEZ_CORE_SANITIZER_H
#define ZEZEZ_CORE_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZED = true;
#elif defined(__has_feature)
constexpr bool ADDRESS_SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool ADDRESS_SANITIZED = false;
#endif

#endif
