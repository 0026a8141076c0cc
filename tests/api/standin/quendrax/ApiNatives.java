package quendrax;

import standin.Library;

/** The stand-in of the API's natives, ahead of the real class on the class path: answered by standin.Library. */
final class ApiNatives {
    static final int CLOSED = 0;
    static final int CONNECTED = 1;
    static final int SEARCHING = 2;

    private ApiNatives() {}

    static void check() {}

    static long eventCount() {
        return Library.eventCount();
    }

    static long awaitEvent(long seen, int timeoutMillis) {
        return Library.awaitEvent(seen, timeoutMillis);
    }

    static void connection(long[] out) {
        Library.connection(out);
    }

    static boolean change(long serial, long[] out) {
        return Library.change(serial, out);
    }

    static long cardsAppended() {
        return Library.cardsAppended();
    }

    static int parseResult() {
        return Library.parseResult();
    }

    static String libraryVersion() {
        return "stand-in";
    }
}
