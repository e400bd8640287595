// spork/rawterm: raw terminal input for line editors.
//
// Raw mode turns off line buffering, echo and the signal keys on standard input, so
// that a program sees every key as it is pressed; output processing stays on, so
// "\n" still starts a new line. Keys are read on a helper thread, so other fibers
// keep running while the program waits for the next key.

#include "common/module.h"
#include "common/utf8.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A span of code points with both ends included, so a single character has first equal to last.
struct Range {
    char32_t first;
    char32_t last;
};

// Code points that take no column of their own: combining marks, zero-width
// spaces and joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x0819},
    {0x081B, 0x0823},   {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},
    {0x08D3, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09E2, 0x09E3},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A51},
    {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},   {0x0B01, 0x0B01},
    {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},
    {0x0B56, 0x0B56},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD},   {0x0C00, 0x0C00},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},
    {0x0C62, 0x0C63},   {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},
    {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},
    {0x0D62, 0x0D63},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},
    {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},
    {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},
    {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x1732, 0x1734},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},
    {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},
    {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A60},   {0x1A62, 0x1A62},
    {0x1A65, 0x1A6C},   {0x1A73, 0x1A7F},   {0x1AB0, 0x1AFF},   {0x1B00, 0x1B03},
    {0x1B34, 0x1B34},   {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73},   {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},
    {0x1BAB, 0x1BAD},   {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},
    {0x1BEF, 0x1BF1},   {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},
    {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},
    {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},
    {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA926, 0xA92D},   {0xA947, 0xA951},   {0xA980, 0xA982},
    {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},   {0xAA29, 0xAA2E},
    {0xAA31, 0xAA32},   {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},
    {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},
    {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},
    {0xABE8, 0xABE8},   {0xABED, 0xABED},   {0xD7B0, 0xD7FF},   {0xFB1E, 0xFB1E},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x101FD, 0x101FD}, {0x10A01, 0x10A0F}, {0x10A38, 0x10A3F}, {0x11001, 0x11001},
    {0x11038, 0x11046}, {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA},
    {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x1D167, 0x1D169},
    {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
    {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Code points drawn two columns wide: East Asian wide and full-width forms and the
// emoji that terminals draw wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA}, {0x1F400, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Checks what the binary search in in_ranges relies on: no range is reversed, and each starts
// after the one before it ends. Ranges that merely touch pass, such as 0x10 to 0x1F followed by
// 0x20 to 0x2F; sharing even one code point fails. Being constexpr, it runs in the assertions
// below, so a misplaced table entry stops the build instead of giving wrong widths at run time.
template <std::size_t N> constexpr bool ordered(const Range (&table)[N]) {
    for (std::size_t i = 0; i < N; i++) {
        if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first)) {
            return false;
        }
    }
    return true;
}
static_assert(ordered(kZeroWidth), "the zero-width ranges must be sorted and apart");
static_assert(ordered(kWide), "the wide ranges must be sorted and apart");

// Binary search over the half-open span of table indexes from lo up to hi. A code point that falls
// in a gap shrinks the span to nothing and gives false: in kWide, 0x303F lies after the range
// ending at 0x303E and before the one starting at 0x3041.
template <std::size_t N> bool in_ranges(const Range (&table)[N], char32_t c) {
    std::size_t lo = 0, hi = N;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (c < table[mid].first) {
            hi = mid;
        } else if (c > table[mid].last) {
            lo = mid + 1;
        } else {
            return true;
        }
    }
    return false;
}

// Gives 0, 1 or 2 columns for one code point, going from the cheapest test to the table lookups.
// Anything that neither table lists takes one column.
int char_width(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return 0;
    }
    // A shortcut for Latin text that skips both searches. It holds because the zero-width table
    // starts at 0x300 and the wide one at 0x1100; an entry added below 0x300 would never be looked
    // up.
    if (c < 0x300) {
        return 1;
    }
    // The zero-width table must be asked first, because the two overlap. The combining marks
    // 0x302A to 0x302D also lie inside the wide range 0x2E80 to 0x303E, and would count as two
    // columns if the order were reversed.
    if (in_ranges(kZeroWidth, c)) {
        return 0;
    }
    return in_ranges(kWide, c) ? 2 : 1;
}

