// spork/rawterm: raw terminal input for line editors, and the widths of text in
// terminal columns.
//
// Raw mode turns off line buffering, echo and the signal keys on standard input, so
// that a program sees every key as it is pressed; output processing stays on, so
// "\n" still starts a new line. Keys are read on a helper thread, so other fibers
// keep running while the program waits for the next key.
//
// Widths follow the Unicode data that line editors use: East Asian wide and
// full-width characters take two columns, combining marks and format characters
// none, C0 and C1 control characters count -1 (they draw nothing, and a caller
// that sums widths learns that the text holds one), everything else one.

#include "common/module.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Switches the terminal on standard input into and out of raw mode, reads keys from it, reports
// its size and resizes, and measures UTF-8 text in columns. enter_raw and leave_raw share
// saved_mode and raw_active, and an exit hook restores the terminal if the program ends while it
// is raw. getch passes its buffer to a helper thread and suspends the fiber, which byte_read wakes
// on the event loop. A resize goes from the signal handler to a posted event to a new fiber. The
// text functions find code points and look up their widths in a sorted table of ranges with
// inclusive ends.
struct WidthRange {
    uint32_t first;
    uint32_t last;
    int width;
};

// Every code point whose width is not 1, in order.
constexpr WidthRange kWidths[] = {
    {0x0, 0x0, 0},         {0x1, 0x1F, -1},       {0x7F, 0x9F, -1},      {0x300, 0x36F, 0},
    {0x483, 0x489, 0},     {0x591, 0x5BD, 0},     {0x5BF, 0x5BF, 0},     {0x5C1, 0x5C2, 0},
    {0x5C4, 0x5C5, 0},     {0x5C7, 0x5C7, 0},     {0x600, 0x605, 0},     {0x610, 0x61A, 0},
    {0x61C, 0x61C, 0},     {0x64B, 0x65F, 0},     {0x670, 0x670, 0},     {0x6D6, 0x6DD, 0},
    {0x6DF, 0x6E4, 0},     {0x6E7, 0x6E8, 0},     {0x6EA, 0x6ED, 0},     {0x70F, 0x70F, 0},
    {0x711, 0x711, 0},     {0x730, 0x74A, 0},     {0x7A6, 0x7B0, 0},     {0x7EB, 0x7F3, 0},
    {0x7FD, 0x7FD, 0},     {0x816, 0x819, 0},     {0x81B, 0x823, 0},     {0x825, 0x827, 0},
    {0x829, 0x82D, 0},     {0x859, 0x85B, 0},     {0x890, 0x891, 0},     {0x898, 0x89F, 0},
    {0x8CA, 0x902, 0},     {0x93A, 0x93A, 0},     {0x93C, 0x93C, 0},     {0x941, 0x948, 0},
    {0x94D, 0x94D, 0},     {0x951, 0x957, 0},     {0x962, 0x963, 0},     {0x981, 0x981, 0},
    {0x9BC, 0x9BC, 0},     {0x9C1, 0x9C4, 0},     {0x9CD, 0x9CD, 0},     {0x9E2, 0x9E3, 0},
    {0x9FE, 0x9FE, 0},     {0xA01, 0xA02, 0},     {0xA3C, 0xA3C, 0},     {0xA41, 0xA42, 0},
    {0xA47, 0xA48, 0},     {0xA4B, 0xA4D, 0},     {0xA51, 0xA51, 0},     {0xA70, 0xA71, 0},
    {0xA75, 0xA75, 0},     {0xA81, 0xA82, 0},     {0xABC, 0xABC, 0},     {0xAC1, 0xAC5, 0},
    {0xAC7, 0xAC8, 0},     {0xACD, 0xACD, 0},     {0xAE2, 0xAE3, 0},     {0xAFA, 0xAFE, 0},
    {0xB01, 0xB01, 0},     {0xB3C, 0xB3C, 0},     {0xB41, 0xB44, 0},     {0xB4D, 0xB4D, 0},
    {0xB55, 0xB56, 0},     {0xB62, 0xB63, 0},     {0xB82, 0xB82, 0},     {0xBCD, 0xBCD, 0},
    {0xC00, 0xC00, 0},     {0xC04, 0xC04, 0},     {0xC3C, 0xC3C, 0},     {0xC3E, 0xC40, 0},
    {0xC46, 0xC48, 0},     {0xC4A, 0xC4D, 0},     {0xC55, 0xC56, 0},     {0xC62, 0xC63, 0},
    {0xC81, 0xC81, 0},     {0xCBC, 0xCBC, 0},     {0xCC6, 0xCC6, 0},     {0xCCC, 0xCCD, 0},
    {0xCE2, 0xCE3, 0},     {0xD00, 0xD01, 0},     {0xD3B, 0xD3C, 0},     {0xD41, 0xD44, 0},
    {0xD4D, 0xD4D, 0},     {0xD62, 0xD63, 0},     {0xD81, 0xD81, 0},     {0xDCA, 0xDCA, 0},
    {0xDD2, 0xDD4, 0},     {0xDD6, 0xDD6, 0},     {0xE31, 0xE31, 0},     {0xE34, 0xE3A, 0},
    {0xE47, 0xE4E, 0},     {0xEB1, 0xEB1, 0},     {0xEB4, 0xEBC, 0},     {0xEC8, 0xECD, 0},
    {0xF18, 0xF19, 0},     {0xF35, 0xF35, 0},     {0xF37, 0xF37, 0},     {0xF39, 0xF39, 0},
    {0xF71, 0xF7E, 0},     {0xF80, 0xF84, 0},     {0xF86, 0xF87, 0},     {0xF8D, 0xF97, 0},
    {0xF99, 0xFBC, 0},     {0xFC6, 0xFC6, 0},     {0x102D, 0x1030, 0},   {0x1032, 0x1037, 0},
    {0x1039, 0x103A, 0},   {0x103D, 0x103E, 0},   {0x1058, 0x1059, 0},   {0x105E, 0x1060, 0},
    {0x1071, 0x1074, 0},   {0x1082, 0x1082, 0},   {0x1085, 0x1086, 0},   {0x108D, 0x108D, 0},
    {0x109D, 0x109D, 0},   {0x1100, 0x115F, 2},   {0x1160, 0x11FF, 0},   {0x135D, 0x135F, 0},
    {0x1712, 0x1714, 0},   {0x1732, 0x1733, 0},   {0x1752, 0x1753, 0},   {0x1772, 0x1773, 0},
    {0x17B4, 0x17B5, 0},   {0x17B7, 0x17BD, 0},   {0x17C6, 0x17C6, 0},   {0x17C9, 0x17D3, 0},
    {0x17DD, 0x17DD, 0},   {0x180B, 0x180F, 0},   {0x1885, 0x1886, 0},   {0x18A9, 0x18A9, 0},
    {0x1920, 0x1922, 0},   {0x1927, 0x1928, 0},   {0x1932, 0x1932, 0},   {0x1939, 0x193B, 0},
    {0x1A17, 0x1A18, 0},   {0x1A1B, 0x1A1B, 0},   {0x1A56, 0x1A56, 0},   {0x1A58, 0x1A5E, 0},
    {0x1A60, 0x1A60, 0},   {0x1A62, 0x1A62, 0},   {0x1A65, 0x1A6C, 0},   {0x1A73, 0x1A7C, 0},
    {0x1A7F, 0x1A7F, 0},   {0x1AB0, 0x1ACE, 0},   {0x1B00, 0x1B03, 0},   {0x1B34, 0x1B34, 0},
    {0x1B36, 0x1B3A, 0},   {0x1B3C, 0x1B3C, 0},   {0x1B42, 0x1B42, 0},   {0x1B6B, 0x1B73, 0},
    {0x1B80, 0x1B81, 0},   {0x1BA2, 0x1BA5, 0},   {0x1BA8, 0x1BA9, 0},   {0x1BAB, 0x1BAD, 0},
    {0x1BE6, 0x1BE6, 0},   {0x1BE8, 0x1BE9, 0},   {0x1BED, 0x1BED, 0},   {0x1BEF, 0x1BF1, 0},
    {0x1C2C, 0x1C33, 0},   {0x1C36, 0x1C37, 0},   {0x1CD0, 0x1CD2, 0},   {0x1CD4, 0x1CE0, 0},
    {0x1CE2, 0x1CE8, 0},   {0x1CED, 0x1CED, 0},   {0x1CF4, 0x1CF4, 0},   {0x1CF8, 0x1CF9, 0},
    {0x1DC0, 0x1DFF, 0},   {0x200B, 0x200F, 0},   {0x202A, 0x202E, 0},   {0x2060, 0x2064, 0},
    {0x2066, 0x206F, 0},   {0x20D0, 0x20F0, 0},   {0x231A, 0x231B, 2},   {0x2329, 0x232A, 2},
    {0x23E9, 0x23EC, 2},   {0x23F0, 0x23F0, 2},   {0x23F3, 0x23F3, 2},   {0x25FD, 0x25FE, 2},
    {0x2614, 0x2615, 2},   {0x2648, 0x2653, 2},   {0x267F, 0x267F, 2},   {0x2693, 0x2693, 2},
    {0x26A1, 0x26A1, 2},   {0x26AA, 0x26AB, 2},   {0x26BD, 0x26BE, 2},   {0x26C4, 0x26C5, 2},
    {0x26CE, 0x26CE, 2},   {0x26D4, 0x26D4, 2},   {0x26EA, 0x26EA, 2},   {0x26F2, 0x26F3, 2},
    {0x26F5, 0x26F5, 2},   {0x26FA, 0x26FA, 2},   {0x26FD, 0x26FD, 2},   {0x2705, 0x2705, 2},
    {0x270A, 0x270B, 2},   {0x2728, 0x2728, 2},   {0x274C, 0x274C, 2},   {0x274E, 0x274E, 2},
    {0x2753, 0x2755, 2},   {0x2757, 0x2757, 2},   {0x2795, 0x2797, 2},   {0x27B0, 0x27B0, 2},
    {0x27BF, 0x27BF, 2},   {0x2B1B, 0x2B1C, 2},   {0x2B50, 0x2B50, 2},   {0x2B55, 0x2B55, 2},
    {0x2CEF, 0x2CF1, 0},   {0x2D7F, 0x2D7F, 0},   {0x2DE0, 0x2DFF, 0},   {0x2E80, 0x2E99, 2},
    {0x2E9B, 0x2EF3, 2},   {0x2F00, 0x2FD5, 2},   {0x2FF0, 0x2FFB, 2},   {0x3000, 0x303E, 2},
    {0x3041, 0x3096, 2},   {0x3099, 0x30FF, 2},   {0x3105, 0x312F, 2},   {0x3131, 0x318E, 2},
    {0x3190, 0x31E3, 2},   {0x31F0, 0x321E, 2},   {0x3220, 0x3247, 2},   {0x3250, 0x4DBF, 2},
    {0x4E00, 0xA48C, 2},   {0xA490, 0xA4C6, 2},   {0xA66F, 0xA672, 0},   {0xA674, 0xA67D, 0},
    {0xA69E, 0xA69F, 0},   {0xA6F0, 0xA6F1, 0},   {0xA802, 0xA802, 0},   {0xA806, 0xA806, 0},
    {0xA80B, 0xA80B, 0},   {0xA825, 0xA826, 0},   {0xA82C, 0xA82C, 0},   {0xA8C4, 0xA8C5, 0},
    {0xA8E0, 0xA8F1, 0},   {0xA8FF, 0xA8FF, 0},   {0xA926, 0xA92D, 0},   {0xA947, 0xA951, 0},
    {0xA960, 0xA97C, 2},   {0xA980, 0xA982, 0},   {0xA9B3, 0xA9B3, 0},   {0xA9B6, 0xA9B9, 0},
    {0xA9BC, 0xA9BD, 0},   {0xA9E5, 0xA9E5, 0},   {0xAA29, 0xAA2E, 0},   {0xAA31, 0xAA32, 0},
    {0xAA35, 0xAA36, 0},   {0xAA43, 0xAA43, 0},   {0xAA4C, 0xAA4C, 0},   {0xAA7C, 0xAA7C, 0},
    {0xAAB0, 0xAAB0, 0},   {0xAAB2, 0xAAB4, 0},   {0xAAB7, 0xAAB8, 0},   {0xAABE, 0xAABF, 0},
    {0xAAC1, 0xAAC1, 0},   {0xAAEC, 0xAAED, 0},   {0xAAF6, 0xAAF6, 0},   {0xABE5, 0xABE5, 0},
    {0xABE8, 0xABE8, 0},   {0xABED, 0xABED, 0},   {0xAC00, 0xD7A3, 2},   {0xF900, 0xFAFF, 2},
    {0xFB1E, 0xFB1E, 0},   {0xFE00, 0xFE0F, 0},   {0xFE10, 0xFE19, 2},   {0xFE20, 0xFE2F, 0},
    {0xFE30, 0xFE52, 2},   {0xFE54, 0xFE66, 2},   {0xFE68, 0xFE6B, 2},   {0xFEFF, 0xFEFF, 0},
    {0xFF01, 0xFF60, 2},   {0xFFE0, 0xFFE6, 2},   {0xFFF9, 0xFFFB, 0},   {0x101FD, 0x101FD, 0},
    {0x102E0, 0x102E0, 0}, {0x10376, 0x1037A, 0}, {0x10A01, 0x10A03, 0}, {0x10A05, 0x10A06, 0},
    {0x10A0C, 0x10A0F, 0}, {0x10A38, 0x10A3A, 0}, {0x10AE5, 0x10AE6, 0}, {0x10D24, 0x10D27, 0},
    {0x10EAB, 0x10EAC, 0}, {0x10F46, 0x10F50, 0}, {0x10F82, 0x10F85, 0}, {0x11001, 0x11001, 0},
    {0x11038, 0x11046, 0}, {0x11070, 0x11070, 0}, {0x11073, 0x11074, 0}, {0x1107F, 0x11081, 0},
    {0x110B3, 0x110B6, 0}, {0x110B9, 0x110BA, 0}, {0x110C2, 0x110C2, 0}, {0x110CD, 0x110CD, 0},
    {0x11100, 0x11102, 0}, {0x11127, 0x1112B, 0}, {0x1112D, 0x11134, 0}, {0x11173, 0x11173, 0},
    {0x11180, 0x11181, 0}, {0x111B6, 0x111BE, 0}, {0x111C9, 0x111CC, 0}, {0x111CF, 0x111CF, 0},
    {0x1122F, 0x11231, 0}, {0x11234, 0x11234, 0}, {0x11236, 0x11237, 0}, {0x1123E, 0x1123E, 0},
    {0x112DF, 0x112DF, 0}, {0x112E3, 0x112EA, 0}, {0x11300, 0x11301, 0}, {0x1133B, 0x1133C, 0},
    {0x11340, 0x11340, 0}, {0x11366, 0x1136C, 0}, {0x11370, 0x11374, 0}, {0x11438, 0x1143F, 0},
    {0x11442, 0x11444, 0}, {0x11446, 0x11446, 0}, {0x1145E, 0x1145E, 0}, {0x114B3, 0x114B8, 0},
    {0x114BA, 0x114BA, 0}, {0x114BF, 0x114C0, 0}, {0x114C2, 0x114C3, 0}, {0x115B2, 0x115B5, 0},
    {0x115BC, 0x115BD, 0}, {0x115BF, 0x115C0, 0}, {0x115DC, 0x115DD, 0}, {0x11633, 0x1163A, 0},
    {0x1163D, 0x1163D, 0}, {0x1163F, 0x11640, 0}, {0x116AB, 0x116AB, 0}, {0x116AD, 0x116AD, 0},
    {0x116B0, 0x116B5, 0}, {0x116B7, 0x116B7, 0}, {0x1171D, 0x1171F, 0}, {0x11722, 0x11725, 0},
    {0x11727, 0x1172B, 0}, {0x1182F, 0x11837, 0}, {0x11839, 0x1183A, 0}, {0x1193B, 0x1193C, 0},
    {0x1193E, 0x1193E, 0}, {0x11943, 0x11943, 0}, {0x119D4, 0x119D7, 0}, {0x119DA, 0x119DB, 0},
    {0x119E0, 0x119E0, 0}, {0x11A01, 0x11A0A, 0}, {0x11A33, 0x11A38, 0}, {0x11A3B, 0x11A3E, 0},
    {0x11A47, 0x11A47, 0}, {0x11A51, 0x11A56, 0}, {0x11A59, 0x11A5B, 0}, {0x11A8A, 0x11A96, 0},
    {0x11A98, 0x11A99, 0}, {0x11C30, 0x11C36, 0}, {0x11C38, 0x11C3D, 0}, {0x11C3F, 0x11C3F, 0},
    {0x11C92, 0x11CA7, 0}, {0x11CAA, 0x11CB0, 0}, {0x11CB2, 0x11CB3, 0}, {0x11CB5, 0x11CB6, 0},
    {0x11D31, 0x11D36, 0}, {0x11D3A, 0x11D3A, 0}, {0x11D3C, 0x11D3D, 0}, {0x11D3F, 0x11D45, 0},
    {0x11D47, 0x11D47, 0}, {0x11D90, 0x11D91, 0}, {0x11D95, 0x11D95, 0}, {0x11D97, 0x11D97, 0},
    {0x11EF3, 0x11EF4, 0}, {0x13430, 0x13438, 0}, {0x16AF0, 0x16AF4, 0}, {0x16B30, 0x16B36, 0},
    {0x16F4F, 0x16F4F, 0}, {0x16F8F, 0x16F92, 0}, {0x16FE0, 0x16FE4, 2}, {0x16FF0, 0x16FF1, 2},
    {0x17000, 0x187F7, 2}, {0x18800, 0x18CD5, 2}, {0x18D00, 0x18D08, 2}, {0x1AFF0, 0x1AFF3, 2},
    {0x1AFF5, 0x1AFFB, 2}, {0x1AFFD, 0x1AFFE, 2}, {0x1B000, 0x1B122, 2}, {0x1B150, 0x1B152, 2},
    {0x1B164, 0x1B167, 2}, {0x1B170, 0x1B2FB, 2}, {0x1BC9D, 0x1BC9E, 0}, {0x1BCA0, 0x1BCA3, 0},
    {0x1CF00, 0x1CF2D, 0}, {0x1CF30, 0x1CF46, 0}, {0x1D167, 0x1D169, 0}, {0x1D173, 0x1D182, 0},
    {0x1D185, 0x1D18B, 0}, {0x1D1AA, 0x1D1AD, 0}, {0x1D242, 0x1D244, 0}, {0x1DA00, 0x1DA36, 0},
    {0x1DA3B, 0x1DA6C, 0}, {0x1DA75, 0x1DA75, 0}, {0x1DA84, 0x1DA84, 0}, {0x1DA9B, 0x1DA9F, 0},
    {0x1DAA1, 0x1DAAF, 0}, {0x1E000, 0x1E006, 0}, {0x1E008, 0x1E018, 0}, {0x1E01B, 0x1E021, 0},
    {0x1E023, 0x1E024, 0}, {0x1E026, 0x1E02A, 0}, {0x1E130, 0x1E136, 0}, {0x1E2AE, 0x1E2AE, 0},
    {0x1E2EC, 0x1E2EF, 0}, {0x1E8D0, 0x1E8D6, 0}, {0x1E944, 0x1E94A, 0}, {0x1F004, 0x1F004, 2},
    {0x1F0CF, 0x1F0CF, 2}, {0x1F18E, 0x1F18E, 2}, {0x1F191, 0x1F19A, 2}, {0x1F200, 0x1F202, 2},
    {0x1F210, 0x1F23B, 2}, {0x1F240, 0x1F248, 2}, {0x1F250, 0x1F251, 2}, {0x1F260, 0x1F265, 2},
    {0x1F300, 0x1F320, 2}, {0x1F32D, 0x1F335, 2}, {0x1F337, 0x1F37C, 2}, {0x1F37E, 0x1F393, 2},
    {0x1F3A0, 0x1F3CA, 2}, {0x1F3CF, 0x1F3D3, 2}, {0x1F3E0, 0x1F3F0, 2}, {0x1F3F4, 0x1F3F4, 2},
    {0x1F3F8, 0x1F43E, 2}, {0x1F440, 0x1F440, 2}, {0x1F442, 0x1F4FC, 2}, {0x1F4FF, 0x1F53D, 2},
    {0x1F54B, 0x1F54E, 2}, {0x1F550, 0x1F567, 2}, {0x1F57A, 0x1F57A, 2}, {0x1F595, 0x1F596, 2},
    {0x1F5A4, 0x1F5A4, 2}, {0x1F5FB, 0x1F64F, 2}, {0x1F680, 0x1F6C5, 2}, {0x1F6CC, 0x1F6CC, 2},
    {0x1F6D0, 0x1F6D2, 2}, {0x1F6D5, 0x1F6D7, 2}, {0x1F6DD, 0x1F6DF, 2}, {0x1F6EB, 0x1F6EC, 2},
    {0x1F6F4, 0x1F6FC, 2}, {0x1F7E0, 0x1F7EB, 2}, {0x1F7F0, 0x1F7F0, 2}, {0x1F90C, 0x1F93A, 2},
    {0x1F93C, 0x1F945, 2}, {0x1F947, 0x1F9FF, 2}, {0x1FA70, 0x1FA74, 2}, {0x1FA78, 0x1FA7C, 2},
    {0x1FA80, 0x1FA86, 2}, {0x1FA90, 0x1FAAC, 2}, {0x1FAB0, 0x1FABA, 2}, {0x1FAC0, 0x1FAC5, 2},
    {0x1FAD0, 0x1FAD9, 2}, {0x1FAE0, 0x1FAE7, 2}, {0x1FAF0, 0x1FAF6, 2}, {0x20000, 0x2FFFD, 2},
    {0x30000, 0x3FFFD, 2}, {0xE0001, 0xE0001, 0}, {0xE0020, 0xE007F, 0},
};

