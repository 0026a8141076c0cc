package quendrax;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Linux diagnosis over a whole system stood up in a folder: sysfs, /dev, /etc, /proc. */
class LinuxDiagnosisTest {
    static final int PRODUCT = 0x0001;
    static final int VENDOR = 0x1209;

    @TempDir
    Path root;
    final Map<String, LinuxDiagnosis.Access> access = new HashMap<String, LinuxDiagnosis.Access>();

    @BeforeEach
    void aMachineWithAUserAndNoGroups() throws IOException {
        Files.createDirectories(root.resolve("sys/class/hidraw"));
        write("etc/group", "root:x:0:\nplugdev:x:46:\nalice:x:1000:\n");
        status("1000", "1000");
    }

    void write(String path, String text) throws IOException {
        Path file = root.resolve(path);
        Files.createDirectories(file.getParent());
        Files.write(file, text.getBytes(StandardCharsets.UTF_8));
    }

    void status(String gid, String groups) throws IOException {
        write("proc/self/status", "Name:\tjava\nUid:\t1000\t1000\t1000\t1000\nGid:\t" + gid + "\t" + gid + "\t" + gid
                + "\t" + gid + "\nGroups:\t" + groups + "\n");
    }

    /**
     * A hidraw node as the kernel shows it: /sys/class/hidraw/NAME/device
     * links to the HID device (under a USB interface, or uhid's), whose
     * uevent carries the IDs; /dev/NAME with the given access.
     */
    void node(String name, int vendor, int product, boolean uhid, LinuxDiagnosis.Access a) throws IOException {
        String hid = String.format("0003:%04X:%04X.%04X", vendor, product, Integer.parseInt(name.substring(6)) + 1);
        Path device = root.resolve(uhid ? "sys/devices/virtual/misc/uhid/" + hid
                : "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/" + hid);
        Files.createDirectories(device);
        Files.write(device.resolve("uevent"), String.format("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n"
                + "HID_NAME=Reader %s\nHID_PHYS=usb-0000:00:14.0-2/input0\nMODALIAS=hid:b0003g0001v%08Xp%08X\n",
                vendor, product, name, vendor, product).getBytes(StandardCharsets.UTF_8));
        Path entry = root.resolve("sys/class/hidraw/" + name);
        Files.createDirectories(entry);
        Files.createSymbolicLink(entry.resolve("device"), device);
        write("dev/" + name, "");
        access.put(name, a);
    }

    static LinuxDiagnosis.Access open() {
        return new LinuxDiagnosis.Access(true, "root", "plugdev", "rw-rw----");
    }

    static LinuxDiagnosis.Access closed(String group, String mode) {
        return new LinuxDiagnosis.Access(false, "root", group, mode);
    }

    String diagnose(int productId, int vendorId) {
        return new LinuxDiagnosis(root, "alice", p -> access.get(p.getFileName().toString())).diagnose(productId, vendorId);
    }

    @Test
    void withoutTheHidrawClassThereIsNoDriver() throws IOException {
        Files.delete(root.resolve("sys/class/hidraw"));
        assertTrue(diagnose(PRODUCT, VENDOR).contains("There is no /sys/class/hidraw"));
    }

