// render.h: brings a terminal up to date with the screen model.
//
// The renderer remembers what the terminal already shows (cells, cursor,
// drawing colours) and sends only the differences, with absolute cursor
// positioning and the 16 text-mode colours mapped to the terminal's 16 ANSI
// colours. A wide character is sent once, for its two cells, and the
// cursor is known to stand two columns on after it. The model's window scrolls are repeated as scrolls of the
// terminal's scroll region while it is set, and the last row never moves.
// Between two flushes the terminal is left in its default state but for
// the hidden cursor: no scroll region and no drawing colours stay set, so
// that a run killed outright leaves a usable terminal. Drawing afresh turns
// off origin mode and resets the scroll region first, whoever left them
// set, so that rows are absolute. A window smaller than
// the model shows its top left part; a larger one shows the model at its
// top left. Clearing and scrolling rely on the terminal filling blanked
// cells with the current background colour, as ANSI terminals do.

#pragma once

#include <string>
#include <vector>

#include "services/screen.h"

// What the terminal is known to show.
struct RenderShadow {
    int rows = 0, cols = 0;            // the model's size
    int view_rows = 0, view_cols = 0;  // the part of it the window shows
    std::vector<ScreenCell> cells;
    int row = -1, col = -1;  // -1: the terminal's cursor is not known
    int attr = -1;           // -1: the drawing colours are not known
    bool started = false;    // the cursor has been hidden
    bool ended = false;      // the terminal has been handed back
    bool repaint = false;    // the next flush clears the window, draws all
    bool colour = true;      // draw in colours (else the layout only)
    bool ascii = false;      // the terminal shows ASCII only
};

// Forgets what the terminal shows: the next flush starts from nothing.
void render_reset(RenderShadow& t, const Screen& s);

// The window is now rows x cols, or was drawn over (a resize, the run
// continued): the next flush clears it and draws what is visible.
void render_view(RenderShadow& t, int rows, int cols);

// Appends to out the bytes that make the terminal show s; empties the
// model's journal. Nothing is appended while the model is not yet owned.
void render_flush(RenderShadow& t, Screen& s, std::string& out);

// Appends the bytes that hand the terminal back: drawing colours reset,
// cursor shown at the model's cursor. The cells stay.
void render_end(RenderShadow& t, const Screen& s, std::string& out);