// Requires first <= last within a range and a first above the previous range's last. Neighbours
// may touch, as 0x0 and 0x1 to 0x1F do, but not overlap.
constexpr bool ordered() {
    for (std::size_t i = 0; i < std::size(kWidths); i++) {
        if (kWidths[i].first > kWidths[i].last ||
            (i > 0 && kWidths[i - 1].last >= kWidths[i].first)) {
            return false;
        }
    }
    return true;
}
// rune_width searches by halving and would miss entries in an unsorted table, so a misplaced range
// stops the build here.
static_assert(ordered(), "the width ranges must be sorted and apart");

// Binary search over the half-open index range [lo, hi). 0x301 lands in 0x300 to 0x36F and gets 0;
// 0x41 falls in the gap between 0x1F and 0x7F, so the search range empties and the default of 1
// applies.
int rune_width(uint32_t c) {
    std::size_t lo = 0, hi = std::size(kWidths);
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (c < kWidths[mid].first) {
            hi = mid;
        } else if (c > kWidths[mid].last) {
            lo = mid + 1;
        } else {
            return kWidths[mid].width;
        }
    }
    return 1;
}

// Reads the code point at s[i], s[n] being the end, into *c and returns its length
// in bytes, or 0 when the bytes there begin no code point. The check is the one
// terminals and line editors make: a lead byte and the continuation bytes it
// announces; overlong forms and surrogates pass.
int decode(const uint8_t *s, int32_t i, int32_t n, uint32_t *c) {
    // The first byte is read before any length check, so i must be below n. On failure the target
    // of c is left unchanged.
    uint8_t a = s[i];
    int len;
    uint32_t value;
    if (a < 0x80) {
        *c = a;
        return 1;
    } else if ((a & 0xE0) == 0xC0) {
        len = 2;
        value = a & 0x1F;
    } else if ((a & 0xF0) == 0xE0) {
        len = 3;
        value = a & 0x0F;
    } else if ((a & 0xF8) == 0xF0) {
        len = 4;
        value = a & 0x07;
    } else {
        // Continuation bytes in lead position (0x80 to 0xBF) and the bytes 0xF8 to 0xFF end here.
        return 0;
    }
    // A character cut off by n counts as invalid, so a slice that ends inside one makes the
    // callers raise.
    if (n - i < len) {
        return 0;
    }
    for (int k = 1; k < len; k++) {
        uint8_t b = s[i + k];
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Six payload bits are appended per continuation byte: for E2 82 AC the value goes from
        // 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    *c = value;
    return len;
}

// The code point at s[i], raising when the bytes there begin none.
uint32_t decode_or_raise(const uint8_t *s, int32_t i, int32_t n, int *len) {
    uint32_t c = 0;
    *len = decode(s, i, n, &c);
    // janet_panic does not return, so callers get a length of at least 1 and their loops move
    // forward.
    if (*len == 0) {
        janet_panic("invalid codepoint");
    }
    return c;
}

// Matches 0x80 to 0xBF. buffer-traverse uses it to find the borders between code points without
// decoding them.
bool continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// --- the terminal -------------------------------------------------------------------

struct termios saved_mode;
// True while saved_mode holds a mode that is still to be restored. It is set after the switch to
// raw mode has succeeded and cleared after the restore has succeeded.
bool raw_active = false;
// getch reads only after the program has asked for raw input once.
bool ever_begun = false;
// atexit adds an entry per call, so this flag keeps repeated begin and end cycles from piling up
// hooks.
bool exit_hook = false;

// Runs on a normal exit; a process killed by a signal does not get here. After rawterm/end the
// flag is false and the terminal is left alone.
void restore_at_exit() {
    if (raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    }
}

// Puts standard input into raw mode; nullptr on success, else what failed.
const char *enter_raw() {
    // This test must come before tcgetattr. A second call would otherwise save the raw mode over
    // the original one, and there would be no mode left to return to.
    if (raw_active) {
        return "already in raw mode";
    }
    if (!isatty(STDIN_FILENO)) {
        return "input is not a tty";
    }
    if (tcgetattr(STDIN_FILENO, &saved_mode) < 0) {
        return "cannot get tty attributes";
    }
    // The raw mode starts as a copy of the current one, so settings not named below, the output
    // flags among them, carry over.
    struct termios raw = saved_mode;
    // With ICRNL off, Enter arrives as \r (13) instead of \n. With IXON off, Ctrl-S and Ctrl-Q
    // arrive as bytes, and with ISTRIP off the eighth bit survives, which UTF-8 input needs.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    // Without ICANON input is delivered before a line is complete, and without ISIG Ctrl-C arrives
    // as byte 3 and raises no signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // A read waits without a time limit until one byte is there. read_byte depends on this, since
    // it takes a read of 0 bytes as the end of input, and a timeout would look the same.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW rather than TCSAFLUSH: keys typed ahead while the program was busy
    // are kept for the editor.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) < 0) {
        return "cannot set tty attributes";
    }
    raw_active = true;
    ever_begun = true;
    if (!exit_hook) {
        exit_hook = true;
        std::atexit(restore_at_exit);
    }
    return nullptr;
}

