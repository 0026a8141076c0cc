// The null port (port/null/hid_port_null.cpp) under the whole JNI surface:
// the natives link with it alone, find no reader, and everything that
// needs no reader works as on any platform.
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "port/hid_port.h"
#include "port/secure_memory.h"
#include "port/thread_primitives.h"

extern "C" {
// C linkage leaves the parameter types out of the symbol name, so the linker can't catch a
// declaration here that differs from its definition. Change the two together.
jint JNICALL Java_Quendrax_OpenMSRUsb(JNIEnv*, jclass, jint, jint);
jint JNICALL Java_Quendrax_CloseMSRUsb(JNIEnv*, jclass);
jint JNICALL Java_Quendrax_getDataCount(JNIEnv*, jclass);
jint JNICALL Java_Quendrax_getT4DataCount(JNIEnv*, jclass);
jint JNICALL Java_Quendrax_getNewCard(JNIEnv*, jclass);
jint JNICALL Java_Quendrax_getT4NewCard(JNIEnv*, jclass);
jint JNICALL Java_Quendrax_ClearInput(JNIEnv*, jclass);
void JNICALL Java_Quendrax_setParseDecodeData(JNIEnv*, jclass, jboolean);
jboolean JNICALL Java_Quendrax_getParseDecodeData(JNIEnv*, jclass);
void JNICALL Java_Quendrax_setDeviceEnable(JNIEnv*, jclass, jboolean);
jboolean JNICALL Java_Quendrax_getDeviceEnable(JNIEnv*, jclass);
void JNICALL Java_Quendrax_setTransmitSentinels(JNIEnv*, jclass, jboolean);
jboolean JNICALL Java_Quendrax_getTransmitSentinels(JNIEnv*, jclass);
void JNICALL Java_Quendrax_setTracksToRead(JNIEnv*, jclass, jint);
jint JNICALL Java_Quendrax_getTracksToRead(JNIEnv*, jclass);
jbyteArray JNICALL Java_Quendrax_getTrack1Data(JNIEnv*, jclass);
jbyteArray JNICALL Java_Quendrax_getAccountNumber(JNIEnv*, jclass);
void JNICALL Java_quendrax_ApiNatives_connection(JNIEnv*, jclass, jlongArray);
}

namespace {

using namespace quendrax;

// A JNI environment with just the array functions the getters and the
// connection native use; every other entry is null, so a native that
// called one would crash the test.
struct StandInJni {
    JNINativeInterface_ table{};
    JNIEnv_ env{};
    std::vector<std::vector<jlong>> longArrays;
    // Holds the length of each byte array asked for, in call order. The address of an element also
    // serves as the array's handle.
    std::vector<jsize> byteArrayLengths;

    // The table holds plain C function pointers, which only lambdas without captures convert to,
    // so they reach the object through this pointer. It has room for one live StandInJni at a
    // time.
    static StandInJni* self;

