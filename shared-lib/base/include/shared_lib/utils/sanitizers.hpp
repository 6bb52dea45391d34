#pragma once

// Which sanitizer this build runs under, as the compiler tells it (GCC by
// __SANITIZE_*__, Clang by __has_feature): QUILLMOOR_ASAN, QUILLMOOR_TSAN or
// QUILLMOOR_MSAN is defined. The one place for code that must act otherwise
// under one (a slower build, an allocator that is not glibc's, hand-overs the
// thread checker cannot see).

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMOOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMOOR_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QUILLMOOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLMOOR_TSAN 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define QUILLMOOR_MSAN 1
#endif
#endif
