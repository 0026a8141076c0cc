// Builders of the reader's response frames, the one set for the unit
// tests, stress, benchmarks and fuzzers. (The reader emulator keeps a
// builder of its own, so it stays independent of the library it tests.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendrax::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& to, const Bytes& from) {
    // Byte by byte: GCC 12 at -O3 warns falsely on a range insert here.
    to.reserve(to.size() + from.size());
    for (std::uint8_t b : from) to.push_back(b);
}

// Length bytes from the payload size, then kind, the card flag and body.
inline Bytes frame(std::uint8_t kind, std::uint8_t flag, const Bytes& body) {
    const std::size_t payload = 2 + body.size();
    Bytes f{static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload & 0xFF), kind, flag};
    append(f, body);
    return f;
}

// The body of a decoded-layout card: 4 unused bytes, then per track a
// status byte, its length and its bytes.
inline Bytes decodedBody(const Bytes& t1, const Bytes& t2, const Bytes& t3) {
    Bytes b{0, 0, 0, 0};
    for (const Bytes* t : {&t1, &t2, &t3}) {
        b.push_back(0x30);
        b.push_back(static_cast<std::uint8_t>(t->size()));
        append(b, *t);
    }
    return b;
}

// The body of a raw-layout card: per track its length and its bytes.
inline Bytes rawBody(const Bytes& t1, const Bytes& t2, const Bytes& t3) {
    Bytes b;
    for (const Bytes* t : {&t1, &t2, &t3}) {
        b.push_back(static_cast<std::uint8_t>(t->size()));
        append(b, *t);
    }
    return b;
}

// A card as the reader answers a poll: the kind byte echoes the poll's
// command code, then 'Y' and the body in the layout the poll asked for.
inline constexpr std::uint8_t kCardKind = 0x41;
inline Bytes decodedCard(const Bytes& t1, const Bytes& t2, const Bytes& t3) {
    return frame(kCardKind, 'Y', decodedBody(t1, t2, t3));
}
inline Bytes rawCard(const Bytes& t1, const Bytes& t2, const Bytes& t3) {
    return frame(kCardKind, 'Y', rawBody(t1, t2, t3));
}
inline Bytes card(const Bytes& t1, const Bytes& t2, const Bytes& t3, std::uint32_t rawMode) {
    return rawMode == 0 ? decodedCard(t1, t2, t3) : rawCard(t1, t2, t3);
}

// A track-4 record of kind 'a' or 'b': one unused byte, then the data.
inline Bytes track4(std::uint8_t kind, const Bytes& data) {
    Bytes body{0x00};
    append(body, data);
    return frame(kind, 'Y', body);
}

}  // namespace quendrax::test
