/*
 * Turns card text into three byte tracks, checks their sizes, and appends finished items to the
 * reader's script. Parsing and checking touch only the caller's data, while queueing takes the
 * reader's lock, so its caller must not already hold it.
 */
#include "control_items.h"

#include <mutex>
#include <vector>

namespace emulator {

bool parseTrackTexts(const std::string& text, std::array<Bytes, 3>& tracks, std::string& why) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape pair is copied whole so that an escaped '|' does not split: a\|b|c gives the
        // parts a\|b and c. Unescaping has to come after the split.
        if (text[i] == '\\' && i + 1 < text.size()) {
            parts.back() += text.substr(i, 2);
            ++i;
        } else if (text[i] == '|') {
            parts.emplace_back();
        } else {
            parts.back() += text[i];
        }
    }
    if (parts.size() > 3) {
        why = "more than three tracks";
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!unescapeText(parts[i], tracks[i])) {
            why = "bad escape in track " + std::to_string(i + 1);
            return false;
        }
    }
    return true;
}

bool checkTrackLengths(const std::array<Bytes, 3>& tracks, std::string& why) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (tracks[i].size() > 255) {
            why = "track " + std::to_string(i + 1) + " longer than 255 bytes (use frame for that)";
            return false;
        }
    }
    return true;
}

std::string queueItem(ScriptItem item) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    r.script.push_back(std::move(item));
    r.changed.notify_all();
    return "ok queued=" + std::to_string(r.script.size());
}

}  // namespace emulator