// Leaves raw mode; nullptr on success, else what failed.
const char *leave_raw() {
    if (!raw_active) {
        return "not in raw mode";
    }
    // On failure raw_active stays true, so rawterm/end can be tried again and the exit hook still
    // attempts the restore.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode) < 0) {
        return "could not reset to original tty attributes";
    }
    raw_active = false;
    return nullptr;
}

// Rows and columns of the terminal on standard output, else on standard input;
// 0 on success, else errno.
int terminal_size(int *rows, int *cols) {
    struct winsize ws;
    // The second ioctl runs only when the first fails, so a program whose output goes to a file
    // still learns the size from its input terminal. When both fail, errno is that of the second
    // call, and rows and cols are not written.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) < 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) < 0) {
        return errno;
    }
    *rows = ws.ws_row;
    *cols = ws.ws_col;
    return 0;
}

// The function begin was given for window resizes, rooted while it is set, and
// the event loop the resize signal posts to. The signal may arrive on any
// thread, so the handler sees only the loop, which it reads atomically.
JanetFunction *winch_handler = nullptr;
// Null means that a resize is ignored.
std::atomic<JanetVM *> winch_vm{nullptr};
// The signal handler stays installed once it is set. After rawterm/end it finds winch_vm null and
// returns at once.
bool winch_installed = false;

