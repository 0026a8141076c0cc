// Runs every fuzz target over its committed corpus (seeds and the inputs
// that once broke something), so each build checks them without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"

namespace quendrax::fuzz {

void check(bool ok, const char* what) {
    // ADD_FAILURE does not end the test, so the target runs on and later files are still replayed.
    if (!ok) ADD_FAILURE() << "invariant broken: " << what;
}

namespace {

struct Target {
    const char* name;
    void (*run)(const std::uint8_t*, std::size_t);
    void (*end)() = nullptr;  // what the target keeps across inputs, ended
};

// googletest finds this by argument-dependent lookup, so it must stay in Target's namespace;
// without it the parameter is printed as raw bytes.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryInputKeepsTheInvariants) {
    const std::filesystem::path dir = std::filesystem::path(QUENDRAX_CORPUS_DIR) / GetParam().name;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory order is unspecified; sorting keeps runs repeatable, which matters where a target
    // keeps state across inputs.
    std::sort(files.begin(), files.end());
    // An empty corpus would otherwise pass without testing anything.
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        // istreambuf_iterator keeps the whitespace bytes that istream_iterator would skip. An
        // empty file gives size 0, and data() may then be null.
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        GetParam().run(bytes.data(), bytes.size());
    }
    // Called once after the last file, so that the inputs share what the target keeps.
    if (GetParam().end != nullptr) GetParam().end();
}

// Each name is both the corpus subdirectory and the test's suffix, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::Values(Target{"decode_poll_response", fuzzDecodePollResponse},
                                           Target{"parse_track1", fuzzParseTrack1},
                                           Target{"report_descriptor", fuzzReportDescriptor},
                                           Target{"report_exchange", fuzzReportExchange},
                                           Target{"poll_to_current_card", fuzzPollToCurrentCard, endPollToCurrentCard}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendrax::fuzz
