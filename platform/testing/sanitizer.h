#pragma once

// R7_ASAN is 1 when AddressSanitizer instruments this translation unit, else
// 0. gcc defines __SANITIZE_ADDRESS__ then; clang answers
// __has_feature(address_sanitizer) instead.
#if defined(__SANITIZE_ADDRESS__)
#define R7_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define R7_ASAN 1
#endif
#endif
#ifndef R7_ASAN
#define R7_ASAN 0
#endif