// On the event loop: call the resize handler in a new fiber with the new size.
void on_winch_event(JanetEVGenericMessage) {
    // An event posted before rawterm/end can be delivered after it, when the function has already
    // been dropped.
    if (winch_handler == nullptr) {
        return;
    }
    // The zeros are what the function receives when the size cannot be read, since the result of
    // terminal_size is not used here.
    int rows = 0, cols = 0;
    terminal_size(&rows, &cols);
    Janet size[2] = {janet_wrap_integer(rows), janet_wrap_integer(cols)};
    JanetFiber *fiber = janet_fiber(winch_handler, 64, 2, size);
    janet_schedule(fiber, janet_wrap_nil());
}

// Only posts a message. Reading the size and making the fiber wait for on_winch_event, which runs
// on the event loop and not in the middle of whatever the signal interrupted.
void on_winch_signal(int) {
    JanetVM *vm = winch_vm.load();
    if (vm == nullptr) {
        return;
    }
    JanetEVGenericMessage msg;
    std::memset(&msg, 0, sizeof msg);
    janet_ev_post_event(vm, on_winch_event, msg);
}

// Replaces the resize function, nullptr meaning none. The collector does not see the static
// pointer, so rooting keeps the function alive, and the old one has to be unrooted before the
// pointer to it is overwritten.
void set_winch_handler(JanetFunction *f) {
    if (winch_handler != nullptr) {
        janet_gcunroot(janet_wrap_function(winch_handler));
    }
    winch_handler = f;
    if (f == nullptr) {
        winch_vm.store(nullptr);
        return;
    }
    janet_gcroot(janet_wrap_function(f));
    // Stored once the function is set and rooted, so an event posted from here on finds it. The
    // loop is the one of the thread that called rawterm/begin.
    winch_vm.store(janet_local_vm());
    if (!winch_installed) {
        // Only a program that asks to hear of resizes gets a handler; SA_RESTART
        // keeps blocking calls elsewhere from failing with EINTR.
        winch_installed = true;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_winch_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        // Comes last, when the loop pointer is already in place for the first signal.
        sigaction(SIGWINCH, &sa, nullptr);
    }
}

