/*
 * Turns the argument vector into an Options struct, or into an exit status that ends the run.
 * parseOptions drives a cursor over the arguments and hands each option to parseOne, which pulls
 * any value it needs from the same cursor and stores it straight into the struct. Messages about
 * missing or bad values are printed where they are detected, so the caller adds one only for an
 * option nobody recognised. Checks that involve several options wait until the loop has ended,
 * which makes the order of the options irrelevant to them.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace emulator {

namespace {

const char* kUsage =
    "usage: reader-emulator [--transport fuse] --mount DIR --control SOCKET [options]\n"
    "       reader-emulator --transport uhid --control SOCKET [options]\n"
    "       reader-emulator --send SOCKET [COMMAND...]   (commands from stdin when none given)\n"
    "  --transport fuse|uhid  serve a FUSE file (default) or make a kernel HID device through /dev/uhid\n"
    "options:\n"
    "  --vendor ID            USB vendor ID (default 0x1209)\n"
    "  --product ID           USB product ID (default 0x0001)\n"
    "  --output-length N      output report length counting the report-ID byte: 65 (default) or 9\n"
    "  --input-length N       input report length counting the report-ID byte (default 65)\n"
    "  --report-id N          use numbered reports with this ID (default: none)\n"
    "  --keyboard             add a boot keyboard collection before the reader's (implies numbered reports)\n"
    "  --keyboard-only        present only a boot keyboard collection\n"
    "  --script FILE          run the control commands in FILE before serving\n"
    "  --ready-file PATH      create PATH once the node and the socket are ready\n"
    "  --allow-other          let other users open the node (needs user_allow_other when not root)\n"
    "  --die-with-parent      end when the parent process ends\n"
    "  --queue-limit N        FUSE: input reports kept per open file (default 63, as hidraw)\n"
    "  --name TEXT            the name HIDIOCGRAWNAME reports\n"
    "  --debug                FUSE: libfuse debug output on stderr\n";

// Base 0 lets strtoul pick the base from the prefix: "0x10" is 16, "010" is octal 8 and "10" is
// ten. `out` keeps its old value on failure.
bool parseNumber(const char* s, unsigned long max, unsigned long& out) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 0);
    // end == s means no digits were read, and a character left at `end` means trailing text, as in
    // "65x". The minus sign needs its own test because strtoul accepts it and wraps the result
    // instead of failing.
    if (errno != 0 || end == s || *end != '\0' || v > max || s[0] == '-') return false;
    out = v;
    return true;
}

// Walks the arguments; each reader of a value reports its own error.
class Arguments {
public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Increments before reading, so the first call skips argv[0], the program name.
    bool next(std::string& a) {
        if (++i_ >= argc_) return false;
        a = argv_[i_];
        return true;
    }
    // Takes the following argument whatever it looks like: "--mount --debug" makes "--debug" the
    // directory. When nothing follows, i_ stays on the option so that the message can name it.
    bool value(const char* what, std::string& out) {
        if (i_ + 1 >= argc_) {
            std::cerr << "reader-emulator: " << argv_[i_] << " needs " << what << "\n" << kUsage;
            return false;
        }
        out = argv_[++i_];
        return true;
    }
    // Accepts min to max inclusive. `max` has to fit T, since the cast at the end would otherwise
    // cut the number down silently.
    template <typename T>
    bool number(unsigned long min, unsigned long max, T& out) {
        std::string v;
        if (!value("a number", v)) return false;
        unsigned long n = 0;
        if (!parseNumber(v.c_str(), max, n) || n < min) {
            // value() has already moved i_ on to the number, so the option's name is one place
            // back.
            std::cerr << "reader-emulator: bad value for " << argv_[i_ - 1] << ": " << v << "\n";
            return false;
        }
        out = static_cast<T>(n);
        return true;
    }

private:
    int argc_;
    char** argv_;
    int i_ = 0;
};

// One option; false when its value is missing or bad.
bool parseOne(const std::string& a, Arguments& args, Options& o, bool& known) {
    Config& c = o.reader;
    known = true;
    if (a == "--transport") {
        std::string t;
        if (!args.value("fuse or uhid", t)) return false;
        if (t != "fuse" && t != "uhid") {
            std::cerr << "reader-emulator: --transport is fuse or uhid, not " << t << "\n";
            return false;
        }
        o.transport = t == "uhid" ? TransportKind::Uhid : TransportKind::Fuse;
        return true;
    }
    if (a == "--mount") return args.value("a directory", o.mountDir);
    if (a == "--control") return args.value("a socket path", o.controlPath);
    if (a == "--vendor") return args.number(0, 0xFFFF, c.vendorId);
    if (a == "--product") return args.number(0, 0xFFFF, c.productId);
    if (a == "--output-length") return args.number(2, 4097, c.outputLength);
    // At least 2, because one byte of the length is the report ID and sendFrame fills the
    // remaining length - 1 with frame data; a length of 1 would leave no room for any.
    if (a == "--input-length") return args.number(2, 4097, c.inputLength);
    if (a == "--report-id") return args.number(0, 255, c.reportId);
    // An assignment, not a comparison: it sets the flag and returns true as the success result.
    // The other switches without a value do the same.
    if (a == "--keyboard") return c.keyboard = true;
    if (a == "--keyboard-only") return c.keyboardOnly = true;
    if (a == "--script") return args.value("a file", o.scriptPath);
    if (a == "--ready-file") return args.value("a path", o.readyFile);
    if (a == "--allow-other") return o.allowOther = true;
    if (a == "--die-with-parent") return o.dieWithParent = true;
    if (a == "--queue-limit") return args.number(1, 1u << 20, o.queueLimit);
    if (a == "--name") return args.value("a name", c.name);
    if (a == "--debug") return o.debug = true;
    known = false;
    return false;
}

}  // namespace

// Stops at the first bad option, leaving in `o` whatever was stored before it. A repeated option
// overwrites its earlier value.
int parseOptions(int argc, char** argv, Options& o) {
    Arguments args(argc, argv);
    std::string a;
    while (args.next(a)) {
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        bool known = false;
        if (parseOne(a, args, o, known)) continue;
        if (!known) std::cerr << "reader-emulator: unknown option " << a << "\n" << kUsage;
        return kExitUsage;
    }
    // Tests for empty strings, so an explicit empty argument counts as missing too.
    if (o.controlPath.empty() || (o.transport == TransportKind::Fuse && o.mountDir.empty())) {
        std::cerr << "reader-emulator: --control, and with FUSE --mount, are required\n" << kUsage;
        return kExitUsage;
    }
    // Several top-level collections producing input reports need report IDs.
    if (o.reader.keyboard && o.reader.keyboardOnly) {
        std::cerr << "reader-emulator: --keyboard and --keyboard-only exclude each other\n";
        return kExitUsage;
    }
    // Done after the loop so that a --report-id given later than --keyboard is still honoured. ID
    // 1 goes to the reader here, and configureReader then gives the keyboard 2.
    if (o.reader.keyboard && o.reader.reportId == 0) o.reader.reportId = 1;
    return -1;
}

}  // namespace emulator
