// glyphs-win32.cpp: the width of a character in a cell of the Windows
// console. A cell holds one UTF-16 unit: a character beyond it, a wide
// (East Asian) one or a combining mark does not fill exactly one cell.

#include "services/glyphs.h"

bool glyph_single_width(char32_t ch) {
    if (ch > 0xFFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
    // Combining marks and zero-width characters.
    if ((ch >= 0x0300 && ch <= 0x036F) || (ch >= 0x1AB0 && ch <= 0x1AFF) ||
        (ch >= 0x1DC0 && ch <= 0x1DFF) || (ch >= 0x200B && ch <= 0x200F) ||
        (ch >= 0x20D0 && ch <= 0x20FF) || (ch >= 0xFE00 && ch <= 0xFE0F) ||
        (ch >= 0xFE20 && ch <= 0xFE2F) || ch == 0xFEFF)
        return false;
    // Wide and full-width characters.
    if ((ch >= 0x1100 && ch <= 0x115F) || (ch >= 0x2E80 && ch <= 0x303E) ||
        (ch >= 0x3041 && ch <= 0x33FF) || (ch >= 0x3400 && ch <= 0x4DBF) ||
        (ch >= 0x4E00 && ch <= 0x9FFF) || (ch >= 0xA000 && ch <= 0xA4CF) ||
        (ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0xF900 && ch <= 0xFAFF) ||
        (ch >= 0xFE30 && ch <= 0xFE4F) || (ch >= 0xFF00 && ch <= 0xFF60) ||
        (ch >= 0xFFE0 && ch <= 0xFFE6))
        return false;
    return true;
}
