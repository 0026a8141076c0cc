// A JNI environment of the tests' own, for calling Quendrax.dll's natives
// the way a JVM calls them: NewByteArray and SetByteArrayRegion record what
// the library asks for; every other entry of the function table is null,
// so a library that called one would crash the test, which is the point.
// One stand-in JVM at a time (`standInJvm`), as the library's getters run
// on the caller's thread.
#pragma once

#include <jni.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace quendrax::testing {

// Quendrax.dll beside the running test program.
inline std::wstring dllBesideThisProgram() {
    wchar_t own[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"Quendrax.dll";
}

// Byte arrays the stand-in environment created; a jbyteArray is a pointer
// to one of these.
struct FakeArray {
    std::vector<jbyte> bytes;
};

struct FakeJvm {
    std::vector<FakeArray*> arrays;
    int newByteArrayCalls = 0;
    int setRegionCalls = 0;
    bool failNewByteArray = false;
    bool badRegion = false;  // a region outside its array was asked for
    ~FakeJvm() {
        for (FakeArray* a : arrays) delete a;
    }
};

inline FakeJvm* standInJvm = nullptr;

inline jbyteArray JNICALL fakeNewByteArray(JNIEnv*, jsize length) {
    ++standInJvm->newByteArrayCalls;
    if (standInJvm->failNewByteArray || length < 0) return nullptr;
    auto* array = new FakeArray;
    array->bytes.assign(static_cast<std::size_t>(length), 0);
    standInJvm->arrays.push_back(array);
    return reinterpret_cast<jbyteArray>(array);
}

inline void JNICALL fakeSetByteArrayRegion(JNIEnv*, jbyteArray target, jsize start, jsize length, const jbyte* bytes) {
    ++standInJvm->setRegionCalls;
    auto* array = reinterpret_cast<FakeArray*>(target);
    if (start < 0 || length < 0 || static_cast<std::size_t>(start) + length > array->bytes.size()) {
        standInJvm->badRegion = true;
        return;
    }
    std::memcpy(array->bytes.data() + start, bytes, static_cast<std::size_t>(length));
}

struct FakeEnv {
    JNINativeInterface_ table{};
    JNIEnv env{};
    FakeEnv() {
        table.NewByteArray = fakeNewByteArray;
        table.SetByteArrayRegion = fakeSetByteArrayRegion;
        env.functions = &table;
    }
};

// The bytes of an array the stand-in made, as text ("" for null).
inline std::string arrayText(jbyteArray array) {
    if (array == nullptr) return "";
    const auto& bytes = reinterpret_cast<FakeArray*>(array)->bytes;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace quendrax::testing
