// libFuzzer entry point of one target; QUENDRAX_FUZZ_TARGET names its
// function in fuzz_targets.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"

namespace quendrax::fuzz {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace quendrax::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quendrax::fuzz::QUENDRAX_FUZZ_TARGET(data, size);
    return 0;
}
