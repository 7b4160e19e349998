// Which sanitizers the build runs under, the same on g++ (which names them
// with __SANITIZE_*__) and clang (which answers __has_feature instead).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define LURAM_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define LURAM_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(LURAM_ASAN)
#define LURAM_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(LURAM_TSAN)
#define LURAM_TSAN 1
#endif
#endif
