/**
 * The time a first use of Quendrax takes in a fresh JVM: loading the class,
 * finding and loading its library (extracting it from the jar when the
 * temporary folder has no copy yet) and one native call. One figure per
 * run: run-benchmarks starts a JVM per sample.
 *
 *   java -Djava.io.tmpdir=DIR -cp quendrax.jar:quendrax-bench.jar JarLoadBench
 */
public final class JarLoadBench {
    public static void main(String[] args) throws Exception {
        long start = System.nanoTime();
        Object tracks = Class.forName("Quendrax").getMethod("getTracksToRead").invoke(null);
        long micros = (System.nanoTime() - start) / 1000;
        if (!Integer.valueOf(7).equals(tracks)) throw new AssertionError("getTracksToRead gave " + tracks);
        System.out.println("load_us " + micros);
    }
}
