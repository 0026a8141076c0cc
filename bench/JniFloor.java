/**
 * The JNI floor of the byte-array getters (jni_floor.c): field0 to field13
 * return a new array holding the bytes given to hold(), with nothing but
 * NewByteArray and SetByteArrayRegion, as any getter must. Loaded from the
 * path in the system property quendrax.bench.floor.
 */
final class JniFloor {
    static {
        System.load(System.getProperty("quendrax.bench.floor"));
    }

    private JniFloor() {}

    static native void hold(int field, byte[] bytes);

    static native byte[] field0();
    static native byte[] field1();
    static native byte[] field2();
    static native byte[] field3();
    static native byte[] field4();
    static native byte[] field5();
    static native byte[] field6();
    static native byte[] field7();
    static native byte[] field8();
    static native byte[] field9();
    static native byte[] field10();
    static native byte[] field11();
    static native byte[] field12();
    static native byte[] field13();
}