TALVO_FN(cfun_spork_rawterm_begin, "(rawterm/begin &opt on-winch)",
         "Put the terminal on standard input into raw mode: no line buffering, no echo, "
         "and Ctrl-C, Ctrl-Z and the other signal keys arrive as bytes. on-winch, a "
         "function, is called in a new fiber with the rows and columns of the terminal "
         "whenever its window changes size, until rawterm/end. Raises an error when "
         "standard input is no terminal or is already in raw mode. Undo it with "
         "rawterm/end.") {
    janet_arity(argc, 0, 1);
    // The argument is checked before the terminal is touched, so a value of the wrong type raises
    // with the mode unchanged.
    JanetFunction *handler = argc > 0 ? janet_getfunction(argv, 0) : nullptr;
    const char *err = enter_raw();
    if (err != nullptr) {
        janet_panic(err);
    }
    // Reached only after the switch has succeeded. A second rawterm/begin raises above and leaves
    // the function given to the first in place.
    set_winch_handler(handler);
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_rawterm_end, "(rawterm/end)",
         "Restore the terminal mode that rawterm/begin found, and forget its on-winch "
         "function. Raises an error when the terminal is not in raw mode.") {
    janet_fixarity(argc, 0);
    const char *err = leave_raw();
    if (err != nullptr) {
        janet_panic(err);
    }
    // Comes after the restore: when leave_raw fails, the terminal is still raw and the resize
    // function stays in force.
    set_winch_handler(nullptr);
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_rawterm_isatty, "(rawterm/isatty)", "True when standard input is a terminal.") {
    janet_fixarity(argc, 0);
    return janet_wrap_boolean(isatty(STDIN_FILENO));
}

