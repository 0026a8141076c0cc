// The version this library was built as: the project's one version
// number, also stored in the file as a marker that a loader can read
// without loading the library ("quendrax-library-version=" then the
// version, then a zero byte).
#pragma once

namespace quendrax {

// The version, for example "1.0.0"; a string with static storage.
const char* libraryVersion();

}  // namespace quendrax
