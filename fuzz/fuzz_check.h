// Invariant checks shared by the fuzz targets and the corpus replay test.
// The libFuzzer driver aborts on a broken invariant (so the input is kept
// as a crash artifact); the replay test records a test failure instead.
#pragma once

namespace quendrax::fuzz {

void check(bool ok, const char* what);

}  // namespace quendrax::fuzz
