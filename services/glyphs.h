// glyphs.h: how the bytes of a text become character cells.
//
// A text is bytes. A well-formed UTF-8 sequence is one cell showing that
// character, or two cells for a wide character (one that terminals draw
// two columns wide: East Asian wide and full-width, most emoji); a C1
// control, a combining mark or a zero-width character is one cell showing
// U+FFFD, so that the columns stay true. A control byte (00h-1Fh, 7Fh) or a
// byte that is not part of well-formed UTF-8 is one cell showing the glyph
// the PC's text mode has for that byte (code page 437). So no byte of a
// text ever reaches a terminal as a control: a name is always data.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decodes the character that starts at s[i]: stores the character to show
// in *ch and the cells it takes (1, or 2 for a wide one) in *cells when
// given, and returns the number of bytes it takes (at least 1).
size_t glyph_next(std::string_view s, size_t i, char32_t* ch, int* cells = nullptr);

// True when every byte is printable ASCII: then each byte is one cell
// showing itself.
bool glyph_plain(std::string_view s);

// The number of cells the text takes: two for each wide character.
size_t glyph_count(std::string_view s);

// The number of characters of the text, as glyph_next takes them: one for
// each UTF-8 character and for each other byte, whatever its width.
size_t glyph_characters(std::string_view s);

// Appends ch to out as UTF-8.
void glyph_utf8(char32_t ch, std::string& out);

// Appends ch to out as a terminal of the character set shows it: UTF-8,
// or, for a terminal that is not UTF-8 (ascii), an ASCII stand-in for
// anything beyond ASCII, so that no byte 80h-9Fh ever reaches it.
void glyph_put(char32_t ch, std::string& out, bool ascii);

// Appends the text with every cell made safe to show: what a terminal is
// sent.
void glyph_safe(std::string_view s, std::string& out, bool ascii = false);

// The text for a log that a terminal may show later: each control
// character (C0, DEL, a byte 80h-9Fh that is not part of a UTF-8
// character, or U+0080-U+009F written in UTF-8) as its glyph; every other
// byte as it is. Appended to out.
void glyph_log_safe(std::string_view s, std::string& out, bool ascii = false);

// The number of columns the platform's terminals draw ch in: 1, or 2 for
// a wide character; 0 for one that takes no column of its own (a
// combining mark, a zero-width character) or that the console cannot
// show in cells of its own. The platform's own file answers it.
int glyph_width(char32_t ch);