// Adds up the widths of the code points one by one, without joining them into clusters. The letter
// a, then U+4E2D, then a stray byte 0xFF give 1 + 2 + 1 = 4. Two wide emoji linked by the joiner
// U+200D give 2 + 0 + 2 = 4. Empty input gives 0.
std::size_t monowidth(const uint8_t *s, std::size_t n) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < n) {
        uint32_t c;
        std::size_t len = static_cast<std::size_t>(talvo::utf8_decode(s + i, n - i, &c));
        if (len == 0) {
            // A byte that begins no character still takes a cell where terminals
            // draw a replacement mark.
            width += 1;
            // Moving on by a single byte lets decoding pick up again at the next valid character,
            // and guarantees that the loop ends on any input.
            i += 1;
            continue;
        }
        width += static_cast<std::size_t>(char_width(c));
        i += len;
    }
    return width;
}

// The mode to go back to, shared by the whole process. It may be relied on only while raw_active
// is true.
struct termios saved_mode;
bool raw_active = false;
// Stays true once set, so that repeated begin and end calls register the exit handler just once.
bool exit_hook = false;

// Clearing raw_active makes a second call do nothing, so rawterm/end followed by the exit handler
// does not set the mode twice. It also makes the next enter_raw read the terminal's mode afresh.
void restore_mode() {
    if (raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
        raw_active = false;
    }
}

// Covers a program that exits normally without calling rawterm/end, which would otherwise leave
// the user's shell without echo. Handlers registered with atexit do not run when a signal kills
// the process.
void restore_at_exit() {
    restore_mode();
}

// Puts standard input into raw mode; 0 on success, else errno.
int enter_raw() {
    // The mode is read only when not yet raw. A second begin would otherwise save the raw mode as
    // the one to restore. It follows that begin calls do not nest: one rawterm/end undoes any
    // number of them.
    if (!raw_active && tcgetattr(STDIN_FILENO, &saved_mode) < 0) {
        return errno;
    }
    struct termios raw = saved_mode;
    // Each flag cleared here would change or swallow input. With ICRNL off, Enter arrives as byte
    // 13 and not 10; with IXON off, Ctrl-S and Ctrl-Q arrive as bytes and do not pause output;
    // with ISTRIP off, the eighth bit survives, which UTF-8 needs.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // A read waits for at least one byte and has no time limit. On the terminal, a read of zero
    // bytes therefore does not mean that a timer ran out, and read_byte can take it as the end of
    // input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW rather than TCSAFLUSH: keys typed ahead while the program was busy
    // are kept for the editor.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) < 0) {
        return errno;
    }
    raw_active = true;
    // Registered only after the mode has really changed, so a failed begin leaves no handler
    // behind.
    if (!exit_hook) {
        exit_hook = true;
        std::atexit(restore_at_exit);
    }
    return 0;
}

TALVO_FN(cfun_spork_rawterm_begin, "(rawterm/begin)",
         "Put the terminal on standard input into raw mode: no line buffering, no echo, "
         "and Ctrl-C, Ctrl-Z and the other signal keys arrive as bytes. Raises an error "
         "when standard input is no terminal. Undo it with rawterm/end.") {
    janet_fixarity(argc, 0);
    (void)argv;
    int err = enter_raw();
    // When standard input is a pipe or a file, tcgetattr fails before anything has been changed,
    // and the error carries the system's text for it.
    if (err) {
        janet_panicf("rawterm: %s", std::strerror(err));
    }
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_rawterm_end, "(rawterm/end)",
         "Restore the terminal mode that rawterm/begin found. Does nothing when the terminal "
         "is not in raw mode.") {
    janet_fixarity(argc, 0);
    (void)argv;
    restore_mode();
    return janet_wrap_nil();
}

// The helper thread's part of getch: one byte from standard input in argi, -1 at
// end of input, or -2 with the errno in tag.
JanetEVGenericMessage read_byte(JanetEVGenericMessage msg) {
    // Being unsigned, the byte lands in argi as 0 to 255 and cannot be mistaken for the two
    // negative codes.
    unsigned char c;
    ssize_t n;
    // A signal that interrupts the wait is no error, so the read simply starts again. This code
    // runs off the Janet thread and therefore touches only the message, leaving the Janet values
    // in it alone.
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        msg.argi = c;
    } else if (n == 0) {
        msg.argi = -1;
    } else {
        msg.argi = -2;
        // errno belongs to the thread that made the call, so it has to travel back in the message;
        // the event loop's thread could not read it later.
        msg.tag = errno;
    }
    return msg;
}

