// The figures the control channel reports: the reader's counters and
// state, and those its transport knows (a transport that lacks one leaves
// it out). Called with the reader's lock held.
#pragma once

#include <cstdint>
#include <string>

#include "reader.h"

namespace emulator {

// The figure `name`; false when neither the reader nor its transport has it.
bool figure(const Reader& r, const std::string& name, std::uint64_t& v);

// Whether `name` is a figure at all (some transport may lack it).
bool isFigureName(const std::string& name);

// "ok name=value ..." for the counters, or for the status, in their order.
std::string countersLine(const Reader& r);
std::string statusLine(const Reader& r);

// " pending-reports=N" where the transport knows it, else "".
std::string pendingReportsField(const Reader& r);

}  // namespace emulator
