#include "port/linux/report_descriptor.h"

namespace quendrax {
namespace {

// Item layout of HID 1.11, section 6.2.2.
constexpr std::uint8_t kLongItemPrefix = 0xFE;

enum : std::uint8_t { kMainItem = 0, kGlobalItem = 1, kLocalItem = 2 };

enum : std::uint8_t {
    kInputTag = 0x8,
    kOutputTag = 0x9,
    kCollectionTag = 0xA,
    kFeatureTag = 0xB,
    kEndCollectionTag = 0xC,
};

enum : std::uint8_t {
    kUsagePageTag = 0x0,
    kReportSizeTag = 0x7,
    kReportIdTag = 0x8,
    kReportCountTag = 0x9,
    kPushTag = 0xA,
    kPopTag = 0xB,
};

enum : std::uint8_t { kUsageTag = 0x0, kUsageMinimumTag = 0x1 };

constexpr std::uint32_t kMaxReportBits = ReportDescriptorSummary::kMaxReportBytes * 8;
constexpr std::size_t kGlobalStackDepth = 8;
constexpr std::uint16_t kVendorDefinedPages = 0xFF00;

struct GlobalState {
    std::uint16_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Only the first usage matters: it names the collection that follows.
struct LocalState {
    bool hasUsage = false;
    std::uint32_t usage = 0;
    std::size_t usageSize = 0;  // 4: the usage carries its own page
};

std::uint16_t windowsLength(std::uint32_t bits) {
    if (bits == 0) return 0;
    return static_cast<std::uint16_t>((bits + 7) / 8 + 1);
}

class Parser {
public:
    Parser(const std::uint8_t* bytes, std::size_t size, ReportDescriptorSummary& out)
        : bytes_(bytes), size_(size), out_(out) {}

    bool run() {
        out_ = ReportDescriptorSummary{};
        std::size_t at = 0;
        while (at < size_) {
            const std::uint8_t prefix = bytes_[at];
            const std::size_t left = size_ - at;
            if (prefix == kLongItemPrefix) {
                // Long items carry no information this parser needs.
                if (left < 3) return false;
                const std::size_t dataSize = bytes_[at + 1];
                if (left - 3 < dataSize) return false;
                at += 3 + dataSize;
                continue;
            }
            const std::size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
            if (left - 1 < dataSize) return false;
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < dataSize; ++i)
                value |= static_cast<std::uint32_t>(bytes_[at + 1 + i]) << (8 * i);
            at += 1 + dataSize;

            const std::uint8_t type = (prefix >> 2) & 3;
            const std::uint8_t tag = prefix >> 4;
            bool ok = true;
            if (type == kMainItem) {
                ok = mainItem(tag);
                local_ = LocalState{};
            } else if (type == kGlobalItem) {
                ok = globalItem(tag, value);
            } else if (type == kLocalItem) {
                localItem(tag, value, dataSize);
            }
            // Type 3 (reserved) items are skipped.
            if (!ok) return false;
        }
        return depth_ == 0;
    }

private:
    bool mainItem(std::uint8_t tag) {
        switch (tag) {
            case kCollectionTag:
                if (depth_ == 0 && !openTopLevel()) return false;
                ++depth_;  // bounded by the descriptor's size
                return true;
            case kEndCollectionTag:
                if (depth_ == 0) return false;
                if (--depth_ == 0) closeTopLevel();
                return true;
            case kInputTag:
                return addBits(inputBits_);
            case kOutputTag:
                return addBits(outputBits_);
            case kFeatureTag:
            default:
                return true;
        }
    }

    bool openTopLevel() {
        if (out_.collectionCount == ReportDescriptorSummary::kMaxCollections) return false;
        TopLevelCollection& c = out_.collections[out_.collectionCount];
        c = TopLevelCollection{};
        // A 1- or 2-byte usage takes the usage page in force at the main
        // item; a 4-byte one carries its page in the upper half.
        if (local_.hasUsage && local_.usageSize == 4) {
            c.usagePage = static_cast<std::uint16_t>(local_.usage >> 16);
        } else {
            c.usagePage = global_.usagePage;
        }
        c.usage = static_cast<std::uint16_t>(local_.usage & 0xFFFF);
        for (std::uint32_t& b : inputBits_) b = 0;
        for (std::uint32_t& b : outputBits_) b = 0;
        return true;
    }

