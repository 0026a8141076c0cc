// Quendrax.dll loaded with LoadLibraryW, its natives found with
// GetProcAddress and called the way a JVM calls them, with a JNI
// environment of the test's own (jni_stand_in.h) whose NewByteArray and
// SetByteArrayRegion record what the library asks for.
//
// What this shows: the DLL loads with nothing but Windows' own DLLs
// (under Wine), its load-time state is initialised, the natives take and
// return jint and jboolean values and a JNIEnv* under the Win64 calling
// convention as declared by jni.h, a byte-array getter builds its result
// through the environment, and opening and closing runs the reader thread
// in the DLL (on one of Wine's virtual HID devices, which Windows would not
// let it open). What it does not show: no Windows JVM exists here, so
// System.loadLibrary, the real JNIEnv and a JVM's threads are untested;
// the Java side of these natives is tested on Linux with a real JVM.
#include <gtest/gtest.h>

#include <jni.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/hid_listing.h"
#include "tests/windows/jni_stand_in.h"

namespace {

const char* const kExportedNames[] = {
#include "exported_names.inc"
};

using quendrax::testing::FakeArray;
using quendrax::testing::FakeEnv;
using quendrax::testing::FakeJvm;

// ------------------------------------------------------------------ the DLL

std::wstring dllPath() { return quendrax::testing::dllBesideThisProgram(); }

using IntNative = jint(JNICALL*)(JNIEnv*, jclass);
using OpenNative = jint(JNICALL*)(JNIEnv*, jclass, jint, jint);
using SetIntNative = void(JNICALL*)(JNIEnv*, jclass, jint);
using SetBoolNative = void(JNICALL*)(JNIEnv*, jclass, jboolean);
using BoolNative = jboolean(JNICALL*)(JNIEnv*, jclass);
using ArrayNative = jbyteArray(JNICALL*)(JNIEnv*, jclass);

class QuendraxDll : public ::testing::Test {
protected:
    void SetUp() override {
        quendrax::testing::standInJvm = &fakeJvm_;
        module_ = LoadLibraryW(dllPath().c_str());
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed, error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
        quendrax::testing::standInJvm = nullptr;
    }

    template <typename F>
    F native(const char* method) {
        const std::string name = std::string("Java_Quendrax_") + method;
        FARPROC p = GetProcAddress(module_, name.c_str());
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(reinterpret_cast<void*>(p));
    }

    JNIEnv* env() { return &fakeEnv_.env; }
    // The receiver is never used: any value will do, null included.
    jclass cls() { return nullptr; }

    HMODULE module_ = nullptr;
    FakeJvm fakeJvm_;
    FakeEnv fakeEnv_;
};

TEST_F(QuendraxDll, EveryNativeIsFoundByItsJniName) {
    for (const char* name : kExportedNames) {
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    }
    std::size_t ofQuendrax = 0;
    for (const char* name : kExportedNames) ofQuendrax += std::strncmp(name, "Java_Quendrax_", 14) == 0;
    EXPECT_EQ(ofQuendrax, 33u);
    // Internal functions stay inside.
    EXPECT_EQ(GetProcAddress(module_, "findReader"), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "_ZN8quendrax10findReaderEii"), nullptr);
}

