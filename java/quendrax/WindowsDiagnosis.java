package quendrax;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Windows: the HID devices the Plug and Play manager lists as present (the
 * devices SetupAPI enumerates), asked of WMI's {@code Win32_PnPEntity}
 * through Windows PowerShell, since Java cannot call SetupAPI without a
 * native of its own. One line per device, tab-separated: the instance ID
 * ({@code HID\VID_1209&PID_0001\...}), the Configuration Manager error code
 * (0 when the device works), the setup class ({@code HIDClass},
 * {@code Keyboard}, {@code Mouse}) and the name.
 */
final class WindowsDiagnosis {
    static final String SCRIPT = "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
            + "Get-CimInstance -ClassName Win32_PnPEntity -Filter \"PNPDeviceID LIKE 'HID\\\\%'\" |"
            + " ForEach-Object { \"{0}`t{1}`t{2}`t{3}\" -f $_.PNPDeviceID, $_.ConfigManagerErrorCode, $_.PNPClass, $_.Name }\n";
    static final long TIMEOUT_SECONDS = 20;
    private static final Pattern IDS = Pattern.compile("VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})");

    private WindowsDiagnosis() {}

    /** A listed device with its state. */
    static final class Listed {
        final Diagnosis.Device device;
        final int errorCode;
        final String setupClass;

        Listed(Diagnosis.Device device, int errorCode, String setupClass) {
            this.device = device;
            this.errorCode = errorCode;
            this.setupClass = setupClass;
        }
    }

    static Diagnosis.Report report(int productId, int vendorId) {
        String output;
        try {
            output = runPowerShell();
        } catch (IOException e) {
            return new Diagnosis.Report(Diagnosis.heading(productId, vendorId) + Diagnosis.outOfRange(productId, vendorId)
                    + "\n- Cannot list the HID devices (" + e.getMessage() + "). Device Manager shows them under"
                    + " Human Interface Devices; the reader's instance ID starts HID\\VID_" + hexUpper(vendorId)
                    + "&PID_" + hexUpper(productId) + ".", false);
        }
        return report(parse(output), productId, vendorId);
    }

    /** The command line: the script as -EncodedCommand (UTF-16LE, Base64), so that no quoting can break it. */
    static List<String> command() {
        List<String> command = new ArrayList<String>();
        command.add("powershell.exe");
        command.add("-NoProfile");
        command.add("-NonInteractive");
        command.add("-EncodedCommand");
        command.add(Base64.getEncoder().encodeToString(SCRIPT.getBytes(StandardCharsets.UTF_16LE)));
        return command;
    }

    /** The script's output, through a file: a pipe could hold a hung PowerShell's reader past the time limit. */
    private static String runPowerShell() throws IOException {
        File output = File.createTempFile("quendrax-hid", ".txt");
        try {
            Process process = new ProcessBuilder(command()).redirectErrorStream(true).redirectOutput(output).start();
            process.getOutputStream().close();
            try {
                if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
                    process.destroyForcibly();
                    throw new IOException("powershell.exe did not answer within " + TIMEOUT_SECONDS + " s");
                }
            } catch (InterruptedException e) {
                process.destroyForcibly();
                Thread.currentThread().interrupt();
                throw new IOException("interrupted while waiting for powershell.exe");
            }
            String text = new String(Files.readAllBytes(output.toPath()), StandardCharsets.UTF_8);
            if (process.exitValue() != 0) {
                String first = text.trim().isEmpty() ? "" : ": " + text.trim().split("\r?\n")[0];
                throw new IOException("powershell.exe exited with " + process.exitValue() + first);
            }
            return text;
        } finally {
            Files.deleteIfExists(output.toPath());
        }
    }

    /** The lines of the script's output that name a device with USB IDs; others (Bluetooth IDs, noise) are left out. */
    static List<Listed> parse(String output) {
        List<Listed> listed = new ArrayList<Listed>();
        for (String line : output.split("\r?\n")) {
            String[] f = line.split("\t", -1);
            if (f.length < 4) continue;
            Matcher m = IDS.matcher(f[0]);
            if (!f[0].regionMatches(true, 0, "HID\\", 0, 4) || !m.find()) continue;
            int code;
            try {
                code = Integer.parseInt(f[1].trim());
            } catch (NumberFormatException e) {
                code = -1;
            }
            Diagnosis.Device device = new Diagnosis.Device(Integer.parseInt(m.group(1), 16),
                    Integer.parseInt(m.group(2), 16), f[0].trim(), f[3].trim());
            listed.add(new Listed(device, code, f[2].trim()));
        }
        return listed;
    }

    static String diagnose(List<Listed> listed, int productId, int vendorId) {
        return report(listed, productId, vendorId).text;
    }

    static Diagnosis.Report report(List<Listed> listed, int productId, int vendorId) {
        StringBuilder s = new StringBuilder(Diagnosis.heading(productId, vendorId));
        s.append(Diagnosis.outOfRange(productId, vendorId));
        List<Listed> carrying = new ArrayList<Listed>();
        for (Listed l : listed) {
            if (l.device.carries(productId, vendorId)) carrying.add(l);
        }
        if (carrying.isEmpty()) {
            List<Diagnosis.Device> present = new ArrayList<Diagnosis.Device>();
            for (Listed l : listed) present.add(l.device);
            return new Diagnosis.Report(s.append(Diagnosis.noneCarries(present, productId, vendorId, "HID device"))
                    .toString(), false);
        }
        boolean usable = false;
        for (Listed l : carrying) {
            s.append("\n- ").append(l.device.where);
            if (!l.device.name.isEmpty()) s.append(" (").append(l.device.name).append(')');
            s.append(", class ").append(l.setupClass.isEmpty() ? "?" : l.setupClass).append(": ");
            boolean ownedBySystem = l.setupClass.equalsIgnoreCase("Keyboard") || l.setupClass.equalsIgnoreCase("Mouse");
            if (l.errorCode != 0) {
                s.append(state(l.errorCode)).append('.');
            } else if (ownedBySystem) {
                s.append("working, but Windows keeps keyboard and mouse collections to itself: no program may open"
                        + " them for reading and writing.");
            } else {
                s.append("working.");
                usable = true;
            }
        }
        if (usable) {
            s.append("\n- A working collection is there. If the library still finds no reader, it refused what it"
                    + " found (reports of lengths other than the reader's), or another program holds the device"
                    + " open without sharing it.");
        } else {
            s.append("\n- None of them can be used: a reader that presents only a keyboard must be switched to its"
                    + " HID (not keyboard-emulation) mode; a device in error shows why in Device Manager.");
        }
        return new Diagnosis.Report(s.toString(), usable);
    }

    /** The Configuration Manager problem codes a reader is likely to show. */
    static String state(int code) {
        switch (code) {
            case 22: return "disabled in Device Manager (problem code 22): enable it there";
            case 28: return "no driver is installed (problem code 28)";
            case 10: return "cannot start (problem code 10)";
            case 43: return "stopped after reporting problems (problem code 43)";
            case -1: return "state unknown";
            default: return "not working (problem code " + code + ")";
        }
    }

    private static String hexUpper(int id) {
        return String.format(Locale.ROOT, "%04X", id & 0xFFFF);
    }
}
