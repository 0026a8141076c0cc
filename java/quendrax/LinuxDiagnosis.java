package quendrax;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.function.Function;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Linux: the hidraw nodes from {@code /sys/class/hidraw/*}{@code /device/uevent}
 * ({@code HID_ID=0003:0000VVVV:0000PPPP}), this user's access to each
 * {@code /dev/hidrawN}, the groups this process has against those
 * {@code /etc/group} gives the user, and the project's udev rule. Every path
 * is read under {@code root} and a node's access comes from {@code access},
 * so that tests can stand up a whole system in a folder.
 */
final class LinuxDiagnosis {
    static final String RULES_FILE = "70-quendrax.rules";
    static final String RULES_TEMPLATE = "/quendrax/70-quendrax.rules.in";
    /** The system group the project's rule gives the reader's node to. */
    static final String GROUP = "quendrax";
    private static final int BUS_USB = 0x0003;
    private static final Pattern HID_ID = Pattern.compile("^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)$",
            Pattern.MULTILINE);
    private static final Pattern HID_NAME = Pattern.compile("^HID_NAME=(.*)$", Pattern.MULTILINE);
    private static final Pattern HIDRAW = Pattern.compile("hidraw([0-9]+)");

    /** What this user may do with a node, and what the node says of itself. */
    static final class Access {
        final boolean readWrite;
        final String owner;
        final String group;
        final String mode;
        /** Why the owner, group and mode could not be read; null when they were. */
        final String unreadable;

        Access(boolean readWrite, String owner, String group, String mode) {
            this.readWrite = readWrite;
            this.owner = owner;
            this.group = group;
            this.mode = mode;
            this.unreadable = null;
        }

        /** A node whose owner, group and mode this user cannot read (a FUSE node of another user's, say). */
        Access(boolean readWrite, String unreadable) {
            this.readWrite = readWrite;
            this.owner = "?";
            this.group = "?";
            this.mode = "?";
            this.unreadable = unreadable;
        }

        /** "owner root, group quendrax, mode rw-rw----", or why they cannot be read. */
        String describe() {
            return unreadable != null ? "owner, group and mode cannot be read (" + unreadable + ")"
                    : "owner " + owner + ", group " + group + ", mode " + mode;
        }
    }

    private final Path root;
    private final String user;
    private final Function<Path, Access> access;

    LinuxDiagnosis(Path root, String user, Function<Path, Access> access) {
        this.root = root;
        this.user = user;
        this.access = access;
    }

    static LinuxDiagnosis forThisMachine() {
        return new LinuxDiagnosis(Paths.get("/"), System.getProperty("user.name", "?"), LinuxDiagnosis::accessOf);
    }

    /** access(2) through Files (it honours ACLs, such as the one uaccess gives), then the node's owner, group and mode. */
    static Access accessOf(Path node) {
        boolean readWrite = Files.isReadable(node) && Files.isWritable(node);
        try {
            PosixFileAttributes a = Files.readAttributes(node, PosixFileAttributes.class);
            return new Access(readWrite, a.owner().getName(), a.group().getName(),
                    PosixFilePermissions.toString(a.permissions()));
        } catch (java.nio.file.AccessDeniedException e) {
            return new Access(readWrite, "permission denied");
        } catch (IOException | UnsupportedOperationException e) {
            return new Access(readWrite, e.getMessage() == null ? e.getClass().getSimpleName() : e.getMessage());
        }
    }

    /** A hidraw node as sysfs describes it. */
    static final class Node {
        final Diagnosis.Device device;
        /** The HID bus (3 USB), which the project's rule matches with the IDs: a uhid reader may present any. */
        final int bus;

        Node(Diagnosis.Device device, int bus) {
            this.device = device;
            this.bus = bus;
        }
    }

    String diagnose(int productId, int vendorId) {
        return report(productId, vendorId).text;
    }

    Diagnosis.Report report(int productId, int vendorId) {
        StringBuilder s = new StringBuilder(Diagnosis.heading(productId, vendorId));
        s.append(Diagnosis.outOfRange(productId, vendorId));
        Path classDir = root.resolve("sys/class/hidraw");
        boolean hasClass = Files.isDirectory(classDir);
        List<Node> nodes = hasClass ? nodes(classDir) : Collections.<Node>emptyList();
        List<Path> undescribed = undescribed(nodes);
        List<Node> carrying = new ArrayList<Node>();
        for (Node n : nodes) {
            if (n.device.carries(productId, vendorId)) carrying.add(n);
        }
        if (carrying.isEmpty() && !undescribed.isEmpty()) return undescribedReport(s, undescribed, hasClass, productId, vendorId);
        if (!hasClass) {
            return new Diagnosis.Report(s.append("\n- There is no /sys/class/hidraw: this kernel has no hidraw driver"
                    + " (CONFIG_HIDRAW), or /sys is not mounted.").toString(), false);
        }
        if (carrying.isEmpty()) {
            List<Diagnosis.Device> present = new ArrayList<Diagnosis.Device>();
            for (Node n : nodes) present.add(n.device);
            return new Diagnosis.Report(s.append(Diagnosis.noneCarries(present, productId, vendorId, "hidraw node"))
                    .toString(), false);
        }

        List<Access> denied = new ArrayList<Access>();
        boolean deniedUsb = false;
        int deniedOtherBus = -1;
        boolean openable = false;
        for (Node n : carrying) {
            Path dev = root.resolve("dev").resolve(n.device.where);
            s.append("\n- /dev/").append(n.device.where);
            if (!n.device.name.isEmpty()) s.append(" (").append(n.device.name).append(')');
            if (!Files.exists(dev)) {
                s.append(": no such file, though sysfs lists it (no devtmpfs on /dev, or udev has not made it yet).");
                continue;
            }
            Access a = access.apply(dev);
            s.append(": ").append(a.describe());
            if (a.readWrite) {
                s.append("; ").append(user).append(" may read and write it.");
                openable = true;
            } else {
                s.append("; ").append(user).append(" may NOT read and write it.");
                denied.add(a);
                if (n.bus == BUS_USB) {
                    deniedUsb = true;
                } else {
                    deniedOtherBus = n.bus;
                }
            }
        }
        if (openable && denied.isEmpty()) {
            return new Diagnosis.Report(s.append("\n- This user may open it. If the library still finds no reader"
                    + " there, it refused the device: one that presents only keyboard or mouse collections, or"
                    + " reports of lengths other than the reader's.").toString(), true);
        }
        if (denied.isEmpty()) return new Diagnosis.Report(s.toString(), openable);
        s.append(unreadableAdvice(denied)).append(groupAdvice(denied));
        if (deniedOtherBus >= 0) {
            s.append(String.format(Locale.ROOT, "\n- A device on HID bus 0x%04X, not USB (0x0003): the project's udev"
                    + " rule matches readers on bus USB only (USB ones, and uhid ones that present bus USB). Give the"
                    + " node to group " + GROUP + " with a rule of your own in /etc/udev/rules.d.", deniedOtherBus));
        }
        if (deniedUsb) s.append(ruleAdvice(productId, vendorId));
        return new Diagnosis.Report(s.toString(), openable);
    }

    /**
     * No node that sysfs describes carries the IDs, but /dev has hidraw
     * nodes that sysfs does not describe (an emulated reader's FUSE node in
     * a sandbox, a /dev from another system): their IDs cannot be read from
     * here, while the library asks each node itself. Each may be the reader.
     */
    private Diagnosis.Report undescribedReport(StringBuilder s, List<Path> undescribed, boolean hasClass, int productId,
            int vendorId) {
        List<Access> denied = new ArrayList<Access>();
        boolean openable = false;
        for (Path node : undescribed) {
            Access a = access.apply(node);
            s.append("\n- /dev/").append(node.getFileName()).append(": ").append(a.describe()).append("; ")
                    .append(user).append(a.readWrite ? " may read and write it." : " may NOT read and write it.");
            if (a.readWrite) {
                openable = true;
            } else {
                denied.add(a);
            }
        }
        s.append("\n- ").append(undescribed.size() == 1 ? "This node is" : "These nodes are")
                .append(hasClass ? " not in /sys/class/hidraw" : " there, but there is no /sys/class/hidraw")
                .append(" (an emulated reader's node, or a /dev that is not this kernel's): ")
                .append(undescribed.size() == 1 ? "its IDs" : "their IDs")
                .append(" cannot be read here. The library asks each node for its IDs itself, so ")
                .append(openable ? "one this user may open may be the reader: `read` tells."
                        : "none can be the reader until this user may open it.");
        if (!denied.isEmpty()) {
            s.append(unreadableAdvice(denied)).append(groupAdvice(denied)).append(ruleAdvice(productId, vendorId));
        }
        return new Diagnosis.Report(s.toString(), openable);
    }

    /**
     * The HID devices as {@code java -jar quendrax-api.jar devices} lists
     * them: each node sysfs describes, with its IDs, name and access, then
     * the /dev nodes it does not describe. The advice for nodes closed to
     * this user is in {@link #devicesAdvice}.
     */
    String devices() {
        Path classDir = root.resolve("sys/class/hidraw");
        List<Node> nodes = Files.isDirectory(classDir) ? nodes(classDir) : Collections.<Node>emptyList();
        StringBuilder s = new StringBuilder();
        for (Node n : nodes) {
            Path dev = root.resolve("dev").resolve(n.device.where);
            s.append(String.format(Locale.ROOT, "/dev/%s  vendor 0x%04X product 0x%04X (USB %s)  %s%n", n.device.where,
                    n.device.vendor, n.device.product, n.device.ids(), n.device.name));
            if (!Files.exists(dev)) {
                s.append(String.format("    no such file, though sysfs lists it%n"));
                continue;
            }
            s.append(accessLine(access.apply(dev)));
        }
        for (Path node : undescribed(nodes)) {
            s.append(String.format(Locale.ROOT, "/dev/%s  IDs unknown: not in /sys/class/hidraw (an emulated reader's"
                    + " node?)%n", node.getFileName()));
            s.append(accessLine(access.apply(node)));
        }
        return s.toString();
    }

    private String accessLine(Access a) {
        return String.format(Locale.ROOT, "    %s: %s%n", a.describe(),
                a.readWrite ? user + " may open it" : user + " may NOT open it");
    }

    /** What to do about the nodes {@link #devices} lists as closed to this user; empty when none is. */
    String devicesAdvice() {
        Path classDir = root.resolve("sys/class/hidraw");
        List<Node> nodes = Files.isDirectory(classDir) ? nodes(classDir) : Collections.<Node>emptyList();
        List<Access> denied = new ArrayList<Access>();
        for (Node n : nodes) {
            Path dev = root.resolve("dev").resolve(n.device.where);
            if (Files.exists(dev)) {
                Access a = access.apply(dev);
                if (!a.readWrite) denied.add(a);
            }
        }
        for (Path node : undescribed(nodes)) {
            Access a = access.apply(node);
            if (!a.readWrite) denied.add(a);
        }
        if (denied.isEmpty()) return "";
        return "Nodes closed to " + user + ":" + unreadableAdvice(denied) + groupAdvice(denied) + "\n- The project's udev rule gives a reader's"
                + " node to group " + GROUP + " (mode 0660): a member may open it, and so read every card swiped. Add"
                + " only the till's account: SupplementaryGroups=" + GROUP + " in its systemd unit, or `sudo usermod"
                + " -aG " + GROUP + " USER` and a new login. `diagnose VVVV:PPPP` gives the rule for a reader's IDs.";
    }

    /** The /dev/hidraw* nodes that none of the sysfs nodes names, in the order of their numbers. */
    private List<Path> undescribed(List<Node> described) {
        Set<String> listed = new HashSet<String>();
        for (Node n : described) listed.add(n.device.where);
        List<Path> unlisted = new ArrayList<Path>();
        try (DirectoryStream<Path> dir = Files.newDirectoryStream(root.resolve("dev"), "hidraw*")) {
            for (Path p : dir) {
                if (!listed.contains(p.getFileName().toString()) && HIDRAW.matcher(p.getFileName().toString()).matches()) {
                    unlisted.add(p);
                }
            }
        } catch (IOException e) {
            // no /dev to look at
        }
        Collections.sort(unlisted, (a, b) -> Long.compare(number(a), number(b)));
        return unlisted;
    }

    /**
     * A node this user may not even look at: on a /dev a user may search,
     * that is a FUSE file that another user mounted (the emulated reader),
     * which only that user may open, whatever the groups.
     */
    private String unreadableAdvice(List<Access> denied) {
        for (Access a : denied) {
            if (a.unreadable != null) {
                return "\n- A node whose owner and mode " + user + " cannot even read is most likely a FUSE file"
                        + " that another user mounted (the emulated reader's): only that user may open it, so run the"
                        + " program as that user, under the same run-with-reader. For a reader's real node:";
            }
        }
        return "";
    }

    /** Joining the node's group, or logging in again when /etc/group has the user in it already. */
    private String groupAdvice(List<Access> denied) {
        Set<String> groups = new HashSet<String>();
        for (Access a : denied) {
            // A node whose group cannot be read: the group the project's rule gives it.
            if (a.unreadable != null) {
                groups.add(GROUP);
            } else if (!a.group.equals("root")) {
                groups.add(a.group);
            }
        }
        List<String> sorted = new ArrayList<String>(groups);
        Collections.sort(sorted);
        List<String> ofUser = groupsOfUser();
        Set<String> ofProcess = groupsOfProcess();
        StringBuilder s = new StringBuilder();
        for (String g : sorted) {
            if (ofProcess.contains(g)) continue;
            if (ofUser.contains(g)) {
                s.append("\n- ").append(user).append(" is in group ").append(g)
                        .append(" (/etc/group), but this process is not: group membership counts from the next"
                                + " login. Log out and in again (or start the program under `newgrp ")
                        .append(g).append("`).");
            } else {
                s.append("\n- ").append(user).append(" is not in group ").append(g).append(": `sudo usermod -aG ")
                        .append(g).append(' ').append(user).append("`, then log out and in again (a new group"
                                + " counts only from the next login).");
            }
        }
        return s.toString();
    }

    /** The project's rule: where it is installed and whether it names these IDs, or the lines to install. */
    private String ruleAdvice(int productId, int vendorId) {
        String vendor = Diagnosis.hex(vendorId);
        String product = Diagnosis.hex(productId);
        String[] places = {"etc/udev/rules.d/", "usr/lib/udev/rules.d/", "lib/udev/rules.d/"};
        for (String place : places) {
            Path rules = root.resolve(place + RULES_FILE);
            if (!Files.isRegularFile(rules)) continue;
            String text = read(rules);
            if (text.contains("KERNELS==\"0003:" + vendor.toUpperCase(Locale.ROOT) + ":" + product.toUpperCase(Locale.ROOT)
                    + ".*\"")) {
                return "\n- The udev rule /" + place + RULES_FILE + " names these IDs, yet the node did not get it:"
                        + " `sudo udevadm control --reload && sudo udevadm trigger`, or plug the reader in again.";
            }
        }
        StringBuilder s = new StringBuilder("\n- Install this udev rule as /etc/udev/rules.d/" + RULES_FILE
                + " (the Debian package installs it for 1209:0001):");
        for (String line : ruleLines(vendor, product)) s.append("\n    ").append(line);
        s.append("\n  then `sudo udevadm control --reload && sudo udevadm trigger`. It gives the node to group " + GROUP
                + " (mode 0660) and no one else: add the till's service account to that group"
                + " (SupplementaryGroups=" + GROUP + " in its systemd unit, or `sudo usermod -aG " + GROUP
                + " USER`); any member can read every card swiped. The Debian package libquendrax-jni creates the group.");
        return s.toString();
    }

    /** The rule lines of the project's rules file (it ships in this jar), for these IDs. */
    static List<String> ruleLines(String vendor, String product) {
        List<String> lines = new ArrayList<String>();
        String template;
        try (InputStream in = LinuxDiagnosis.class.getResourceAsStream(RULES_TEMPLATE)) {
            if (in == null) throw new IllegalStateException(RULES_TEMPLATE + " is missing from quendrax-api.jar");
            template = new String(readAll(in), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new IllegalStateException("cannot read " + RULES_TEMPLATE, e);
        }
        for (String line : template.split("\n")) {
            if (line.trim().isEmpty() || line.startsWith("#")) continue;
            lines.add(line.replace("@QUENDRAX_UDEV_VENDOR@", vendor).replace("@QUENDRAX_UDEV_PRODUCT@", product)
                    .replace("@QUENDRAX_UDEV_HID_VENDOR@", vendor.toUpperCase(Locale.ROOT))
                    .replace("@QUENDRAX_UDEV_HID_PRODUCT@", product.toUpperCase(Locale.ROOT)));
        }
        return lines;
    }

    /** The hidraw nodes in the order of their numbers, as the library tries them. */
    private List<Node> nodes(Path classDir) {
        List<Path> entries = new ArrayList<Path>();
        try (DirectoryStream<Path> dir = Files.newDirectoryStream(classDir, "hidraw*")) {
            for (Path p : dir) entries.add(p);
        } catch (IOException e) {
            return Collections.emptyList();
        }
        Collections.sort(entries, (a, b) -> Long.compare(number(a), number(b)));
        List<Node> nodes = new ArrayList<Node>();
        for (Path entry : entries) {
            String uevent = read(entry.resolve("device/uevent"));
            Matcher id = HID_ID.matcher(uevent);
            if (!id.find()) continue;
            Matcher name = HID_NAME.matcher(uevent);
            int vendor = (int) (Long.parseLong(id.group(2), 16) & 0xFFFF);
            int product = (int) (Long.parseLong(id.group(3), 16) & 0xFFFF);
            String deviceName = name.find() ? name.group(1).trim() : "";
            nodes.add(new Node(new Diagnosis.Device(vendor, product, entry.getFileName().toString(), deviceName),
                    (int) (Long.parseLong(id.group(1), 16) & 0xFFFF)));
        }
        return nodes;
    }

    private static long number(Path entry) {
        Matcher m = HIDRAW.matcher(entry.getFileName().toString());
        return m.matches() && m.group(1).length() < 10 ? Long.parseLong(m.group(1)) : Long.MAX_VALUE;
    }

    /** The groups /etc/group lists the user in (as a member; a primary group is in the process's groups anyway). */
    private List<String> groupsOfUser() {
        List<String> groups = new ArrayList<String>();
        for (String line : read(root.resolve("etc/group")).split("\n")) {
            String[] f = line.split(":", -1);
            if (f.length < 4) continue;
            for (String member : f[3].split(",")) {
                if (member.trim().equals(user)) groups.add(f[0]);
            }
        }
        return groups;
    }

    /** The names of this process's groups: /proc/self/status ("Groups:" and the real "Gid:") through /etc/group. */
    private Set<String> groupsOfProcess() {
        Set<String> gids = new HashSet<String>();
        for (String line : read(root.resolve("proc/self/status")).split("\n")) {
            String[] f = line.trim().split("\\s+");
            if (f[0].equals("Groups:")) {
                for (int i = 1; i < f.length; i++) gids.add(f[i]);
            } else if (f[0].equals("Gid:") && f.length > 1) {
                gids.add(f[1]);
            }
        }
        Set<String> names = new HashSet<String>();
        for (String line : read(root.resolve("etc/group")).split("\n")) {
            String[] f = line.split(":", -1);
            if (f.length >= 3 && gids.contains(f[2])) names.add(f[0]);
        }
        return names;
    }

    private static String read(Path file) {
        try {
            return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
        } catch (IOException e) {
            return "";
        }
    }

    private static byte[] readAll(InputStream in) throws IOException {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        byte[] buffer = new byte[4096];
        for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
        return out.toByteArray();
    }
}
