/* The JNI floor of the byte-array getters: natives of the benchmark's own
 * class GetterBench that do only what any getter must, NewByteArray and
 * (for a non-empty field) SetByteArrayRegion of the same length, from
 * bytes held here. GetterBench measures each getter beside its floor. */
#include <jni.h>
#include <stdlib.h>
#include <string.h>

enum { kFields = 14 };

static jbyte* bytes[kFields];
static jsize lengths[kFields];

JNIEXPORT void JNICALL Java_GetterBench_holdFloor(JNIEnv* env, jclass cls, jint field, jbyteArray array) {
    (void)cls;
    if (field < 0 || field >= kFields) return;
    const jsize n = (*env)->GetArrayLength(env, array);
    jbyte* copy = malloc(n > 0 ? (size_t)n : 1);
    if (copy == NULL) return;
    (*env)->GetByteArrayRegion(env, array, 0, n, copy);
    free(bytes[field]);
    bytes[field] = copy;
    lengths[field] = n;
}

static jbyteArray field(JNIEnv* env, int i) {
    const jsize n = lengths[i];
    jbyteArray array = (*env)->NewByteArray(env, n);
    if (array == NULL) return NULL;
    if (n > 0) (*env)->SetByteArrayRegion(env, array, 0, n, bytes[i]);
    return array;
}

/* The fourteen natives, seven a line (unformatted to the end of the file). */
/* clang-format off */
#define FLOOR(i) \
    JNIEXPORT jbyteArray JNICALL Java_GetterBench_floor##i(JNIEnv* env, jclass cls) { (void)cls; return field(env, i); }
FLOOR(0) FLOOR(1) FLOOR(2) FLOOR(3) FLOOR(4) FLOOR(5) FLOOR(6)
FLOOR(7) FLOOR(8) FLOOR(9) FLOOR(10) FLOOR(11) FLOOR(12) FLOOR(13)
