// Script items from control commands: a card's track texts, checked, and
// the item queued for the reader's next polls.
#pragma once

#include <array>
#include <string>

#include "reader.h"

namespace emulator {

// Splits card text at unescaped '|' into up to three tracks and unescapes
// each; false, with the reason in `why`, otherwise.
bool parseTrackTexts(const std::string& text, std::array<Bytes, 3>& tracks, std::string& why);

// false, with the reason, for a track longer than a card answer carries.
bool checkTrackLengths(const std::array<Bytes, 3>& tracks, std::string& why);

// Queues the item behind the others and returns "ok queued=N".
std::string queueItem(ScriptItem item);

}  // namespace emulator
