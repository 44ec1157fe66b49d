// Whether this build runs under AddressSanitizer or ThreadSanitizer, as gcc
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) and clang (__has_feature) tell
// it: their runtimes reserve terabytes of address space and keep freed
// memory for a while, so address-space limits and resident-memory figures
// mean something else under them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVALON_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVALON_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ORVALON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVALON_THREAD_SANITIZER 1
#endif
#endif

namespace platform {

#if defined(ORVALON_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace platform
