package quendrax;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The Windows diagnosis from samples of its PowerShell output (instance ID, error code, class, name; tab-separated, CRLF). */
class WindowsDiagnosisTest {
    static final String READER = "HID\\VID_1209&PID_0001\\7&2A1B3C4D&0&0000\t0\tHIDClass\tHID-compliant vendor-defined device\r\n";
    static final String READER_KEYBOARD = "HID\\VID_1209&PID_0001&MI_01\\8&1F2E3D4C&0&0000\t0\tKeyboard\tHID Keyboard Device\r\n";
    static final String MOUSE = "HID\\VID_046D&PID_C077\\7&11AA22BB&0&0000\t0\tMouse\tHID-compliant mouse\r\n";
    static final String BLUETOOTH = "HID\\{00001124-0000-1000-8000-00805f9b34fb}_VID&0002046d_PID&b342\\9&1&0\t0\tHIDClass\tBT\r\n";

    static String diagnose(String output, int productId, int vendorId) {
        return WindowsDiagnosis.diagnose(WindowsDiagnosis.parse(output), productId, vendorId);
    }

    @Test
    void parsingKeepsTheDevicesWithUsbIdsAndSkipsTheRest() {
        List<WindowsDiagnosis.Listed> listed = WindowsDiagnosis.parse("WARNING: something\r\n\r\n" + READER + BLUETOOTH
                + "HID\\VID_1209&PID_0001\\x\tnot-a-number\tHIDClass\t\r\n" + "too\tfew\r\n" + MOUSE);
        assertEquals(3, listed.size());
        assertEquals("1209:0001 0 HIDClass HID-compliant vendor-defined device",
                listed.get(0).device.ids() + " " + listed.get(0).errorCode + " " + listed.get(0).setupClass + " " + listed.get(0).device.name);
        assertEquals(-1, listed.get(1).errorCode);
        assertEquals("046d:c077", listed.get(2).device.ids());
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        // what Windows lists for the IDs | what must be said of it
        "0 | HIDClass | working.",
        "0 | Keyboard | Windows keeps keyboard and mouse collections to itself",
        "22 | HIDClass | disabled in Device Manager (problem code 22)",
        "28 | HIDClass | no driver is installed (problem code 28)",
        "31 | HIDClass | not working (problem code 31)",
    })
    void eachStateOfTheReadersDevice(int code, String setupClass, String said) {
        String d = diagnose("HID\\VID_1209&PID_0001\\7&1&0&0000\t" + code + "\t" + setupClass + "\tdevice\r\n", 0x0001, 0x1209);
        assertTrue(d.contains("- HID\\VID_1209&PID_0001\\7&1&0&0000 (device), class " + setupClass + ": "), d);
        assertTrue(d.contains(said), d);
        boolean usable = code == 0 && setupClass.equals("HIDClass");
        assertEquals(usable, d.contains("A working collection is there"), d);
        assertEquals(!usable, d.contains("None of them can be used"), d);
    }

    @Test
    void aReaderWithAKeyboardCollectionBesideItsOwnIsUsable() {
        String d = diagnose(READER_KEYBOARD + READER, 0x0001, 0x1209);
        assertTrue(d.contains("A working collection is there"), d);
    }

    @Test
    void noDeviceWithTheIdsListsThoseThereAreAndSpotsSwappedIds() {
        String d = diagnose(MOUSE + READER, 0x1209, 0x0001);
        assertTrue(d.contains("No HID device carries these IDs."), d);
        assertTrue(d.contains("- HID\\VID_1209&PID_0001\\7&2A1B3C4D&0&0000 is 1209:0001: the IDs the other way round."), d);
        assertTrue(d.contains("\n    046d:c077  HID\\VID_046D&PID_C077\\7&11AA22BB&0&0000  HID-compliant mouse"), d);
        assertTrue(diagnose("", 0x0001, 0x1209).contains("There is no HID device at all"));
    }
}
