package quendrax;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;

/**
 * The natives of the class {@code Quendrax}, which lives in the unnamed
 * package and cannot be named from here: looked up once, when this class is
 * first used, and held in static finals, which the JIT treats as constants
 * (an {@code invokeExact} on one then costs about what the direct call does).
 * Loading {@code Quendrax} loads its native library.
 */
final class Natives {
    private static final Class<?> QUENDRAX = quendraxClass();
    private static final MethodHandle OPEN = find("OpenMSRUsb", int.class, int.class, int.class);
    private static final MethodHandle CLOSE = find("CloseMSRUsb", int.class);
    private static final MethodHandle DATA_COUNT = find("getDataCount", int.class);
    private static final MethodHandle T4_DATA_COUNT = find("getT4DataCount", int.class);
    private static final MethodHandle NEW_CARD = find("getNewCard", int.class);
    private static final MethodHandle T4_NEW_CARD = find("getT4NewCard", int.class);
    private static final MethodHandle TRACK1 = find("getTrack1Data", byte[].class);
    private static final MethodHandle TRACK2 = find("getTrack2Data", byte[].class);
    private static final MethodHandle TRACK3 = find("getTrack3Data", byte[].class);
    private static final MethodHandle TRACK4 = find("getTrack4Data", byte[].class);
    private static final MethodHandle ACCOUNT = find("getAccountNumber", byte[].class);
    private static final MethodHandle NAME = find("getFirstName", byte[].class);
    private static final MethodHandle EXPIRATION = find("getExpirationDate", byte[].class);
    private static final MethodHandle SERVICE_CODE = find("getServiceCode", byte[].class);
    private static final MethodHandle DISCRETIONARY = find("getTrack1DiscretionaryData", byte[].class);
    private static final MethodHandle SET_SENTINELS = find("setTransmitSentinels", void.class, boolean.class);
    private static final MethodHandle SET_PARSING = find("setParseDecodeData", void.class, boolean.class);
    private static final MethodHandle SET_DECODE = find("setDecodeData", void.class, boolean.class);
    private static final MethodHandle SET_TRACKS = find("setTracksToRead", void.class, int.class);
    private static final MethodHandle SET_AUTO_DISABLE = find("setAutoDisable", void.class, boolean.class);
    private static final MethodHandle SET_ENABLE = find("setDeviceEnable", void.class, boolean.class);
    private static final MethodHandle GET_ENABLE = find("getDeviceEnable", boolean.class);

    private Natives() {}

    /** Loads the library (with {@code Quendrax}), once; nothing more. */
    static void load() {}

    private static Class<?> quendraxClass() {
        try {
            return Class.forName("Quendrax", true, Natives.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            // An Error leaves the static initializer as it is, message and all.
            NoClassDefFoundError missing = new NoClassDefFoundError(
                    "Quendrax: put quendrax.jar on the class path beside quendrax-api.jar");
            missing.initCause(e);
            throw missing;
        }
    }

    private static MethodHandle find(String name, Class<?> result, Class<?>... parameters) {
        try {
            return MethodHandles.publicLookup().findStatic(QUENDRAX, name, MethodType.methodType(result, parameters));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            IncompatibleClassChangeError wrong = new IncompatibleClassChangeError("Quendrax." + name + " is missing: "
                    + "quendrax.jar and quendrax-api.jar are of different versions");
            wrong.initCause(e);
            throw wrong;
        }
    }

    // The natives throw nothing checked; whatever arrives is an Error or a
    // RuntimeException (or a JVM that cannot allocate) and goes on as it is.
    private static RuntimeException unchecked(Throwable t) {
        if (t instanceof RuntimeException) return (RuntimeException) t;
        if (t instanceof Error) throw (Error) t;
        return new IllegalStateException(t);
    }

    static int open(int productId, int vendorId) {
        try {
            return (int) OPEN.invokeExact(productId, vendorId);
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    static int close() {
        try {
            return (int) CLOSE.invokeExact();
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    static int dataCount() {
        return intResult(DATA_COUNT);
    }

    static int track4DataCount() {
        return intResult(T4_DATA_COUNT);
    }

    static int newCard() {
        return intResult(NEW_CARD);
    }

    static int newTrack4() {
        return intResult(T4_NEW_CARD);
    }

    static byte[] track1() {
        return bytes(TRACK1);
    }

    static byte[] track2() {
        return bytes(TRACK2);
    }

    static byte[] track3() {
        return bytes(TRACK3);
    }

    static byte[] track4() {
        return bytes(TRACK4);
    }

    static byte[] accountNumber() {
        return bytes(ACCOUNT);
    }

    static byte[] name() {
        return bytes(NAME);
    }

    static byte[] expirationDate() {
        return bytes(EXPIRATION);
    }

    static byte[] serviceCode() {
        return bytes(SERVICE_CODE);
    }

    static byte[] discretionaryData() {
        return bytes(DISCRETIONARY);
    }

    static void setTransmitSentinels(boolean value) {
        setFlag(SET_SENTINELS, value);
    }

    static void setParseDecodeData(boolean value) {
        setFlag(SET_PARSING, value);
    }

    static void setDecodeData(boolean value) {
        setFlag(SET_DECODE, value);
    }

    static void setAutoDisable(boolean value) {
        setFlag(SET_AUTO_DISABLE, value);
    }

    static void setDeviceEnable(boolean value) {
        setFlag(SET_ENABLE, value);
    }

    static void setTracksToRead(int mask) {
        try {
            SET_TRACKS.invokeExact(mask);
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    static boolean deviceEnable() {
        try {
            return (boolean) GET_ENABLE.invokeExact();
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    // Small enough to be inlined into each caller, where the handle is a
    // constant again.
    private static int intResult(MethodHandle handle) {
        try {
            return (int) handle.invokeExact();
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    private static byte[] bytes(MethodHandle handle) {
        try {
            return (byte[]) handle.invokeExact();
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }

    private static void setFlag(MethodHandle handle, boolean value) {
        try {
            handle.invokeExact(value);
        } catch (Throwable t) {
            throw unchecked(t);
        }
    }
}