    @Test
    void noNodeWithTheIdsListsThoseThereAreInTheLibrarysOrderAndSpotsSwappedIds() throws IOException {
        assertTrue(diagnose(PRODUCT, VENDOR).contains("There is no hidraw node at all"));
        node("hidraw10", 0x046d, 0xc52b, false, open());
        node("hidraw2", 0x0001, 0x1209, false, open());  // vendor and product the other way round
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("No hidraw node carries these IDs."), d);
        assertTrue(d.contains("- hidraw2 is 0001:1209: the IDs the other way round. The product ID comes first:"
                + " open(0x1209, 0x0001, ...)."), d);
        assertTrue(d.contains("\n    0001:1209  hidraw2  Reader hidraw2\n    046d:c52b  hidraw10  Reader hidraw10"), d);
        assertFalse(diagnose(0x0002, VENDOR).contains("other way round"));
    }

    @Test
    void aNodeThisUserMayOpenPointsAtTheLibraryRefusingIt() throws IOException {
        node("hidraw0", VENDOR, PRODUCT, false, open());
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.startsWith("Card reader with vendor ID 0x1209 and product ID 0x0001 (USB 1209:0001):\n"
                + "- /dev/hidraw0 (Reader hidraw0): owner root, group plugdev, mode rw-rw----; alice may read and write it.\n"
                + "- This user may open it."), d);
        assertFalse(d.contains("udev"), d);
    }

    @Test
    void aNodeThisUserMayNotOpenGetsTheProjectsRuleAndTheGroup() throws IOException {
        node("hidraw0", VENDOR, 0x0042, false, closed("plugdev", "rw-rw----"));
        String d = diagnose(0x0042, VENDOR);
        assertTrue(d.contains("alice may NOT read and write it."), d);
        assertTrue(d.contains("alice is not in group plugdev: `sudo usermod -aG plugdev alice`, then log out and in"), d);
        // The rule is the packaging's own file, for these IDs.
        List<String> rule = LinuxDiagnosis.ruleLines("1209", "0042");
        assertEquals(1, rule.size());
        String line = new String(Files.readAllBytes(Paths.get(System.getProperty("quendrax.test.rules"))), StandardCharsets.UTF_8)
                .replaceAll("(?m)^#.*\n", "").trim()
                .replace("@QUENDRAX_UDEV_VENDOR@", "1209").replace("@QUENDRAX_UDEV_PRODUCT@", "0042")
                .replace("@QUENDRAX_UDEV_HID_VENDOR@", "1209").replace("@QUENDRAX_UDEV_HID_PRODUCT@", "0042");
        assertTrue(line.contains("KERNELS==\"0003:1209:0042.*\", GROUP=\"quendrax\", MODE=\"0660\""), line);
        assertEquals(line, rule.get(0));
        assertTrue(d.contains("Install this udev rule as /etc/udev/rules.d/70-quendrax.rules (the Debian package installs it"
                + " for 1209:0001):\n    " + line + "\n  then `sudo udevadm control --reload && sudo udevadm trigger`."
                + " It gives the node to group quendrax (mode 0660) and no one else"), d);
        assertFalse(d.contains("uhid"), d);
    }

    @Test
    void aGroupJoinedSinceLoginNeedsANewLogin() throws IOException {
        node("hidraw0", VENDOR, PRODUCT, false, closed("plugdev", "rw-rw----"));
        write("etc/group", "root:x:0:\nplugdev:x:46:bob,alice\nalice:x:1000:\n");
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("alice is in group plugdev (/etc/group), but this process is not: group membership counts"
                + " from the next login. Log out and in again"), d);
        // With the group in this process the node's mode is what is wrong:
        // no word about groups, the rule still.
        status("1000", "1000 46");
        d = diagnose(PRODUCT, VENDOR);
        assertFalse(d.contains("in group plugdev"), d);
        assertTrue(d.contains("Install this udev rule"), d);
    }

    @Test
    void anInstalledRuleForTheseIdsAsksForATrigger() throws IOException {
        node("hidraw0", VENDOR, PRODUCT, false, closed("root", "rw-------"));
        write("usr/lib/udev/rules.d/70-quendrax.rules", LinuxDiagnosis.ruleLines("1209", "0002").get(0) + "\n");
        assertTrue(diagnose(PRODUCT, VENDOR).contains("Install this udev rule"));  // another reader's rule
        write("etc/udev/rules.d/70-quendrax.rules", LinuxDiagnosis.ruleLines("1209", "0001").get(0) + "\n");
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("The udev rule /etc/udev/rules.d/70-quendrax.rules names these IDs, yet the node did not get it:"
                + " `sudo udevadm control --reload && sudo udevadm trigger`"), d);
        assertFalse(d.contains("usermod"), d);  // a root-owned node: no group to join
    }

    @Test
    void aUhidNodeOnBusUsbIsOneTheRuleMatchesAsAUsbOne() throws IOException {
        // The rule matches the HID device's name, which uhid's carries as a USB reader's does.
        node("hidraw0", VENDOR, PRODUCT, true, closed("root", "rw-------"));
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("Install this udev rule"), d);
        assertFalse(d.contains("not USB"), d);
    }

    @Test
    void aNodeOnAnotherBusIsOneTheRuleCannotMatch() throws IOException {
        node("hidraw0", VENDOR, PRODUCT, true, closed("root", "rw-------"));
        Path uevent = root.resolve("sys/class/hidraw/hidraw0/device/uevent");
        Files.write(uevent, new String(Files.readAllBytes(uevent), StandardCharsets.UTF_8)
                .replace("HID_ID=0003:", "HID_ID=0005:").getBytes(StandardCharsets.UTF_8));  // Bluetooth
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("- A device on HID bus 0x0005, not USB (0x0003): the project's udev rule matches readers"
                + " on bus USB only"), d);
        assertFalse(d.contains("Install this udev rule"), d);
    }

    @Test
    void aNodeSysfsListsButDevLacks() throws IOException {
        node("hidraw3", VENDOR, PRODUCT, false, open());
        Files.delete(root.resolve("dev/hidraw3"));
        String d = diagnose(PRODUCT, VENDOR);
        assertTrue(d.contains("- /dev/hidraw3 (Reader hidraw3): no such file, though sysfs lists it"), d);
        assertFalse(d.contains("may open it"), d);
    }

    LinuxDiagnosis linux() {
        return new LinuxDiagnosis(root, "alice", p -> access.get(p.getFileName().toString()));
    }

    /** A /dev node that sysfs does not describe, as the emulated reader's FUSE file in its sandbox. */
    void undescribedNode(String name, LinuxDiagnosis.Access a) throws IOException {
        write("dev/" + name, "");
        access.put(name, a);
    }

    // devices and diagnose see the same nodes: one that sysfs does not
    // describe may be the reader (the library asks it for its IDs), with or
    // without the hidraw class; only one this user may open can be.
    @Test
    void aNodeSysfsDoesNotDescribeMayBeTheReaderInBothListings() throws IOException {
        for (boolean withClass : new boolean[] {true, false}) {
            if (!withClass) Files.delete(root.resolve("sys/class/hidraw"));
            undescribedNode("hidraw0", new LinuxDiagnosis.Access(true, "root", "root", "rw-rw-rw-"));
            Diagnosis.Report r = linux().report(PRODUCT, VENDOR);
            assertTrue(r.openable, r.text);
            assertTrue(r.text.contains("\n- /dev/hidraw0: owner root, group root, mode rw-rw-rw-; alice may read and"
                    + " write it.\n- This node is " + (withClass ? "not in /sys/class/hidraw" : "there, but there is no"
                    + " /sys/class/hidraw") + " (an emulated reader's node"), r.text);
            assertTrue(r.text.endsWith("one this user may open may be the reader: `read` tells."), r.text);
            assertFalse(r.text.contains("no hidraw node at all") || r.text.contains("no hidraw driver"), r.text);
            assertEquals("/dev/hidraw0  IDs unknown: not in /sys/class/hidraw (an emulated reader's node?)\n"
                    + "    owner root, group root, mode rw-rw-rw-: alice may open it\n", linux().devices());
            assertEquals("", linux().devicesAdvice());
        }
        undescribedNode("hidraw0", closed("root", "rw-------"));
        Diagnosis.Report r = linux().report(PRODUCT, VENDOR);
        assertFalse(r.openable, r.text);
        assertTrue(r.text.contains("none can be the reader until this user may open it."), r.text);
        assertTrue(r.text.contains("Install this udev rule"), r.text);
    }

    // A node this user may not even stat (a FUSE node of another user's):
    // the group the project's rule gives and the rule, never "owner ?".
    @Test
    void aNodeWhoseModeCannotBeReadGetsTheGroupAndTheRule() throws IOException {
        node("hidraw0", VENDOR, PRODUCT, false, new LinuxDiagnosis.Access(false, "permission denied"));
        Diagnosis.Report r = linux().report(PRODUCT, VENDOR);
        assertFalse(r.openable);
        assertTrue(r.text.contains("- /dev/hidraw0 (Reader hidraw0): owner, group and mode cannot be read (permission"
                + " denied); alice may NOT read and write it."), r.text);
        assertTrue(r.text.contains("alice is not in group quendrax: `sudo usermod -aG quendrax alice`"), r.text);
        assertTrue(r.text.contains("Install this udev rule"), r.text);
        assertFalse(r.text.contains("?"), r.text);
        String devices = linux().devices();
        assertTrue(devices.startsWith("/dev/hidraw0  vendor 0x1209 product 0x0001 (USB 1209:0001)  Reader hidraw0\n"
                + "    owner, group and mode cannot be read (permission denied): alice may NOT open it\n"), devices);
        String advice = linux().devicesAdvice();
        assertTrue(advice.contains("alice is not in group quendrax: `sudo usermod -aG quendrax alice`"), advice);
        assertTrue(advice.contains("The project's udev rule gives a reader's node to group quendrax"), advice);
    }

    // What the exit status of diagnose rests on: a node of these IDs that
    // this user may open, and nothing else.
    @Test
    void onlyAnOpenableNodeWithTheIdsIsReportedOpenable() throws IOException {
        assertFalse(linux().report(PRODUCT, VENDOR).openable);
        node("hidraw0", VENDOR, PRODUCT, false, closed("plugdev", "rw-rw----"));
        assertFalse(linux().report(PRODUCT, VENDOR).openable);
        node("hidraw1", VENDOR, PRODUCT, false, open());
        assertTrue(linux().report(PRODUCT, VENDOR).openable);
        assertFalse(linux().report(0x0002, VENDOR).openable);
        assertEquals(2, linux().devices().split("\n").length / 2);
    }

    @Test
    void idsBeyondSixteenBitsAreNamed() {
        assertTrue(diagnose(0x10001, VENDOR).contains("- product ID 65537 is not a 16-bit USB ID"));
    }
}
