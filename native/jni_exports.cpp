// The 33 natives of the Java class Quendrax (unnamed package). Each is a
// thin call into the logic; the receiver is never used and the JNI
// environment only by the byte-array getters. Nothing here may throw.
#include <jni.h>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "delivery/current_card.h"
#include "native/reader_control.h"

using namespace quendrax;

namespace {

// Goes through 32 unsigned bits first, so the low 32 bits of the size are kept whatever the width
// of size_t. A count up to 2147483647 arrives unchanged; 2147483648 would reach Java as
// -2147483648.
jint queueCount(std::size_t n) { return static_cast<jint>(static_cast<std::uint32_t>(n)); }

// A new byte array holding the field's bytes, or null (with the JVM's
// exception pending) when the array cannot be created.
jbyteArray fieldArray(JNIEnv* env, CardField field) {
    // These fields are answered without looking at the current card, with a zero-length array
    // rather than null, so Java can read its length.
    if (alwaysEmpty(field)) return env->NewByteArray(0);
    // The bytes are copied into the Java array inside the callback, so the pointer it is given is
    // not used after the callback returns.
    return withCurrentField(field, [env](FieldBytes bytes) -> jbyteArray {
        const jsize n = static_cast<jsize>(bytes.length);
        jbyteArray array = env->NewByteArray(n);
        // An exception is pending here, and SetByteArrayRegion must not be called in that state.
        if (array == nullptr) return nullptr;
        if (n > 0) env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte*>(bytes.data));
        return array;
    });
}

}  // namespace

#if defined(_WIN32)
// C linkage keeps the name unmangled, as the JVM looks a native up by its Java_Quendrax_ name.
#define QUENDRAX_EXPORT extern "C" __declspec(dllexport)
#else
#define QUENDRAX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Both IDs are jint, so swapping them would still compile; the product ID comes first here and in
// openMSRUsb.
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_OpenMSRUsb(JNIEnv*, jclass, jint productId, jint vendorId) {
    return openMSRUsb(productId, vendorId);
}
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_CloseMSRUsb(JNIEnv*, jclass) { return closeMSRUsb(); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_SetDecodeMode(JNIEnv*, jclass) { return 0; }
// A snapshot: the reader thread may queue another card before the caller acts on the number.
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_getDataCount(JNIEnv*, jclass) { return queueCount(cardQueueSize()); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_getT4DataCount(JNIEnv*, jclass) { return queueCount(track4QueueSize()); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_ClearInput(JNIEnv*, jclass) { return clearInput(); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_getNewCard(JNIEnv*, jclass) { return getNewCard(); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_getT4NewCard(JNIEnv*, jclass) { return getT4NewCard(); }

QUENDRAX_EXPORT void JNICALL Java_Quendrax_setTransmitSentinels(JNIEnv*, jclass, jboolean v) {
    setTransmitSentinels(v);
}
QUENDRAX_EXPORT jboolean JNICALL Java_Quendrax_getTransmitSentinels(JNIEnv*, jclass) { return transmitSentinels(); }
QUENDRAX_EXPORT void JNICALL Java_Quendrax_setDecodeData(JNIEnv*, jclass, jboolean v) { setDecodeData(v); }
QUENDRAX_EXPORT jboolean JNICALL Java_Quendrax_getDecodeData(JNIEnv*, jclass) { return decodeData(); }
QUENDRAX_EXPORT void JNICALL Java_Quendrax_setParseDecodeData(JNIEnv*, jclass, jboolean v) { setParseDecodeData(v); }
QUENDRAX_EXPORT jboolean JNICALL Java_Quendrax_getParseDecodeData(JNIEnv*, jclass) { return parseDecodeData(); }
QUENDRAX_EXPORT void JNICALL Java_Quendrax_setDeviceEnable(JNIEnv*, jclass, jboolean v) { setDeviceEnable(v); }
QUENDRAX_EXPORT jboolean JNICALL Java_Quendrax_getDeviceEnable(JNIEnv*, jclass) { return deviceEnable(); }
QUENDRAX_EXPORT void JNICALL Java_Quendrax_setAutoDisable(JNIEnv*, jclass, jboolean v) { setAutoDisable(v); }
// Bit 0 stands for track 1, bit 1 for track 2 and bit 2 for track 3: 5 keeps tracks 1 and 3. With
// 0 a card is still queued, with its three tracks empty. Track 4 does not depend on the mask.
QUENDRAX_EXPORT void JNICALL Java_Quendrax_setTracksToRead(JNIEnv*, jclass, jint mask) { setTracksToRead(mask); }
QUENDRAX_EXPORT jint JNICALL Java_Quendrax_getTracksToRead(JNIEnv*, jclass) { return tracksToRead(); }

// The name is pasted onto the Java_Quendrax_ prefix and must match the Java method exactly: a
// misspelt one builds and fails with UnsatisfiedLinkError when Java calls it, while a misspelt
// field fails to compile.
#define QUENDRAX_GETTER(name, field)                                               \
    QUENDRAX_EXPORT jbyteArray JNICALL Java_Quendrax_##name(JNIEnv* env, jclass) { \
        return fieldArray(env, CardField::field);                                  \
    }
QUENDRAX_GETTER(getTrack1Data, Track1Data)
QUENDRAX_GETTER(getTrack2Data, Track2Data)
QUENDRAX_GETTER(getTrack3Data, Track3Data)
QUENDRAX_GETTER(getTrack4Data, Track4Data)
QUENDRAX_GETTER(getTrack1DiscretionaryData, Track1DiscretionaryData)
QUENDRAX_GETTER(getTrack2DiscretionaryData, Track2DiscretionaryData)
QUENDRAX_GETTER(getAccountNumber, AccountNumber)
QUENDRAX_GETTER(getExpirationDate, ExpirationDate)
QUENDRAX_GETTER(getTitle, Title)
QUENDRAX_GETTER(getFirstName, FirstName)
QUENDRAX_GETTER(getMiddleInitial, MiddleInitial)
QUENDRAX_GETTER(getSurname, Surname)
QUENDRAX_GETTER(getSuffix, Suffix)
QUENDRAX_GETTER(getServiceCode, ServiceCode)