    void closeTopLevel() {
        std::uint32_t maxInput = 0;
        std::uint32_t maxOutput = 0;
        TopLevelCollection& c = out_.collections[out_.collectionCount];
        for (std::size_t id = 0; id < 256; ++id) {
            if (inputBits_[id] > maxInput) maxInput = inputBits_[id];
            if (outputBits_[id] > maxOutput) maxOutput = outputBits_[id];
            if (inputBits_[id] > 0) c.inputReportIds.set(id);
        }
        c.inputLength = windowsLength(maxInput);
        c.outputLength = windowsLength(maxOutput);
        ++out_.collectionCount;
    }

    // Data items outside any collection belong to no top-level collection
    // and are not counted.
    bool addBits(std::uint32_t (&bits)[256]) {
        if (depth_ == 0) return true;
        std::uint32_t& total = bits[global_.reportId];
        const std::uint64_t add = static_cast<std::uint64_t>(global_.reportSize) * global_.reportCount;
        if (add > kMaxReportBits - total) return false;
        total += static_cast<std::uint32_t>(add);
        return true;
    }

    bool globalItem(std::uint8_t tag, std::uint32_t value) {
        switch (tag) {
            case kUsagePageTag:
                global_.usagePage = static_cast<std::uint16_t>(value & 0xFFFF);
                return true;
            case kReportSizeTag:
                global_.reportSize = value;
                return true;
            case kReportCountTag:
                global_.reportCount = value;
                return true;
            case kReportIdTag:
                if (value == 0 || value > 255) return false;
                global_.reportId = static_cast<std::uint8_t>(value);
                out_.numberedReports = true;
                return true;
            case kPushTag:
                if (stackDepth_ == kGlobalStackDepth) return false;
                stack_[stackDepth_++] = global_;
                return true;
            case kPopTag:
                if (stackDepth_ == 0) return false;
                global_ = stack_[--stackDepth_];
                return true;
            default:
                return true;
        }
    }

    void localItem(std::uint8_t tag, std::uint32_t value, std::size_t dataSize) {
        if ((tag == kUsageTag || tag == kUsageMinimumTag) && !local_.hasUsage) {
            local_.hasUsage = true;
            local_.usage = value;
            local_.usageSize = dataSize;
        }
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    ReportDescriptorSummary& out_;

    GlobalState global_;
    GlobalState stack_[kGlobalStackDepth];
    std::size_t stackDepth_ = 0;
    LocalState local_;
    std::size_t depth_ = 0;
    // Bits of every report of the top-level collection being parsed, by
    // report ID (0 when the device uses none).
    std::uint32_t inputBits_[256] = {};
    std::uint32_t outputBits_[256] = {};
};

}  // namespace

bool parseReportDescriptor(const std::uint8_t* bytes, std::size_t size, ReportDescriptorSummary& out) {
    if (bytes == nullptr && size != 0) return false;
    Parser parser(bytes, size, out);
    return parser.run();
}

bool isKeyboardOrMouse(const TopLevelCollection& c) {
    return c.usagePage == 0x01 && (c.usage == 0x06 || c.usage == 0x02);
}

const TopLevelCollection* readerCollection(const ReportDescriptorSummary& summary) {
    const std::size_t count = summary.collectionCount < ReportDescriptorSummary::kMaxCollections
                                  ? summary.collectionCount
                                  : ReportDescriptorSummary::kMaxCollections;
    for (std::size_t i = 0; i < count; ++i)
        if (summary.collections[i].usagePage >= kVendorDefinedPages) return &summary.collections[i];
    for (std::size_t i = 0; i < count; ++i)
        if (!isKeyboardOrMouse(summary.collections[i])) return &summary.collections[i];
    return nullptr;
}

}  // namespace quendrax
