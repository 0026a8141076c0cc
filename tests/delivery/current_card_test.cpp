#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "delivery/current_card.h"

namespace quendrax {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<CardRecord> card(const Bytes& t1, const Bytes& t2 = {}, const Bytes& t3 = {}) {
    auto r = std::make_unique<CardRecord>();
    const Bytes* tracks[] = {&t1, &t2, &t3};
    for (int t = 0; t < 3; ++t) {
        r->tracks[t].length = static_cast<std::int32_t>(tracks[t]->size());
        std::copy(tracks[t]->begin(), tracks[t]->end(), r->tracks[t].data);
    }
    return r;
}

std::unique_ptr<Track4Record> track4(const Bytes& data) {
    auto r = std::make_unique<Track4Record>();
    r->length = static_cast<std::int32_t>(data.size());
    std::copy(data.begin(), data.end(), r->data);
    return r;
}

Bytes field(CardField f) {
    return withCurrentField(f, [](FieldBytes b) { return Bytes(b.data, b.data + b.length); });
}

// The library's state is process-wide: every test starts from empty
// queues and the default settings.
class CurrentCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearInput();
        while (track4QueueSize() > 0) getT4NewCard();
        setTransmitSentinels(0);
        setParseDecodeData(0);
        setAutoDisable(0);
        setDeviceEnable(0);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(CurrentCardTest, SentinelsAreStrippedUnlessTransmitted) {
    const Bytes t1 = text("%B4111111111111111^X?");  // 20 bytes
    ASSERT_EQ(t1.size(), 21u);
    struct Case {
        std::uint8_t transmit;
        Bytes t1, t2, t3;
        Bytes want1, want2, want3;
    };
    const Case cases[] = {
        {0, t1, text(";1?"), text("x"), Bytes(t1.begin() + 1, t1.end() - 1), text("1"), {}},
        {1, t1, text(";1?"), text("x"), t1, text(";1?"), text("x")},
        {2, t1, text("ab"), {}, Bytes(t1.begin() + 1, t1.end() - 1), {}, {}},  // only 1 counts as true
    };
    for (const Case& c : cases) {
        setTransmitSentinels(c.transmit);
        ASSERT_TRUE(appendCard(card(c.t1, c.t2, c.t3)));
        const std::int32_t packed = getNewCard();
        EXPECT_EQ(packed & 0xFF, static_cast<std::int32_t>(c.want1.size()));
        EXPECT_EQ((packed >> 8) & 0xFF, static_cast<std::int32_t>(c.want2.size()));
        EXPECT_EQ((packed >> 16) & 0xFF, static_cast<std::int32_t>(c.want3.size()));
        EXPECT_EQ(field(CardField::Track1Data), c.want1);
        EXPECT_EQ(field(CardField::Track2Data), c.want2);
        EXPECT_EQ(field(CardField::Track3Data), c.want3);
    }
}

TEST_F(CurrentCardTest, PackingPutsTrackNInByteNMinus1) {
    setTransmitSentinels(1);
    appendCard(card(Bytes(10, 'a'), {}, Bytes(255, 'c')));
    const auto packed = static_cast<std::uint32_t>(getNewCard());
    EXPECT_EQ(packed, 10u | (0u << 8) | (255u << 16));
}

TEST_F(CurrentCardTest, EmptyQueueKeepsThePreviousCard) {
    setTransmitSentinels(1);
    appendCard(card(text("%ABC?")));
    EXPECT_EQ(getNewCard(), 5);
    setAutoDisable(1);
    setDeviceEnable(1);
    EXPECT_EQ(getNewCard(), 5);  // nothing taken: same lengths, still enabled
    EXPECT_EQ(deviceEnable(), 1);
    EXPECT_EQ(field(CardField::Track1Data), text("%ABC?"));
}

TEST_F(CurrentCardTest, AutoDisableClearsDeviceEnableOnATake) {
    setAutoDisable(1);
    setDeviceEnable(1);
    appendCard(card(text("%X?")));
    getNewCard();
    EXPECT_EQ(deviceEnable(), 0);
}

TEST_F(CurrentCardTest, CardsComeOutInOrderAndClearInputLeavesTrack4) {
    setTransmitSentinels(1);
    for (char c : std::string("123")) appendCard(card(Bytes(1, static_cast<std::uint8_t>(c))));
    appendTrack4(track4(text("xA")));
    appendTrack4(track4(text("xB")));
    getNewCard();
    EXPECT_EQ(field(CardField::Track1Data), text("1"));
    getNewCard();
    EXPECT_EQ(field(CardField::Track1Data), text("2"));
    EXPECT_EQ(clearInput(), 0);
    EXPECT_EQ(cardQueueSize(), 0u);
    EXPECT_EQ(track4QueueSize(), 2u);
    EXPECT_EQ(field(CardField::Track1Data), text("2"));  // the current card stays
    EXPECT_EQ(clearInput(), 0);                          // on an empty queue too
}

TEST_F(CurrentCardTest, ParsingUsesTheQueuedTrackWithSentinels) {
    setParseDecodeData(1);
    appendCard(card(text("%B4111111111111111^DOE/JOHN A^2512101123456789?")));
    getNewCard();
    EXPECT_EQ(field(CardField::AccountNumber), text("4111111111111111"));
    EXPECT_EQ(field(CardField::FirstName), text("DOE/JOHN A"));
    EXPECT_EQ(field(CardField::ExpirationDate), text("2512"));
    EXPECT_EQ(field(CardField::ServiceCode), text("101"));
    EXPECT_EQ(field(CardField::Track1DiscretionaryData), text("123456789"));
    for (CardField f : {CardField::Title, CardField::Surname, CardField::MiddleInitial, CardField::Suffix,
                        CardField::Track2DiscretionaryData})
        EXPECT_TRUE(field(f).empty());

    // Without parsing, a later card leaves the fields as they were; a card
    // that stops early changes only what it reached.
    setParseDecodeData(0);
    appendCard(card(text("%B5500000000000004^NEW/NAME^2601201999?")));
    getNewCard();
    EXPECT_EQ(field(CardField::AccountNumber), text("4111111111111111"));
    setParseDecodeData(1);
    appendCard(card(text("%B5500000000000004^^2601?")));
    getNewCard();
    EXPECT_EQ(field(CardField::AccountNumber), text("5500000000000004"));
    EXPECT_TRUE(field(CardField::FirstName).empty());
    EXPECT_EQ(field(CardField::ExpirationDate), text("2512"));
}

// A text field's length is its bytes before the first zero byte, as the
// card holds them; a field of 127 characters or more is cut to 127.
TEST_F(CurrentCardTest, TextFieldsEndAtTheirFirstZeroByte) {
    setParseDecodeData(1);
    Bytes track = text("%B41x11^DOE/JO^2512101123?");
    track[4] = 0;
    appendCard(card(track));
    getNewCard();
    EXPECT_EQ(field(CardField::AccountNumber), text("41"));
    EXPECT_EQ(field(CardField::FirstName), text("DOE/JO"));
    appendCard(card(text("%B4111^" + std::string(150, 'N') + "^2512101?")));
    getNewCard();  // stops at the name (-3), which is stored cut to 127
    EXPECT_EQ(field(CardField::FirstName), text(std::string(127, 'N')));
    EXPECT_EQ(field(CardField::AccountNumber), text("4111"));
}

// The record's full length, and its bytes after the first followed by one
// zero byte: as many bytes as that length.
TEST_F(CurrentCardTest, Track4IsTheRecordAfterItsFirstByteAndAZero) {
    struct Case {
        Bytes record;
        Bytes data;
        std::uint32_t packed;
    };
    const auto andZero = [](Bytes b) {
        b.push_back(0);
        return b;
    };
    const Case cases[] = {
        {text(";0123456?"), andZero(text("0123456?")), 9u << 24},
        {text("x"), Bytes{0}, 1u << 24},
        {Bytes(200, 'q'), andZero(Bytes(199, 'q')), 200u << 24},  // a negative Java int
    };
    for (const Case& c : cases) {
        appendTrack4(track4(c.record));
        EXPECT_EQ(static_cast<std::uint32_t>(getT4NewCard()), c.packed);
        EXPECT_EQ(field(CardField::Track4Data), c.data);
    }
    EXPECT_LT(getT4NewCard(), 0);  // empty queue: the previous length again
    appendTrack4(track4({}));
    EXPECT_EQ(getT4NewCard(), 0);
    EXPECT_TRUE(field(CardField::Track4Data).empty());
}

TEST_F(CurrentCardTest, TracksAndTrack4AreIndependent) {
    setTransmitSentinels(1);
    appendTrack4(track4(text("xT4")));
    getT4NewCard();
    appendCard(card(text("T1")));
    getNewCard();
    EXPECT_EQ(field(CardField::Track4Data), (Bytes{'T', '4', 0}));
    appendTrack4(track4(text("xNEW")));
    getT4NewCard();
    EXPECT_EQ(field(CardField::Track1Data), text("T1"));
}

// CardLock excludes: counts kept under it by several threads come out exact
// (and the thread sanitizer build sees every access ordered), including
// while one holder keeps it long enough that the waiters go to sleep.
TEST(CardLockTest, ExcludesAndHandsOverAfterALongHold) {
    CardLock lock;
    long count = 0;
    std::atomic<int> waiting{0};
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::thread> threads;
    lock.lock();  // held while the others start and queue up
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            waiting.fetch_add(1);
            for (int i = 0; i < kEach; ++i) {
                std::lock_guard<CardLock> guard(lock);
                ++count;
            }
        });
    while (waiting.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(count, 0) << "a thread ran while the lock was held";
    lock.unlock();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(count, static_cast<long>(kThreads) * kEach);
}

// A waiter parks until the holder lets go and is woken then, rather than
// waking again and again to look: counted in the waiter's voluntary
// context switches while the lock is held for 200 ms (a lock that sleeps
// in short steps to look again switches thousands of times).
TEST(CardLockTest, AWaiterParksWhileTheLockIsHeld) {
#if !defined(__linux__)
    GTEST_SKIP() << "counts a thread's context switches with getrusage(RUSAGE_THREAD), which is Linux's";
#else
    CardLock lock;
    std::atomic<bool> started{false};
    long switches = -1;
    lock.lock();
    std::thread waiter([&] {
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        started.store(true);
        lock.lock();
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        lock.unlock();
        switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.unlock();
    waiter.join();
    EXPECT_LE(switches, 20) << "the waiter kept waking while the lock was held";
#endif
}

}  // namespace
}  // namespace quendrax
