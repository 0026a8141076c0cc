// The reader loop fed by the fake port as fast as it can go, while several
// threads take cards, read the current card and clear the queue. Every
// card carries its sequence number in all three tracks and in its track
// lengths, so each observer can tell which card it saw and whether it saw
// all of one card.
//
// Checked: every card produced is taken exactly once or cleared, in the
// order produced; no observer ever sees part of one card and part of
// another; track-4 records, taken by one thread meanwhile, all arrive in
// order. Bounded by a card count and by wall time (whichever comes
// first), so it fits a sanitizer build as well as a plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "delivery/current_card.h"
#include "native/reader_control.h"
#include "tests/fake_port/fake_port.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVendor = 0x0801;
constexpr std::uint16_t kProduct = 0x0002;
const std::vector<std::uint8_t> kInitAnswer{0x00, 0x03, 0x31, 'Y', 0x00};

// Card k: its track lengths encode k, so getNewCard's packed result alone
// names the card. 200 x 200 distinct (track 1, track 2) length pairs.
constexpr int kCardSpace = 200 * 200;
int length1(int k) { return 40 + k % 200; }
int length2(int k) { return 20 + k / 200 % 200; }
int length3(int k) { return 12 + k % 150; }

std::string digits(int k, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d", width, k);
    return buf;
}

// Pads `s` with the digits of k up to `length - 1` bytes and ends it with '?'.
Bytes track(std::string s, int k, int length) {
    const std::string pad = digits(k, 5);
    while (static_cast<int>(s.size()) < length - 1) s += pad[s.size() % pad.size()];
    s.resize(static_cast<std::size_t>(length - 1));
    s += '?';
    return Bytes(s.begin(), s.end());
}

std::string accountOf(int k) { return "4" + digits(k, 15); }
std::string nameOf(int k) { return "CARD/" + digits(k, 5); }

struct Card {
    Bytes tracks[3];
};

Card cardOf(int k) {
    Card c;
    c.tracks[0] = track("%B" + accountOf(k) + "^" + nameOf(k) + "^2512101", k, length1(k));
    c.tracks[1] = track(";" + accountOf(k) + "=2512101", k, length2(k));
    c.tracks[2] = track(";" + digits(k, 6) + "=", k, length3(k));
    return c;
}

// In the decoded layout the poll asks for by default.
Bytes cardFrame(int k) {
    const Card c = cardOf(k);
    return test::decodedCard(c.tracks[0], c.tracks[1], c.tracks[2]);
}

// Track-4 record j: 6 bytes naming j after the unused first byte.
Bytes track4Frame(int j) { return test::track4('a', test::text("#T" + digits(j, 5))); }

// The card a packed getNewCard result names; -1 before any card, -2 for
// lengths that belong to no card (a torn result).
int cardOfPacked(std::int32_t packed) {
    const int l1 = packed & 0xFF, l2 = (packed >> 8) & 0xFF, l3 = (packed >> 16) & 0xFF;
    if (packed == 0) return -1;
    const int k = (l1 - 40) + 200 * (l2 - 20);
    if (l1 < 40 || l1 >= 240 || l2 < 20 || l2 >= 220 || k >= kCardSpace || length3(k) != l3) return -2;
    return k;
}

bool equals(const FieldBytes& f, const Bytes& b) {
    return f.length == b.size() && std::memcmp(f.data, b.data(), b.size()) == 0;
}
bool equals(const FieldBytes& f, const std::string& s) {
    return f.length == s.size() && std::memcmp(f.data, s.data(), s.size()) == 0;
}

// The whole current card, read under CardLock as one getter call does:
// the card it names, -1 for the empty card before the first take, -2 when
// its pieces do not belong to one card.
int currentCardNumber() {
    return withCurrentField(CardField::Track1Data, [](FieldBytes t1) {
        const FieldBytes t2 = currentFieldLocked(CardField::Track2Data);
        const FieldBytes t3 = currentFieldLocked(CardField::Track3Data);
        if (t1.length == 0 && t2.length == 0 && t3.length == 0) return -1;
        if (t1.length < 18) return -2;
        const int k = std::atoi(std::string(reinterpret_cast<const char*>(t1.data) + 3, 15).c_str());
        if (k < 0 || k >= kCardSpace) return -2;
        const Card c = cardOf(k);
        if (!equals(t1, c.tracks[0]) || !equals(t2, c.tracks[1]) || !equals(t3, c.tracks[2])) return -2;
        if (!equals(currentFieldLocked(CardField::AccountNumber), accountOf(k)) ||
            !equals(currentFieldLocked(CardField::FirstName), nameOf(k)) ||
            !equals(currentFieldLocked(CardField::ExpirationDate), std::string("2512")) ||
            !equals(currentFieldLocked(CardField::ServiceCode), std::string("101")))
            return -2;
        // After "%B", 16 digits, '^', a 10-byte name, '^' and 7 bytes of date
        // and service code, up to the end sentinel.
        const Bytes discretionary(c.tracks[0].begin() + 37, c.tracks[0].end() - 1);
        if (!equals(currentFieldLocked(CardField::Track1DiscretionaryData), discretionary)) return -2;
        return k;
    });
}