    StandInJni() {
        self = this;
        table.NewByteArray = [](JNIEnv*, jsize n) {
            self->byteArrayLengths.push_back(n);
            // The handle is just a distinct non-null address with no Java object behind it. The
            // test may compare it with null but not read array contents through it.
            return reinterpret_cast<jbyteArray>(&self->byteArrayLengths.back());
        };
        table.GetArrayLength = [](JNIEnv*, jarray a) {
            // Undoes the cast made by the test, which passes the address of a std::vector<jlong>
            // as the jlongArray.
            return static_cast<jsize>(reinterpret_cast<std::vector<jlong>*>(a)->size());
        };
        table.SetLongArrayRegion = [](JNIEnv*, jlongArray a, jsize start, jsize n, const jlong* values) {
            auto& v = *reinterpret_cast<std::vector<jlong>*>(a);
            // at() throws on an index outside the vector, so a native that writes too far fails
            // the test and doesn't corrupt memory. With four elements, start 2 and n 3 would throw
            // at index 4.
            for (jsize i = 0; i < n; ++i) v.at(static_cast<std::size_t>(start + i)) = values[i];
        };
        env.functions = &table;
        // A seventeenth push_back could move the elements and leave the earlier handles dangling,
        // so raise this number before a test asks for more arrays.
        byteArrayLengths.reserve(16);  // the arrays handed out point into it
    }
    ~StandInJni() { self = nullptr; }
};
StandInJni* StandInJni::self = nullptr;

TEST(NullPort, TheNativesFindNoReaderAndWorkWithoutOne) {
    StandInJni jni;
    JNIEnv* env = &jni.env;

    EXPECT_EQ(Java_Quendrax_OpenMSRUsb(env, nullptr, 0x0001, 0x1209), 1);
    EXPECT_EQ(Java_Quendrax_CloseMSRUsb(env, nullptr), 0);
    // Starting from -1 makes the 0 expected below proof that the native wrote the entry.
    std::vector<jlong> connection(4, -1);
    Java_quendrax_ApiNatives_connection(env, nullptr, reinterpret_cast<jlongArray>(&connection));
    EXPECT_EQ(connection[0], 0) << "a reader never opened is closed";

    // Settings need no reader.
    Java_Quendrax_setParseDecodeData(env, nullptr, JNI_TRUE);
    Java_Quendrax_setDeviceEnable(env, nullptr, JNI_TRUE);
    Java_Quendrax_setTransmitSentinels(env, nullptr, JNI_TRUE);
    Java_Quendrax_setTracksToRead(env, nullptr, 5);
    EXPECT_EQ(Java_Quendrax_getParseDecodeData(env, nullptr), JNI_TRUE);
    EXPECT_EQ(Java_Quendrax_getDeviceEnable(env, nullptr), JNI_TRUE);
    EXPECT_EQ(Java_Quendrax_getTransmitSentinels(env, nullptr), JNI_TRUE);
    EXPECT_EQ(Java_Quendrax_getTracksToRead(env, nullptr), 5);

    // Empty queues: takes give zero lengths and the getters empty arrays.
    EXPECT_EQ(Java_Quendrax_getDataCount(env, nullptr), 0);
    EXPECT_EQ(Java_Quendrax_getT4DataCount(env, nullptr), 0);
    EXPECT_EQ(Java_Quendrax_getNewCard(env, nullptr), 0);
    EXPECT_EQ(Java_Quendrax_getT4NewCard(env, nullptr), 0);
    EXPECT_EQ(Java_Quendrax_ClearInput(env, nullptr), 0);
    // An empty queue must still give an array object, not null. The pointer checked is the handle
    // made by NewByteArray above.
    EXPECT_NE(Java_Quendrax_getTrack1Data(env, nullptr), nullptr);
    EXPECT_NE(Java_Quendrax_getAccountNumber(env, nullptr), nullptr);
    // Two zeros mean that each getter asked for one empty array and that no earlier call in this
    // test asked for any.
    EXPECT_EQ(jni.byteArrayLengths, (std::vector<jsize>{0, 0}));

    // A second open finds nothing either, and leaves nothing to close.
    EXPECT_EQ(Java_Quendrax_OpenMSRUsb(env, nullptr, 0x0001, 0x1209), 1);
    EXPECT_EQ(Java_Quendrax_CloseMSRUsb(env, nullptr), 0);
}

// The answers a new port starts from, as hid_port.h states them.
TEST(NullPort, EveryHidPrimitiveAnswersNoDevice) {
    port::Enumeration* e = port::beginEnumeration();
    ASSERT_NE(e, nullptr) << "no devices is an empty list, not a failed enumeration";
    EXPECT_EQ(port::nextInterface(e, 0), port::EnumStatus::NoMore);
    // The enumeration has already answered NoMore, so there is no current interface to open.
    EXPECT_EQ(port::openCurrentInterface(e), port::kInvalidHandle);
    port::endEnumeration(e);
    // A null enumeration answers Failed, which a caller can tell from the NoMore of an empty list.
    EXPECT_EQ(port::nextInterface(nullptr, 0), port::EnumStatus::Failed);
    port::endEnumeration(nullptr);

    // Arbitrary non-zero values, which show that a failed read leaves both outputs untouched.
    std::uint16_t vendor = 7, product = 9;
    EXPECT_FALSE(port::readDeviceIds(1, vendor, product));
    EXPECT_EQ(vendor, 7);
    EXPECT_EQ(product, 9);

    // A non-null pointer to something that is no ExchangeIo: the null check after beginExchange
    // then proves that the failed call cleared it. It must not be dereferenced.
    port::ExchangeIo* io = reinterpret_cast<port::ExchangeIo*>(&vendor);
    port::ReportLengths lengths;
    EXPECT_EQ(port::beginExchange(1, nullptr, io, lengths), port::BeginStatus::PreparsedFailed);
    EXPECT_EQ(io, nullptr);
    std::uint8_t report[9] = {};
    std::size_t transferred = 0;
    EXPECT_FALSE(port::prepareOutputReport(nullptr, report, sizeof report));
    // Without an exchange, both the write and the read answer TimedOut, the result a caller also
    // has to handle for a silent device.
    EXPECT_EQ(port::writeReport(nullptr, report, sizeof report, 3000), port::WaitStatus::TimedOut);
    EXPECT_EQ(port::readReport(nullptr, report, sizeof report, 3000, transferred), port::WaitStatus::TimedOut);
    // Handle 1 was never opened; the call only has to return.
    port::closeDevice(1);

    // The wipe is a real one; no excluded pages, so no blocks.
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    port::secureWipe(bytes, sizeof bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(port::allocateExcluded(64), nullptr);
}

// The thread primitives work, as the reader loop and the close need them.
TEST(NullPort, AStopSignalEndsAPauseOnAnotherThreadAtOnce) {
    using Clock = std::chrono::steady_clock;
    port::StopSignal* stop = port::createStopSignal();
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(port::stopRaised(stop));
    EXPECT_FALSE(port::stopRaised(nullptr));

    const Clock::time_point start = Clock::now();
    // The pause asks for 60 s and the limit below is 10 s, so a signal that is ignored fails
    // clearly while a slow machine still passes.
    std::thread pauser([stop] { port::pause(60000, stop); });
    // Gives the other thread time to enter its pause. If it starts later still, it finds the
    // signal raised and returns at once, so the result doesn't depend on this delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port::raiseStopSignal(stop);
    pauser.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the pause ran on past the stop signal";
    // Ending a pause doesn't reset the signal; the second pause below relies on that.
    EXPECT_TRUE(port::stopRaised(stop));

    const Clock::time_point again = Clock::now();
    port::pause(60000, stop);  // already raised: returns at once
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(10));
    // Safe to destroy only now: the pausing thread has been joined and the last pause on this
    // signal has returned.
    port::destroyStopSignal(stop);

    const Clock::time_point whole = Clock::now();
    port::pause(20, nullptr);
    EXPECT_GE(Clock::now() - whole, std::chrono::milliseconds(20)) << "a pause without a signal runs its length";

    port::Notice* notice = port::createNotice();
    ASSERT_NE(notice, nullptr);
    // The notice may be given before or after the wait begins, so one given early has to be kept
    // for the waiter.
    std::thread giver([notice] { port::giveNotice(notice); });
    EXPECT_TRUE(port::waitForNotice(notice, 30000));
    // The wait can return while giveNotice is still running on the other thread, so the join must
    // come before the notice is destroyed.
    giver.join();
    port::destroyNotice(notice);
    EXPECT_FALSE(port::waitForNotice(nullptr, 30000));
}

}  // namespace
