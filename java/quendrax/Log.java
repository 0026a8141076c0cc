package quendrax;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;

/**
 * The logger {@code quendrax}, as quendrax.jar's class {@code QuendraxLog}
 * writes to it (System.Logger, or java.util.logging on Java 8): that class
 * is in the unnamed package, which no class here can name, so it is found
 * once, as {@link Natives} finds {@code Quendrax}. Without it (an older
 * quendrax.jar) nothing is logged. No record holds card data.
 */
final class Log {
    private static final MethodHandle INFO = find("info");
    private static final MethodHandle WARNING = find("warning");

    private Log() {}

    private static MethodHandle find(String level) {
        try {
            Class<?> log = Class.forName("QuendraxLog", true, Log.class.getClassLoader());
            return MethodHandles.publicLookup().findStatic(log, level, MethodType.methodType(void.class, String.class));
        } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
            return null;
        }
    }

    static void info(String message) {
        write(INFO, message);
    }

    static void warning(String message) {
        write(WARNING, message);
    }

    private static void write(MethodHandle level, String message) {
        if (level == null) return;
        try {
            level.invokeExact(message);
        } catch (Throwable e) {
            // a logger that fails never stops the reader
        }
    }
}
