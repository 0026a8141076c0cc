package standin;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import quendrax.CardReader;

/**
 * A test of CardReader over the stand-in library: the library fresh for
 * each test, the reader it opened ({@link #open}) closed after it, and
 * what the card thread let escape collected in {@link #reported}.
 */
abstract class StandinReaderTest {
    CardReader open;
    final List<Throwable> reported = Collections.synchronizedList(new ArrayList<Throwable>());
    private Thread.UncaughtExceptionHandler handlerBefore;

    @BeforeEach
    void freshLibrary() {
        Library.reset();
        handlerBefore = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> reported.add(e));
    }

    @AfterEach
    void closeReader() {
        if (open != null) open.close();
        Thread.setDefaultUncaughtExceptionHandler(handlerBefore);
    }
}