struct Observer {
    std::vector<int> seen;  // distinct values in the order seen
    long calls = 0;
    long torn = 0;
    long backwards = 0;

    void saw(int k) {
        ++calls;
        if (k == -2) {
            ++torn;
            return;
        }
        if (k < 0) return;
        if (!seen.empty() && k < seen.back()) ++backwards;
        if (seen.empty() || k != seen.back()) seen.push_back(k);
    }
};

struct Figures {
    int produced = 0;
    int taken = 0;
    int cleared = 0;
    long takeCalls = 0;
    long getterCalls = 0;
    long clearCalls = 0;
    int track4 = 0;
    double seconds = 0;
};

class CardFlowStress : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::Device d;
        d.vendorId = kVendor;
        d.productId = kProduct;
        fake::addDevice(d);
        fake::pushFrame(kInitAnswer);
        fake::setIdleReads(fake::IdleReads::Park);
        setDeviceEnable(1);
        setAutoDisable(0);
        setTracksToRead(7);
        setDecodeData(1);
        setTransmitSentinels(1);
        setParseDecodeData(1);
        {
            std::lock_guard<CardLock> lock(cardLock());
            currentCardLocked() = CurrentCard{};
        }
        clearInput();
        while (track4QueueSize() > 0) getT4NewCard();
    }

    // The stored handle outlives a close; the next test's fake no longer
    // knows it, so it is closed while this one's still does.
    void TearDown() override {
        port::closeDevice(storedDeviceHandle());
        storeDeviceHandle(port::kInvalidHandle);
    }

    // Runs the flow with `clearers` threads calling ClearInput. Cards and
    // track-4 records are scripted up front; the run ends when the loop
    // has consumed them all or at the wall-time bound.
    // With `cycles` above 1 the cards are split over that many opens of the
    // reader, each closed once its loop has read its share, while the
    // other threads go on.
    Figures run(int cards, int clearers, std::chrono::milliseconds bound, int cycles = 1) {
        int track4Count = 0;
        auto script = [&](int cycle) {
            for (int k = cards * cycle / cycles; k < cards * (cycle + 1) / cycles; ++k) {
                fake::pushFrame(cardFrame(k));
                if (k % 8 == 7) fake::pushFrame(track4Frame(track4Count++));
            }
        };
        script(0);

        const auto started = Clock::now();
        EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);

        std::atomic<bool> done{false};
        constexpr int kTakers = 3, kGetters = 2;
        std::vector<Observer> takers(kTakers), getters(kGetters);
        std::vector<long> clears(static_cast<std::size_t>(clearers), 0);
        std::vector<int> track4Seen;
        long track4Torn = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < kTakers; ++i)
            threads.emplace_back([&, i] {
                while (!done.load()) takers[i].saw(cardOfPacked(getNewCard()));
            });
        for (int i = 0; i < kGetters; ++i)
            threads.emplace_back([&, i] {
                while (!done.load()) getters[i].saw(currentCardNumber());
            });
        for (int i = 0; i < clearers; ++i)
            threads.emplace_back([&, i] {
                while (!done.load()) {
                    clearInput();
                    ++clears[i];
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        // The only track-4 taker: what it reads after its own take is the
        // record it took.
        threads.emplace_back([&] {
            auto takeOne = [&] {
                if (track4QueueSize() == 0) return false;
                const std::int32_t packed = getT4NewCard();
                withCurrentField(CardField::Track4Data, [&](FieldBytes f) {
                    // The record "#T00042" of 7 bytes: "T00042" and a zero.
                    if (f.length != 7 || static_cast<std::uint32_t>(packed) >> 24 != 7 || f.data[0] != 'T' ||
                        f.data[6] != 0) {
                        ++track4Torn;
                        return;
                    }
                    track4Seen.push_back(std::atoi(std::string(reinterpret_cast<const char*>(f.data) + 1, 5).c_str()));
                });
                return true;
            };
            while (!done.load())
                if (!takeOne()) std::this_thread::yield();
            while (takeOne()) {
            }
        });

        // The loop parks once it has read every scripted report.
        bool consumed = false;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (cycle > 0) {
                fake::pushFrame(kInitAnswer);
                script(cycle);
                EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
            }
            const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            consumed = left.count() > 0 && fake::waitUntil([] { return fake::parkedIdleReads() >= 1; },
                                                           static_cast<std::uint32_t>(left.count()));
            EXPECT_EQ(closeMSRUsb(), 1);
            if (!consumed) break;
        }
        done.store(true);
        for (std::thread& t : threads) t.join();

        // What is still queued is taken here, in order.
        Observer drain;
        while (cardQueueSize() > 0) drain.saw(cardOfPacked(getNewCard()));

        Figures f;
        f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::vector<int> taken;
        long torn = drain.torn, backwards = drain.backwards;
        for (Observer* o : {&takers[0], &takers[1], &takers[2], &drain}) {
            taken.insert(taken.end(), o->seen.begin(), o->seen.end());
            torn += o->torn;
            backwards += o->backwards;
            f.takeCalls += o->calls;
        }
        for (Observer& g : getters) {
            torn += g.torn;
            backwards += g.backwards;
            f.getterCalls += g.calls;
        }
        EXPECT_EQ(torn, 0) << "a take or a getter saw pieces of two cards";
        EXPECT_EQ(backwards, 0) << "a thread saw an older card after a newer one";

        // A take on an empty queue returns the card another thread took last,
        // so the same card can be seen by several takers: count it once.
        std::sort(taken.begin(), taken.end());
        taken.erase(std::unique(taken.begin(), taken.end()), taken.end());

        // Cards are produced in script order, so what was produced is 0..K-1
        // where K is one past the newest card anyone saw (cleared ones past
        // it cannot be told from cards never read).
        f.produced = consumed ? cards : (taken.empty() ? 0 : taken.back() + 1);
        f.taken = static_cast<int>(taken.size());
        f.cleared = f.produced - f.taken;
        for (long c : clears) f.clearCalls += c;
        if (clearers == 0) {
            EXPECT_EQ(f.cleared, 0) << "cards were lost with nobody clearing";
        } else {
            // A clear empties the queue, which holds a run of consecutive
            // cards: the cards nobody took form at most one run per clear.
            long runs = 0;
            int expected = 0;
            for (int k : taken) {
                if (k > expected) ++runs;
                expected = k + 1;
            }
            if (expected < f.produced) ++runs;
            EXPECT_LE(runs, f.clearCalls) << "cards went missing outside any clear";
        }

        EXPECT_EQ(track4Torn, 0);
        const int track4Produced = consumed ? track4Count : f.produced / 8;
        EXPECT_GE(static_cast<int>(track4Seen.size()), track4Produced);
        for (std::size_t i = 0; i < track4Seen.size(); ++i)
            EXPECT_EQ(track4Seen[i], static_cast<int>(i)) << "track-4 records out of order or lost";
        f.track4 = static_cast<int>(track4Seen.size());
        for (const std::string& what : fake::faults()) ADD_FAILURE() << "fake port: " << what;
        return f;
    }

    static void print(const char* name, const Figures& f) {
        std::printf("%s: %d cards produced in %.2f s, %d taken, %d cleared; %ld take calls, "
                    "%ld getter calls, %ld clears; %d track-4 records taken\n",
                    name, f.produced, f.seconds, f.taken, f.cleared, f.takeCalls, f.getterCalls, f.clearCalls,
                    f.track4);
    }
};

// Sized so that a sanitizer build still ends within a few seconds.
constexpr int kCards = 20000;
constexpr std::chrono::milliseconds kBound{8000};

TEST_F(CardFlowStress, EveryCardIsTakenOnceInOrder) {
    const Figures f = run(kCards, 0, kBound);
    print("takes only", f);
    EXPECT_GT(f.produced, 0);
    EXPECT_EQ(f.taken, f.produced);
}

// The queues and the current card outlive each close; the takers and
// getters never stop while the reader thread comes and goes.
TEST_F(CardFlowStress, CardsFlowAcrossOpensAndCloses) {
    const Figures f = run(kCards / 4, 0, kBound, 200);
    print("200 opens and closes", f);
    EXPECT_GT(f.produced, 0);
    EXPECT_EQ(f.taken, f.produced);
    EXPECT_EQ(fake::openHandleCount(), 1u) << "every replaced handle is closed";
}

TEST_F(CardFlowStress, EveryCardIsTakenOnceOrCleared) {
    const Figures f = run(kCards, 1, kBound);
    print("takes and clears", f);
    EXPECT_GT(f.produced, 0);
    EXPECT_GT(f.clearCalls, 0);
}

}  // namespace
}  // namespace quendrax
