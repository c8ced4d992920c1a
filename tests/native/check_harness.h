#pragma once
// The tally shared by the native check programs: check() counts one check and prints a
// failed one with the bytes of its input in hex; report() prints
// "<name>: N passed, M failed" and gives the program's exit status (non-zero on any
// failure). Each program includes this once, in its one translation unit.

#include <cstdio>
#include <string>

namespace vellum::native_checks {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const char* what, const std::string& input) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAILED %s on input:", what);
    for (unsigned char c : input) std::printf(" %02x", c);
    std::printf("\n");
}

inline int report(const char* name) {
    std::printf("%s: %d passed, %d failed\n", name, passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace vellum::native_checks