// Back on the event loop: hand the byte to the waiting fiber.
void byte_read(JanetEVGenericMessage msg) {
    Janet buf = msg.argj;
    // Pairs with the janet_gcroot in getch. It comes before the early return so that the buffer is
    // released on every path.
    janet_gcunroot(buf);
    // The fiber may have finished or been cancelled while the helper thread was waiting for a key.
    // Nobody is left to take the result then, and the buffer stays as it was.
    if (msg.fiber == nullptr || !janet_fiber_can_resume(msg.fiber)) {
        return;
    }
    if (msg.argi >= 0) {
        janet_buffer_push_u8(janet_unwrap_buffer(buf), static_cast<uint8_t>(msg.argi));
        janet_schedule(msg.fiber, buf);
    } else if (msg.argi == -1) {
        janet_schedule(msg.fiber, janet_wrap_nil());
    } else {
        // Cancelling resumes the fiber with an error, so a failed read surfaces as if
        // rawterm/getch itself had raised it.
        janet_cancel(msg.fiber,
                     janet_wrap_string(janet_formatc("rawterm: %s", std::strerror(msg.tag))));
    }
}

TALVO_FN(cfun_spork_rawterm_getch, "(rawterm/getch &opt buf)",
         "Read one byte from standard input, waiting for it without holding up other fibers, "
         "and append it to buf (a new buffer by default). Returns the buffer, or nil at the "
         "end of input.") {
    janet_arity(argc, 0, 1);
    JanetBuffer *buf = janet_optbuffer(argv, argc, 0, 1);
    JanetEVGenericMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.argj = janet_wrap_buffer(buf);
    // The root fiber is the one that the event loop schedules. When getch is called from a fiber
    // nested inside it, resuming must still go through the root.
    msg.fiber = janet_root_fiber();
    janet_ev_threaded_call(read_byte, msg, byte_read);
    // The buffer must outlive the wait even when no one else holds it; the
    // callback runs on this thread's event loop, so it cannot come before this.
    janet_gcroot(msg.argj);
    // Does not return: it suspends the fiber and hands control to the event loop. What the caller
    // sees as the result of getch is the value that byte_read schedules.
    janet_await();
}

// Rows and columns of the terminal on standard output, else on standard input;
// 0 on success, else errno.
int terminal_size(int *rows, int *cols) {
    struct winsize ws;
    // Standard input is asked only if standard output fails, so the size is still found when
    // output is redirected to a file. If both fail, the errno is that of the second call. rows and
    // cols are written only on success.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) < 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) < 0) {
        return errno;
    }
    *rows = ws.ws_row;
    *cols = ws.ws_col;
    return 0;
}

TALVO_FN(cfun_spork_rawterm_size, "(rawterm/size)",
         "The size of the terminal as a tuple [rows columns]. Raises an error when neither "
         "standard output nor standard input is a terminal.") {
    janet_fixarity(argc, 0);
    (void)argv;
    int rows, cols;
    int err = terminal_size(&rows, &cols);
    if (err) {
        janet_panicf("rawterm: cannot read the terminal size: %s", std::strerror(err));
    }
    // Both slots must be filled before janet_tuple_end, which computes the tuple's hash from its
    // contents.
    Janet *t = janet_tuple_begin(2);
    t[0] = janet_wrap_integer(rows);
    t[1] = janet_wrap_integer(cols);
    return janet_wrap_tuple(janet_tuple_end(t));
}

// Accepts any Janet byte sequence, so buffers, symbols and keywords work as well as strings. The
// length comes from the view, so zero bytes do not end the text.
TALVO_FN(cfun_spork_rawterm_monowidth, "(rawterm/monowidth bytes)",
         "The number of terminal columns that the UTF-8 text bytes takes: wide East Asian "
         "characters and most emoji take two, combining marks and control characters none, "
         "and a byte that begins no valid character one.") {
    janet_fixarity(argc, 1);
    JanetByteView view = janet_getbytes(argv, 0);
    return janet_wrap_number(
        static_cast<double>(monowidth(view.bytes, static_cast<std::size_t>(view.len))));
}

} // namespace

extern "C" void janet_module_entry_spork_47_rawterm(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("begin", cfun_spork_rawterm_begin),
        TALVO_REG("end", cfun_spork_rawterm_end),
        TALVO_REG("getch", cfun_spork_rawterm_getch),
        TALVO_REG("monowidth", cfun_spork_rawterm_monowidth),
        TALVO_REG("size", cfun_spork_rawterm_size),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "spork/rawterm", regs);
}
