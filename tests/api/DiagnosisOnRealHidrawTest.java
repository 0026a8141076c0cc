import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Paths;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/**
 * The diagnosis of "not found" on a real kernel: the uhid reader's node
 * in sysfs and /dev (root's, mode 0600, as devtmpfs makes it without
 * udev). Run in the QEMU guest under run-with-reader --transport uhid, each
 * test selected on its own: one as root, one as an unprivileged user.
 */
class DiagnosisOnRealHidrawTest {
    static final int VENDOR = 0x1209;
    static final int PRODUCT = 0x0001;
    static String node;

    @BeforeAll
    static void theKernelsNode() {
        node = System.getenv("QUENDRAX_EMULATOR_NODE");
        assertTrue(node != null && node.matches("/dev/hidraw[0-9]+"), "not a kernel node: " + node);
        assertTrue(Files.isDirectory(Paths.get("/sys/class/hidraw", node.substring(5))), node + " is not in sysfs");
    }

    @Test
    void asRootTheNodeIsFoundAndOpenable() {
        assertEquals("root", System.getProperty("user.name"));
        String d = CardReader.diagnose(PRODUCT, VENDOR);
        System.out.println(d);
        assertTrue(d.contains("\n- " + node + " ("), d);
        assertTrue(d.contains("; root may read and write it.\n- This user may open it."), d);

        String other = CardReader.diagnose(0x0002, VENDOR);
        assertTrue(other.contains("No hidraw node carries these IDs."), other);
        assertTrue(other.contains("\n    1209:0001  " + node.substring(5)), other);
        assertTrue(CardReader.diagnose(VENDOR, PRODUCT).contains("the IDs the other way round"));
    }

    @Test
    void asAnotherUserOpenSaysTheNodeIsThereButNotTheirs() {
        assertNotEquals("root", System.getProperty("user.name"));
        ReaderNotFoundException e = assertThrows(ReaderNotFoundException.class,
                () -> CardReader.open(PRODUCT, VENDOR, CardReader.Options.defaults(), card -> {}));
        String d = e.getMessage();
        System.out.println(d);
        assertTrue(d.contains("\n- " + node + " ("), d);
        assertTrue(d.contains(": owner root, group root, mode rw-------; " + System.getProperty("user.name")
                + " may NOT read and write it."), d);
        assertTrue(d.contains("It gives the node to group quendrax (mode 0660) and no one else"), d);
    }
}
