#pragma once

// Whether this program runs under AddressSanitizer. GCC says so with __SANITIZE_ADDRESS__,
// clang (before version 15) only through __has_feature; a check of one of them alone passes
// silently under the other compiler.
#if defined(__SANITIZE_ADDRESS__)
#define VOSTEM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSTEM_UNDER_ASAN 1
#endif
#endif
#ifndef VOSTEM_UNDER_ASAN
#define VOSTEM_UNDER_ASAN 0
#endif
