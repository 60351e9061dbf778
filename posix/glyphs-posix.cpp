// glyphs-posix.cpp: the width of a character on a POSIX terminal, as the C
// library's UTF-8 locale gives it.

#include <locale.h>
#include <wchar.h>

#include "services/glyphs.h"

int glyph_width(char32_t ch) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!utf8) return 1;
    locale_t old = uselocale(utf8);
    int w = wcwidth(wchar_t(ch));
    uselocale(old);
    return w == 1 || w == 2 ? w : 0;
}
