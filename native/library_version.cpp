#include "native/library_version.h"

namespace quendrax {
namespace {

// Kept in the file even where nothing reads it, so that a loader can
// check the version of a library before it loads it.
[[gnu::used]] constexpr char kVersionMarker[] = "quendrax-library-version=" QUENDRAX_VERSION;
constexpr unsigned kMarkerPrefix = sizeof "quendrax-library-version=" - 1;

}  // namespace

const char* libraryVersion() { return kVersionMarker + kMarkerPrefix; }

}  // namespace quendrax