TEST_F(QuendraxDll, LoadTimeStateAndSettingsThroughTheAbi) {
    // Each test runs in a process of its own: this is the DLL as loaded.
    EXPECT_EQ(native<IntNative>("getTracksToRead")(env(), cls()), 7);
    EXPECT_EQ(native<BoolNative>("getDecodeData")(env(), cls()), JNI_TRUE);
    EXPECT_EQ(native<BoolNative>("getDeviceEnable")(env(), cls()), JNI_FALSE);
    EXPECT_EQ(native<IntNative>("getDataCount")(env(), cls()), 0);
    EXPECT_EQ(native<IntNative>("getT4DataCount")(env(), cls()), 0);
    EXPECT_EQ(native<IntNative>("SetDecodeMode")(env(), cls()), 0);
    EXPECT_EQ(native<IntNative>("ClearInput")(env(), cls()), 0);
    EXPECT_EQ(native<IntNative>("CloseMSRUsb")(env(), cls()), 0);

    // All 32 bits of a jint, and a jboolean stored as the byte passed.
    native<SetIntNative>("setTracksToRead")(env(), cls(), static_cast<jint>(0x80000005u));
    EXPECT_EQ(native<IntNative>("getTracksToRead")(env(), cls()), static_cast<jint>(0x80000005u));
    native<SetBoolNative>("setTransmitSentinels")(env(), cls(), 0xA7);
    EXPECT_EQ(native<BoolNative>("getTransmitSentinels")(env(), cls()), 0xA7);
    native<SetBoolNative>("setDecodeData")(env(), cls(), JNI_FALSE);
    EXPECT_EQ(native<BoolNative>("getDecodeData")(env(), cls()), JNI_FALSE);
    native<SetBoolNative>("setParseDecodeData")(env(), cls(), JNI_TRUE);
    EXPECT_EQ(native<BoolNative>("getParseDecodeData")(env(), cls()), JNI_TRUE);
    native<SetBoolNative>("setDeviceEnable")(env(), cls(), JNI_TRUE);
    EXPECT_EQ(native<BoolNative>("getDeviceEnable")(env(), cls()), JNI_TRUE);
    // Nothing asked the environment for anything.
    EXPECT_EQ(fakeJvm_.newByteArrayCalls, 0);
}

TEST_F(QuendraxDll, ByteArrayGettersBuildTheirResultThroughTheEnvironment) {
    // No card was taken: every field is empty.
    const char* const getters[] = {"getTrack1Data",    "getTrack2Data", "getTrack3Data", "getTrack4Data",
                                   "getAccountNumber", "getSurname",    "getServiceCode"};
    for (const char* getter : getters) {
        SCOPED_TRACE(getter);
        const int before = fakeJvm_.newByteArrayCalls;
        jbyteArray result = native<ArrayNative>(getter)(env(), cls());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(fakeJvm_.newByteArrayCalls, before + 1);
        EXPECT_EQ(reinterpret_cast<FakeArray*>(result), fakeJvm_.arrays.back());
        EXPECT_TRUE(fakeJvm_.arrays.back()->bytes.empty());
    }
    EXPECT_FALSE(fakeJvm_.badRegion);

    // An array the JVM cannot create comes back as null.
    fakeJvm_.failNewByteArray = true;
    EXPECT_EQ(native<ArrayNative>("getTrack1Data")(env(), cls()), nullptr);
    EXPECT_EQ(fakeJvm_.setRegionCalls, 0);
}

TEST_F(QuendraxDll, OpenAndCloseRunTheReaderThreadInTheDll) {
    auto open = native<OpenNative>("OpenMSRUsb");
    auto close = native<IntNative>("CloseMSRUsb");
    EXPECT_EQ(open(env(), cls(), 0, 0x0801), 1);
    EXPECT_EQ(open(env(), cls(), 0x0001, -1), 1);
    EXPECT_EQ(close(env(), cls()), 0);

    // One of Wine's virtual HID devices, product ID first: it opens (Windows
    // would refuse it), refuses the init command, and the reader loop runs
    // on it until closed.
    const auto devices = quendrax::testing::openableHidInterfaces();
    ASSERT_FALSE(devices.empty()) << quendrax::testing::kNoDevicesHint;
    const auto& device = devices.front();
    if (device.productId != device.vendorId) {
        EXPECT_EQ(open(env(), cls(), device.vendorId, device.productId), 1);  // swapped: no match
    }
    ASSERT_EQ(open(env(), cls(), device.productId, device.vendorId), 0);
    Sleep(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close(env(), cls()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(close(env(), cls()), 0);
    // Nothing was read from the device that is no reader.
    EXPECT_EQ(native<IntNative>("getDataCount")(env(), cls()), 0);
}

}  // namespace