// The helper thread's part of getch: one byte from standard input in argi, -1 at
// end of input, or -2 with the errno in tag.
JanetEVGenericMessage read_byte(JanetEVGenericMessage msg) {
    // This runs outside the thread that owns the Janet heap, so it works on the message and plain
    // C values and leaves the buffer in argj alone.
    unsigned char c;
    ssize_t n;
    // A signal can interrupt the read before a byte has come. That is not an input error, so the
    // read is repeated.
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        // The byte is unsigned, giving 0 to 255, so it cannot be confused with the markers -1 and
        // -2.
        msg.argi = c;
    } else if (n == 0) {
        msg.argi = -1;
    } else {
        msg.argi = -2;
        // errno belongs to the thread, so its value has to travel in the message for the event
        // loop to report it.
        msg.tag = errno;
    }
    return msg;
}

// Back on the event loop: hand the byte to the waiting fiber.
void byte_read(JanetEVGenericMessage msg) {
    Janet buf = msg.argj;
    // Pairs with the janet_gcroot in getch. It comes before the early return below so that the
    // buffer is released on that path too.
    janet_gcunroot(buf);
    // The fiber may have been cancelled or have finished while the read was pending, so it is
    // scheduled only if it can still be resumed.
    if (msg.fiber == nullptr || !janet_fiber_can_resume(msg.fiber)) {
        return;
    }
    if (msg.argi >= 0) {
        janet_buffer_push_u8(janet_unwrap_buffer(buf), static_cast<uint8_t>(msg.argi));
        // The value passed here becomes the result of the getch call, as getch itself has no
        // return statement.
        janet_schedule(msg.fiber, buf);
    } else if (msg.argi == -1) {
        janet_schedule(msg.fiber, janet_wrap_nil());
    } else {
        // Raises the read error in the waiting fiber, where it appears to come from the call to
        // getch.
        janet_cancel(msg.fiber,
                     janet_wrap_string(janet_formatc("rawterm: %s", std::strerror(msg.tag))));
    }
}

