import java.lang.reflect.Method;

/**
 * The logger {@code quendrax}, which the native loader and the event-style
 * API of quendrax-api.jar (the reader opened, lost, back and closed, a
 * listener that threw) write to: {@code System.Logger} on Java 9 and later,
 * so that an application routes it as it routes its own (a
 * {@code System.LoggerFinder}, or java.util.logging, the JDK's default);
 * {@code java.util.logging} on Java 8. This jar is compiled for Java 8, so
 * {@code System.Logger} is reached by reflection. The records name paths,
 * USB IDs, counts and exception classes, never card data.
 *
 * <p>An application does not call this class; it configures the logger.
 */
public final class QuendraxLog {
    /** The logger's name. */
    public static final String NAME = "quendrax";

    private static volatile QuendraxLog instance;
    private final Object logger;
    private final Method isLoggable;
    private final Method log;
    private final Object debug;
    private final Object info;
    private final Object warning;
    /** Java 8's java.util.logging Logger, reached only through {@link Jul}. */
    private final Object fallback;

    private QuendraxLog(Object logger, Method isLoggable, Method log, Object debug, Object info, Object warning,
            Object fallback) {
        this.logger = logger;
        this.isLoggable = isLoggable;
        this.log = log;
        this.debug = debug;
        this.info = info;
        this.warning = warning;
        this.fallback = fallback;
    }

    private static QuendraxLog get() {
        QuendraxLog log = instance;
        if (log == null) {
            instance = log = make();
        }
        return log;
    }

    private static QuendraxLog make() {
        try {
            Class<?> level = Class.forName("java.lang.System$Logger$Level");
            Class<?> type = Class.forName("java.lang.System$Logger");
            Object logger = System.class.getMethod("getLogger", String.class).invoke(null, NAME);
            return new QuendraxLog(logger, type.getMethod("isLoggable", level),
                    type.getMethod("log", level, String.class), enumValue(level, "DEBUG"), enumValue(level, "INFO"),
                    enumValue(level, "WARNING"), null);
        } catch (ReflectiveOperationException | RuntimeException e) {
            try {
                return new QuendraxLog(null, null, null, null, null, null, Jul.logger());
            } catch (LinkageError | RuntimeException none) {
                return new QuendraxLog(null, null, null, null, null, null, null);  // no logging at all: silent
            }
        }
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    private static Object enumValue(Class<?> type, String name) {
        return Enum.valueOf((Class) type, name);
    }

    /**
     * A record at DEBUG ({@code FINE} on Java 8).
     *
     * @param message the record's text, which holds no card data
     */
    public static void debug(String message) {
        QuendraxLog log = get();
        log.write(log.debug, "FINE", message);
    }

    /**
     * A record at INFO.
     *
     * @param message the record's text, which holds no card data
     */
    public static void info(String message) {
        QuendraxLog log = get();
        log.write(log.info, "INFO", message);
    }

    /**
     * A record at WARNING.
     *
     * @param message the record's text, which holds no card data
     */
    public static void warning(String message) {
        QuendraxLog log = get();
        log.write(log.warning, "WARNING", message);
    }

    private void write(Object level, String fallbackLevel, String message) {
        try {
            if (fallback != null) {
                Jul.log(fallback, fallbackLevel, message);
            } else if (logger != null && (Boolean) isLoggable.invoke(logger, level)) {
                log.invoke(logger, level, message);
            }
        } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
            // a logger that fails never stops the library from loading, nor a reader from reading
        }
    }

    /**
     * java.util.logging, for Java 8: apart, so that a runtime without the
     * module java.logging (a jlink image) never links against it, since
     * System.Logger serves there.
     */
    private static final class Jul {
        static Object logger() {
            return java.util.logging.Logger.getLogger(NAME);
        }

        static void log(Object logger, String level, String message) {
            ((java.util.logging.Logger) logger).log(java.util.logging.Level.parse(level), message);
        }
    }
}
