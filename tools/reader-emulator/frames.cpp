/*
 * Builds length-prefixed response frames, cuts byte strings into fixed-size reports and converts
 * between bytes and text. Card and track-4 payloads pass through makeFrame, which puts the length
 * in front; the no-card answer is spelled out whole. The two text parsers append to the caller's
 * buffer as they go, so after a false return it still holds the bytes parsed before the error.
 */
#include "frames.h"

namespace emulator {

Bytes makeFrame(const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 2);
    f.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF));
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes noCardFrame() { return Bytes{0x00, 0x02, kPollCode, kNoCard}; }

Bytes cardFrame(const std::array<Bytes, 3>& tracks, bool raw) {
    Bytes p{kPollCode, kCardData};
    // Tracks of 3, 0 and 2 bytes give a payload of 2+4+5+2+4 = 17 bytes decoded, but 2+4+1+3 = 10
    // raw.
    if (!raw) p.insert(p.end(), 4, 0x00);
    for (const Bytes& t : tracks) {
        if (!raw) p.push_back(0x00);  // track status: read fine
        p.push_back(static_cast<std::uint8_t>(t.size()));
        p.insert(p.end(), t.begin(), t.end());
    }
    return makeFrame(p);
}

Bytes track4Frame(char kind, const Bytes& data) {
    Bytes p{static_cast<std::uint8_t>(kind), kCardData, 0x00};
    p.insert(p.end(), data.begin(), data.end());
    return makeFrame(p);
}

std::vector<Bytes> splitIntoReports(const Bytes& bytes, std::size_t perReport, std::size_t minReports,
                                    std::uint8_t fill) {
    std::vector<Bytes> reports;
    if (perReport == 0) return reports;
    // Rounds up: 130 bytes at 64 per report give 193 / 64 = 3 reports, the last with 2 data bytes
    // and 62 of fill. The zero check above keeps this division valid.
    std::size_t count = (bytes.size() + perReport - 1) / perReport;
    if (count < minReports) count = minReports;
    if (count == 0) count = 1;
    reports.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Bytes r(perReport, fill);
        std::size_t begin = i * perReport;
        for (std::size_t j = 0; j < perReport && begin + j < bytes.size(); ++j) r[j] = bytes[begin + j];
        reports.push_back(std::move(r));
    }
    return reports;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    return s;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool appendHex(const std::string& text, Bytes& out) {
    int high = -1;
    for (char c : text) {
        // Separators are skipped only while no digit is pending, so "0a:ff" parses but "0:aff"
        // fails.
        if (high < 0 && (c == ':' || c == '-' || c == '.' || c == '_')) continue;
        int d = hexDigit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // A digit still pending here means an odd number of digits.
    return high < 0;
}

bool unescapeText(const std::string& text, Bytes& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case '|':
                out.push_back('|');
                break;
            case 's':
                out.push_back(' ');
                break;
            case 'x': {
                // Both digits must exist: for \x41 alone, i is 1 and the size 4, so 3 < 4 passes.
                if (i + 2 >= text.size()) return false;
                int h = hexDigit(text[i + 1]), l = hexDigit(text[i + 2]);
                if (h < 0 || l < 0) return false;
                out.push_back(static_cast<std::uint8_t>(h * 16 + l));
                // Stops on the second digit; the loop's own increment then steps past it.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

}  // namespace emulator