TALVO_FN(cfun_spork_rawterm_getch, "(rawterm/getch &opt into)",
         "Read one byte from standard input, waiting for it without holding up other fibers, "
         "and append it to the buffer into (a new buffer by default). Returns the buffer, or "
         "nil at the end of input. Raises \"call rawterm/begin to initialize\" until "
         "rawterm/begin has been called once.") {
    janet_arity(argc, 0, 1);
    JanetBuffer *buf = janet_optbuffer(argv, argc, 0, 0);
    // rawterm/end does not clear this flag, so getch goes on working after it, under whatever mode
    // the terminal then has.
    if (!ever_begun) {
        janet_panic("call rawterm/begin to initialize");
    }
    JanetEVGenericMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.argj = janet_wrap_buffer(buf);
    // This is the fiber the event loop resumes. When getch is called from a nested fiber, it is
    // the outermost one.
    msg.fiber = janet_root_fiber();
    janet_ev_threaded_call(read_byte, msg, byte_read);
    // The buffer must outlive the wait even when no one else holds it; the
    // callback runs on this thread's event loop, so it cannot come before this.
    janet_gcroot(msg.argj);
    // Suspends the fiber and does not return, so work that must follow the read belongs in
    // byte_read.
    janet_await();
}

TALVO_FN(cfun_spork_rawterm_size, "(rawterm/size)",
         "The size of the terminal as a tuple [rows columns]. Raises an error when neither "
         "standard output nor standard input is a terminal.") {
    janet_fixarity(argc, 0);
    int rows, cols;
    int err = terminal_size(&rows, &cols);
    // rows and cols hold values only on success, so this check has to precede their use.
    if (err) {
        janet_panicf("rawterm: cannot read the terminal size: %s", std::strerror(err));
    }
    Janet *t = janet_tuple_begin(2);
    t[0] = janet_wrap_integer(rows);
    t[1] = janet_wrap_integer(cols);
    return janet_wrap_tuple(janet_tuple_end(t));
}

TALVO_FN(cfun_spork_rawterm_ctrl_z, "(rawterm/ctrl-z)",
         "Suspend the process as Ctrl-Z does in a shell, for a line editor that reads "
         "Ctrl-Z as a key: leaves raw mode, stops the process and, once the shell "
         "continues it, enters raw mode again. Raises an error when the terminal is not "
         "in raw mode.") {
    janet_fixarity(argc, 0);
    // Raw mode is left first so that the shell finds the terminal in its former mode. If that
    // fails, the process is not stopped and the error is raised.
    const char *err = leave_raw();
    if (err == nullptr) {
        // SIGSTOP cannot be caught or ignored. Execution goes on from here once the process
        // receives SIGCONT.
        kill(getpid(), SIGSTOP);
        // enter_raw reads the terminal mode afresh, so changes made while the process was stopped
        // become the mode that rawterm/end restores. The resize function is not touched and stays
        // set.
        err = enter_raw();
    }
    if (err != nullptr) {
        janet_panic(err);
    }
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_rawterm_rune_monowidth, "(rawterm/rune-monowidth rune)",
         "The number of terminal columns the code point rune takes: 2 for wide East "
         "Asian characters and most emoji, 0 for combining marks, format characters and "
         "0 itself, -1 for other control characters, else 1.") {
    janet_fixarity(argc, 1);
    // A negative number wraps to a value above the last range of the table and so gets width 1.
    uint32_t rune = static_cast<uint32_t>(janet_getinteger(argv, 0));
    return janet_wrap_integer(rune_width(rune));
}

TALVO_FN(cfun_spork_rawterm_monowidth, "(rawterm/monowidth bytes &opt start-index end-index)",
         "The number of terminal columns the UTF-8 text bytes takes, or its slice from "
         "start-index to end-index as string/slice takes them: the sum of "
         "rawterm/rune-monowidth over its code points. Raises \"invalid codepoint\" where "
         "the bytes begin none.") {
    janet_arity(argc, 1, 3);
    JanetByteView view = janet_getbytes(argv, 0);
    JanetRange range = janet_getslice(argc, argv);
    // Signed, because control characters subtract: a text of the single byte 0x01 gives -1.
    int64_t width = 0;
    int32_t i = range.start;
    while (i < range.end) {
        int len;
        // Decoding is bounded by the end of the slice, not of the text, so an end index inside a
        // character raises even though its remaining bytes exist.
        width += rune_width(decode_or_raise(view.bytes, i, range.end, &len));
        i += len;
    }
    return janet_wrap_integer(static_cast<int32_t>(width));
}

