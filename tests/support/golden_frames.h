// The golden frames of tests/support/golden_frames.txt (its header gives
// the line format), for the C++ tests of the library and of the emulator
// and the fuzzers. The file is read once, from the path CMake compiles in
// as QUENDRAX_GOLDEN_FRAMES (link quendrax_golden_frames); a missing file,
// a malformed line or an unknown name ends the process with a message
// naming it, since a test without its protocol facts can check nothing.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace golden {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "golden frames (%s): %s\n", QUENDRAX_GOLDEN_FRAMES, what.c_str());
    std::abort();
}

struct Frame {
    std::string name;
    Bytes bytes;                                // as they travel, without the report-ID byte
    std::string role;                           // "command" or "answer"
    std::string code;                           // the command it is or answers: init, poll, discard
    std::string meaning;                        // an answer's: accepted, refused, done, no-card, card, track4
    std::map<std::string, std::string> fields;  // its key=value words

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    const std::string& field(const std::string& key) const {
        auto it = fields.find(key);
        if (it == fields.end()) fail("frame " + name + " has no " + key + "=");
        return it->second;
    }
    Bytes text(const std::string& key) const {  // a value as bytes (track text)
        const std::string& v = field(key);
        return Bytes(v.begin(), v.end());
    }
};

struct Table {
    std::vector<Frame> frames;
    std::map<std::string, std::size_t> sizes;
};

inline Table load() {
    std::ifstream in(QUENDRAX_GOLDEN_FRAMES);
    if (!in) fail("cannot be read");
    Table t;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string kind, hex;
        if (!(words >> kind) || kind[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (kind == "size") {
            std::string name;
            std::size_t value = 0;
            if (!(words >> name >> value)) fail(where + "size <name> <bytes>");
            t.sizes[name] = value;
            continue;
        }
        Frame f;
        if (kind != "frame" || !(words >> f.name >> hex >> f.role >> f.code) || hex.size() % 2 != 0 ||
            (f.role != "command" && f.role != "answer") || (f.role == "answer" && !(words >> f.meaning))) {
            fail(where + "not a frame or size line");
        }
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
                !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
                fail(where + "bad hex " + hex);
            f.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        for (std::string w; words >> w;) {
            const std::size_t eq = w.find('=');
            if (eq == std::string::npos) fail(where + w + " is no key=value");
            f.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        t.frames.push_back(std::move(f));
    }
    return t;
}

inline const Table& table() {
    static const Table t = load();
    return t;
}

inline const std::vector<Frame>& frames() { return table().frames; }

inline const Frame& entry(const std::string& name) {
    for (const Frame& f : frames()) {
        if (f.name == name) return f;
    }
    fail("no frame named " + name);
}

inline Bytes frame(const std::string& name) { return entry(name).bytes; }

inline std::size_t size(const std::string& name) {
    auto it = table().sizes.find(name);
    if (it == table().sizes.end()) fail("no size named " + name);
    return it->second;
}

// A command's four bytes.
inline std::array<std::uint8_t, 4> command(const std::string& name) {
    const Frame& f = entry(name);
    if (f.role != "command" || f.bytes.size() != 4) fail(name + " is no 4-byte command");
    return {f.bytes[0], f.bytes[1], f.bytes[2], f.bytes[3]};
}

// A command as the output report that carries it: report ID 0, the frame,
// zeros to `length` bytes.
inline Bytes report(const std::string& name, std::size_t length) {
    const Bytes f = frame(name);
    Bytes r(length, 0);
    for (std::size_t i = 0; i < f.size() && i + 1 < length; ++i) r[i + 1] = f[i];
    return r;
}

}  // namespace golden
