#include "tokenizer/batch.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace vellum {

std::size_t available_cores() noexcept {
#if defined(__linux__)
    // A fixed-size set covers 1024 CPUs; on a larger machine the call fails and the
    // hardware count below stands in.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int cores = CPU_COUNT(&set);
        if (cores > 0) return static_cast<std::size_t>(cores);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace vellum