TALVO_FN(cfun_spork_rawterm_slice_monowidth,
         "(rawterm/slice-monowidth bytes columns &opt start-index into)",
         "Append to the buffer into (a new buffer by default) the longest run of whole code "
         "points of the UTF-8 text bytes, from byte start-index (default 0) on, that fits "
         "into columns terminal columns, and return into. The run ends before a control "
         "character that would take the width below zero. Raises \"invalid codepoint\" "
         "where the bytes begin none.") {
    janet_arity(argc, 2, 4);
    JanetByteView view = janet_getbytes(argv, 0);
    JanetBuffer *into = janet_optbuffer(argv, argc, 3, 0);
    // A negative count is refused here, so the cast to unsigned below keeps the value. With 0
    // columns the run can still take code points of width 0.
    int32_t columns = janet_getnat(argv, 1);
    int32_t start = janet_optnat(argv, argc, 2, 0);
    // A start beyond the end is moved back to it instead of raising, and nothing is appended.
    if (start > view.len) {
        start = view.len;
    }
    // The running width is unsigned, as line editors keep it: a control character,
    // which counts -1, takes it below zero, that is past any number of columns, so
    // the slice stops before it.
    uint32_t width = 0;
    int32_t i = start;
    while (i < view.len) {
        int len;
        // With 3 columns and code points of widths 1, 2 and 1, width goes 1, 3, 4 and the third is
        // left out. Combining marks that follow the last fitting character add 0 and are still
        // taken.
        width += static_cast<uint32_t>(rune_width(decode_or_raise(view.bytes, i, view.len, &len)));
        // At width 0 a control character gives 0xFFFFFFFF and ends the run; after two characters
        // of width 1 it lowers width to 1 and is included. Text after the stopping point is not
        // decoded, so invalid bytes there raise nothing.
        if (width > static_cast<uint32_t>(columns)) {
            break;
        }
        i += len;
    }
    janet_buffer_push_bytes(into, view.bytes + start, i - start);
    return janet_wrap_buffer(into);
}

// Whether the code point at bytes[i] takes no column.
bool zero_width_at(JanetByteView view, int32_t i) {
    // The index has to lie below the length and on the first byte of a code point, since a
    // continuation byte raises.
    int len;
    return rune_width(decode_or_raise(view.bytes, i, view.len, &len)) == 0;
}

TALVO_FN(cfun_spork_rawterm_buffer_traverse,
         "(rawterm/buffer-traverse bytes index delta &opt skip-zerowidth)",
         "The byte index of the code point delta code points after (a negative delta: "
         "before) the one at byte index of the UTF-8 text bytes, or nil when that falls "
         "outside the text; with skip-zerowidth, code points that take no column are "
         "stepped over without counting, as a cursor moves over them. Raises an error "
         "when index lies beyond the end of bytes.") {
    janet_arity(argc, 3, 4);
    JanetByteView view = janet_getbytes(argv, 0);
    int32_t index = janet_getnat(argv, 1);
    int32_t delta = janet_getinteger(argv, 2);
    bool skip_zero = janet_optboolean(argv, argc, 3, 0);
    // An index equal to the length is accepted, as the place of a cursor behind the last
    // character. A delta of -1 from there reaches the last code point.
    if (index > view.len) {
        janet_panicf("index %d out of range [0, %d]", index, view.len);
    }
    const uint8_t *s = view.bytes;
    // Without skip-zerowidth a step looks at continuation bits only and does not validate the
    // text. In the bytes 65 CC 81 78 (e, a combining accent, x), one step from 0 gives 1; with
    // skip-zerowidth it goes on to 3.
    for (int32_t step = 0; step < delta && index < view.len; step++) {
        index++;
        while (index < view.len && continuation(s[index])) {
            index++;
        }
        if (skip_zero && index < view.len && zero_width_at(view, index)) {
            // Cancels the increment the loop is about to make, so landing on a code point without
            // width does not use up a step.
            step--;
        }
    }
    // The sign of delta lets at most one of the two loops run, and 0 runs neither.
    for (int32_t step = 0; step > delta && index >= 0; step--) {
        index--;
        // Goes back to the lead byte, or to -1 if the text starts with continuation bytes, which
        // ends the outer loop as well.
        while (index >= 0 && continuation(s[index])) {
            index--;
        }
        // The first code point of the text is never stepped over.
        if (skip_zero && index > 0 && zero_width_at(view, index)) {
            // The same cancelling in the other direction. In 65 CC 81 78, one step back from 3
            // reaches the accent at 1, is not counted, and goes on to 0.
            step++;
        }
    }
    // Running off either end leaves index at -1 or at the length, and both give nil. An index
    // equal to the length with a delta of 0 therefore gives nil too.
    return (index >= 0 && index < view.len) ? janet_wrap_integer(index) : janet_wrap_nil();
}

} // namespace

extern "C" void janet_module_entry_spork_47_rawterm(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("begin", cfun_spork_rawterm_begin),
        TALVO_REG("end", cfun_spork_rawterm_end),
        TALVO_REG("isatty", cfun_spork_rawterm_isatty),
        TALVO_REG("getch", cfun_spork_rawterm_getch),
        TALVO_REG("size", cfun_spork_rawterm_size),
        TALVO_REG("ctrl-z", cfun_spork_rawterm_ctrl_z),
        TALVO_REG("rune-monowidth", cfun_spork_rawterm_rune_monowidth),
        TALVO_REG("monowidth", cfun_spork_rawterm_monowidth),
        TALVO_REG("slice-monowidth", cfun_spork_rawterm_slice_monowidth),
        TALVO_REG("buffer-traverse", cfun_spork_rawterm_buffer_traverse),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "spork/rawterm", regs);
}
