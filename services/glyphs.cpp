// glyphs.cpp: UTF-8 decoding and the code page 437 glyphs.

#include "services/glyphs.h"

#include <cstdint>
#include <cstring>

namespace {

// Code page 437 glyphs for 00h-1Fh, then 80h-FFh; 7Fh is handled apart.
const char16_t LOW[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

const char16_t HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

const char32_t REPLACEMENT = 0xFFFD;

// Length of the well-formed UTF-8 sequence at s[i] and its character, or 0.
size_t utf8_sequence(std::string_view s, size_t i, char32_t* ch) {
    unsigned char b = (unsigned char)s[i];
    size_t n;
    char32_t c, min;
    if (b >= 0xC2 && b <= 0xDF) { n = 2; c = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 3; c = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; c = b & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xC0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *ch = c;
    return n;
}

// The code page 437 glyph of one byte, as a Unicode character.
char32_t glyph_cp437(unsigned char b) {
    if (b < 0x20) return LOW[b];
    if (b == 0x7F) return 0x2302;
    if (b >= 0x80) return HIGH[b - 0x80];
    return b;
}

}  // namespace

size_t glyph_next(std::string_view s, size_t i, char32_t* ch, int* cells) {
    if (cells) *cells = 1;
    unsigned char b = (unsigned char)s[i];
    if (b >= 0x20 && b < 0x7F) {
        *ch = b;
        return 1;
    }
    size_t n = b >= 0x80 ? utf8_sequence(s, i, ch) : 0;
    if (n == 0) {
        *ch = glyph_cp437(b);
        return 1;
    }
    // A character the terminal would not draw in one column or two (a C1
    // control, a combining mark, a zero-width character) still takes one
    // cell, shown as the replacement character so that the columns stay
    // true.
    int width = *ch < 0xA0 ? 0 : glyph_width(*ch);
    if (width == 0) *ch = REPLACEMENT;
    if (cells && width == 2) *cells = 2;
    return n;
}

namespace {

// The high bit of each of the eight bytes at p that is not printable
// ASCII (20h-7Eh). A byte of 80h or more has its own high bit; for the
// others, adding 60h sets it from 20h on, and adding 01h sets it from 7Fh
// on, with no carry into the next byte. A carry out of a byte of 80h or
// more may change the bits of the next one, but the word is then not
// plain anyway.
uint64_t odd_bytes(const char* p) {
    const uint64_t ONES = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w | ~(w + 0x60 * ONES) | (w + ONES)) & HIGH_BITS;
}

}  // namespace

bool glyph_plain(std::string_view s) {
    // Eight bytes at a time, the last eight taken again where the length
    // is not a multiple of eight: the texts of a progress line are short,
    // and a loop over their last bytes one by one would cost as much as
    // the rest.
    const char* p = s.data();
    size_t n = s.size();
    if (n < 8) {
        unsigned char odd = 0;
        for (size_t i = 0; i < n; ++i) odd |= (unsigned char)((unsigned char)p[i] - 0x20u) >= 0x5Fu;
        return odd == 0;
    }
    uint64_t odd = odd_bytes(p + n - 8);
    for (size_t i = 0; i + 8 <= n; i += 8) odd |= odd_bytes(p + i);
    return odd == 0;
}

size_t glyph_count(std::string_view s) {
    if (glyph_plain(s)) return s.size();
    size_t cells = 0;
    char32_t ch;
    for (size_t i = 0; i < s.size();) {
        int width = 1;
        i += (unsigned char)s[i] < 0x80 ? 1 : glyph_next(s, i, &ch, &width);
        cells += size_t(width);
    }
    return cells;
}

size_t glyph_characters(std::string_view s) {
    if (glyph_plain(s)) return s.size();
    size_t characters = 0;
    char32_t ch;
    for (size_t i = 0; i < s.size(); ++characters) i += glyph_next(s, i, &ch);
    return characters;
}

void glyph_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The ASCII stand-in of a glyph beyond ASCII.
const char STAND_IN = '?';

void glyph_put(char32_t ch, std::string& out, bool ascii) {
    if (ascii && ch >= 0x80) out += STAND_IN;
    else glyph_utf8(ch, out);
}

// Plain text, the common case (every line of a copy's progress), is
// appended as it is, with no copy of it between.
void glyph_safe(std::string_view s, std::string& out, bool ascii) {
    if (glyph_plain(s)) {
        out += s;
        return;
    }
    char32_t ch;
    for (size_t i = 0; i < s.size();) {
        i += glyph_next(s, i, &ch);
        glyph_put(ch, out, ascii);
    }
}

void glyph_log_safe(std::string_view s, std::string& out, bool ascii) {
    if (glyph_plain(s)) {
        out += s;
        return;
    }
    for (size_t i = 0; i < s.size();) {
        unsigned char b = (unsigned char)s[i];
        char32_t ch;
        size_t n = b >= 0x80 ? utf8_sequence(s, i, &ch) : 0;
        if (n > 0 && !(ch >= 0x80 && ch <= 0x9F)) {
            out.append(s.substr(i, n));  // a character, not a control
            i += n;
        } else if (n > 0) {
            glyph_put(glyph_cp437((unsigned char)ch), out, ascii);  // an encoded C1 control
            i += n;
        } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
            glyph_put(glyph_cp437(b), out, ascii);
            ++i;
        } else {
            out += char(b);
            ++i;
        }
    }
}
