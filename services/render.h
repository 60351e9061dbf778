// render.h: brings a terminal up to date with the screen model.
//
// The renderer remembers what the terminal already shows (cells, cursor,
// drawing colours) and sends only the differences, with absolute cursor
// positioning and the 16 text-mode colours mapped to the terminal's 16 ANSI
// colours. The window is the terminal's scroll region, so that the model's
// scrolls are repeated as scrolls and the last row never moves. Clearing and
// scrolling rely on the terminal filling blanked cells with the current
// background colour, as ANSI terminals do.

#pragma once

#include <string>
#include <vector>

#include "services/screen.h"

// What the terminal is known to show.
struct RenderShadow {
    int rows = 0, cols = 0;
    std::vector<ScreenCell> cells;
    int row = -1, col = -1;  // -1: the terminal's cursor is not known
    int attr = -1;           // -1: the drawing colours are not known
    bool started = false;    // cursor hidden and scroll region set
    bool ended = false;      // the terminal has been handed back
};

// Forgets what the terminal shows: the next flush starts from nothing.
void render_reset(RenderShadow& t, const Screen& s);

// Appends to out the bytes that make the terminal show s; empties the
// model's journal. Nothing is appended while the model is not yet owned.
void render_flush(RenderShadow& t, Screen& s, std::string& out);

// Appends the bytes that hand the terminal back: scroll region and drawing
// colours reset, cursor shown at the model's cursor. The cells stay.
void render_end(RenderShadow& t, const Screen& s, std::string& out);
