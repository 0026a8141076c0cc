package capture;

import java.text.MessageFormat;
import java.util.ArrayList;
import java.util.List;
import java.util.ResourceBundle;
import java.util.function.Supplier;

/**
 * A System.LoggerFinder that keeps every record at every level, as
 * "LEVEL logger: message" (the throwable's class after " | " when one is
 * given), for the tests to read: the way an application routes System.Logger.
 */
public final class CapturingLoggerFinder extends System.LoggerFinder {
    private static final List<String> RECORDS = new ArrayList<String>();

    public static List<String> records(String logger) {
        List<String> of = new ArrayList<String>();
        synchronized (RECORDS) {
            for (String r : RECORDS) {
                if (r.substring(r.indexOf(' ') + 1).startsWith(logger + ": ")) of.add(r);
            }
        }
        return of;
    }

    public static void clear() {
        synchronized (RECORDS) {
            RECORDS.clear();
        }
    }

    @Override
    public System.Logger getLogger(String name, Module module) {
        return new System.Logger() {
            @Override
            public String getName() {
                return name;
            }

            @Override
            public boolean isLoggable(Level level) {
                return true;
            }

            @Override
            public void log(Level level, ResourceBundle bundle, String message, Throwable thrown) {
                add(level + " " + name + ": " + message + (thrown == null ? "" : " | " + thrown.getClass().getName()));
            }

            @Override
            public void log(Level level, ResourceBundle bundle, String format, Object... params) {
                add(level + " " + name + ": " + (params == null ? format : MessageFormat.format(format, params)));
            }

            @Override
            public void log(Level level, Supplier<String> supplier) {
                add(level + " " + name + ": " + supplier.get());
            }
        };
    }

    private static void add(String record) {
        synchronized (RECORDS) {
            RECORDS.add(record);
        }
    }
}
