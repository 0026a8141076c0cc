// The natives of the event-style API (the Java class quendrax.ApiNatives),
// beside the 33 of Quendrax: the wait for the reader's events, the
// reader's connection, the current card's parse result and the library's
// version. Each is a thin call into the logic; nothing here may throw.
#include <jni.h>

#include <cstdint>

#include "common/reader_events.h"
#include "delivery/current_card.h"
#include "native/library_version.h"

using namespace quendrax;

#if defined(_WIN32)
#define QUENDRAX_EXPORT extern "C" __declspec(dllexport)
#else
#define QUENDRAX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

jlong asJlong(std::uint64_t v) { return static_cast<jlong>(v); }

}  // namespace

QUENDRAX_EXPORT jlong JNICALL Java_quendrax_ApiNatives_eventCount(JNIEnv*, jclass) {
    return asJlong(readerEventCount());
}

// A negative time-out waits not at all.
QUENDRAX_EXPORT jlong JNICALL Java_quendrax_ApiNatives_awaitEvent(JNIEnv*, jclass, jlong seen, jint timeoutMs) {
    const std::uint32_t ms = timeoutMs > 0 ? static_cast<std::uint32_t>(timeoutMs) : 0;
    return asJlong(awaitReaderEvent(static_cast<std::uint64_t>(seen), ms));
}

// Fills out[0..3] with the state (0 closed, 1 connected, 2 searching), the
// reconnects, the cards appended before the last change and that change's
// serial number, taken at once. An array shorter than 4 is left alone.
QUENDRAX_EXPORT void JNICALL Java_quendrax_ApiNatives_connection(JNIEnv* env, jclass, jlongArray out) {
    if (out == nullptr || env->GetArrayLength(out) < 4) return;
    const ConnectionSnapshot c = connectionSnapshot();
    const jlong values[4] = {static_cast<jlong>(c.state), asJlong(c.reconnects), asJlong(c.cardsBeforeChange),
                             asJlong(c.changes)};
    env->SetLongArrayRegion(out, 0, 4, values);
}

// The change with this serial number: out[0] the state it led to, out[1]
// the cards appended before it. false (out left alone) when it has not
// happened or is no longer kept, or the array is shorter than 2.
QUENDRAX_EXPORT jboolean JNICALL Java_quendrax_ApiNatives_change(JNIEnv* env, jclass, jlong serial, jlongArray out) {
    ConnectionChange c;
    if (out == nullptr || env->GetArrayLength(out) < 2 || !connectionChange(static_cast<std::uint64_t>(serial), c)) {
        return JNI_FALSE;
    }
    const jlong values[2] = {static_cast<jlong>(c.state), asJlong(c.cardsBefore)};
    env->SetLongArrayRegion(out, 0, 2, values);
    return JNI_TRUE;
}

QUENDRAX_EXPORT jlong JNICALL Java_quendrax_ApiNatives_cardsAppended(JNIEnv*, jclass) {
    return asJlong(cardsAppended());
}

QUENDRAX_EXPORT jint JNICALL Java_quendrax_ApiNatives_parseResult(JNIEnv*, jclass) { return lastParseResult(); }

// Null, with the JVM's OutOfMemoryError pending, when the string cannot be made.
QUENDRAX_EXPORT jstring JNICALL Java_quendrax_ApiNatives_libraryVersion(JNIEnv* env, jclass) {
    return env->NewStringUTF(libraryVersion());
}
