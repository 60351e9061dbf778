// pieces-posix.cpp: a move's reads ahead and writes behind.
//
// The copy is made of 16 KiB blocks, and each block is one step of the
// move: counted on the progress line, paced by the throttle, a break taken
// between two of them. How many bytes one system call moves is the file
// service's own choice: the source is read ahead and the copy written
// behind in pieces of several blocks, so that a GiB costs a few hundred
// calls instead of 131 072. Up to the last throttle point no piece crosses
// the next one: the blocks before a pause are on their way to the device
// before it, and the pause still paces the device. A failure met in a
// piece is reported as the block it concerns would have reported it: a
// read's at the block whose bytes it did not get, a write's at the step
// that writes the piece out.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files.h"
#include "services/syserr.h"

namespace {

// A piece past the last throttle point: 1 MiB, so that the calls
// cost nothing beside the bytes, and the two buffers stay small.
const size_t PIECE = 1u << 20;

// The blocks between two throttle points, and the last point's end.
const off_t PACED_STEP = off_t(COPY_BLOCK) * THROTTLE_EVERY;
const off_t PACED_END = off_t(COPY_BLOCK) * THROTTLE_LAST;

// Read ahead: the source's bytes from `ahead_at`, of which `used` went to
// the copy; the read that stopped short of the piece's end, with its
// error (0 at the end of the file).
std::vector<unsigned char> ahead;
size_t ahead_have = 0, ahead_used = 0;
off_t ahead_at = 0;
bool ahead_stopped = false;
int ahead_error = 0;

// Written behind: the copy's bytes from move.written on.
std::vector<unsigned char> behind;
size_t behind_have = 0;

// Fills the read-ahead buffer afresh from the source's offset `at`, with
// at least n bytes where the file has them.
void read_ahead(size_t n) {
    const off_t at = ahead_at + off_t(ahead_used);
    size_t keep = ahead_have - ahead_used;
    if (keep > 0) std::memmove(ahead.data(), ahead.data() + ahead_used, keep);
    ahead_at = at;
    ahead_used = 0;
    ahead_have = keep;
    if (ahead_stopped) return;
    const off_t end = pieces_end(at + off_t(keep), false);
    const size_t want = std::max(n, keep + size_t(std::max<off_t>(end - at - off_t(keep), 0)));
    if (ahead.size() < want) ahead.resize(want);
    while (ahead_have < want) {
        ssize_t r = call_read(move.source_fd, ahead.data() + ahead_have, want - ahead_have);
        // A stop asked for is taken now, not at the block it would cut.
        if (r < 0 && errno == EINTR) syserr_raise(OP_READ_BYTES, EINTR);
        if (r <= 0) {
            ahead_stopped = true;
            ahead_error = r < 0 ? errno : 0;
            return;
        }
        ahead_have += size_t(r);
    }
}

// Writes n bytes of the copy, the file closed first when it fails, as
// after a disk that filled.
void write_out(const unsigned char* buf, size_t n) {
    if (n == 0) return;
    if (call_write_all(move.copy_fd, buf, n) != 0) {
        int code = errno;
        move_close_copy();
        syserr_raise(OP_WRITE_BYTES, code);
    }
    writeout_wrote(n);
}

// True (and the file's offset moved past it) when the block of zero bytes
// at the copy's end can be left a hole, as a sparse source has.
bool skip_zeros() {
    if (call_lseek(move.copy_fd, off_t(COPY_BLOCK), SEEK_CUR) < 0) return false;
    move_wrote(off_t(COPY_BLOCK));
    return true;
}

bool all_zero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

off_t pieces_end(off_t at, bool whole) {
    off_t end = at < PACED_END ? (at / PACED_STEP + 1) * PACED_STEP
                               : whole ? move.length : at + off_t(PIECE);
    return move.length >= 0 && end > move.length ? std::max(move.length, at) : end;
}

void pieces_start(off_t at) {
    ahead_have = ahead_used = 0;
    ahead_at = at;
    ahead_stopped = false;
    ahead_error = 0;
    behind_have = 0;
}

void pieces_read(unsigned char* buf, size_t n) {
    if (ahead_have - ahead_used < n) read_ahead(n);
    if (ahead_have - ahead_used < n) {
        if (ahead_error != 0) syserr_raise(OP_READ_BYTES, ahead_error);
        // The file ends before its length said: it shrank under the copy.
        failure_raise(ERR_PAST_END, OP_READ_BYTES);
    }
    std::memcpy(buf, ahead.data() + ahead_used, n);
    ahead_used += n;
}

void pieces_write(const unsigned char* buf, size_t n) {
    if (behind.size() < behind_have + n) behind.resize(std::max(behind_have + n, PIECE));
    std::memcpy(behind.data() + behind_have, buf, n);
    behind_have += n;
    if (move.written + off_t(behind_have) >= pieces_end(move.written, false)) pieces_flush();
}

void pieces_flush() {
    if (behind_have == 0 || move.copy_fd < 0) return;
    const size_t have = behind_have;
    behind_have = 0;
    // Whole blocks of zero bytes become holes; the rest is written in as
    // few calls as the holes allow. hole: the bytes left a hole since the
    // last that were written.
    size_t from = 0, at = 0, hole = 0;
    while (at < have) {
        const size_t n = std::min(size_t(COPY_BLOCK), have - at);
        const bool block = n == size_t(COPY_BLOCK) &&
                           (move.written + off_t(at - from)) % off_t(COPY_BLOCK) == 0;
        at += n;
        if (!block || !all_zero(behind.data() + at - n, n)) continue;
        write_out(behind.data() + from, at - n - from);
        if (at - n > from) hole = 0;
        if (skip_zeros()) {
            hole += n;
            from = at;
        } else {
            from = at - n;
        }
    }
    if (have > from) hole = 0;
    write_out(behind.data() + from, have - from);
    // The file is made as long as the holes at its end: it has its length
    // whatever follows. Where it cannot be, the zeros are written.
    if (hole > 0 && call_ftruncate(move.copy_fd, move.written) != 0) {
        if (call_lseek(move.copy_fd, -off_t(hole), SEEK_CUR) < 0) syserr_raise(OP_WRITE_BYTES, errno);
        move_wrote(-off_t(hole));
        write_out(behind.data() + have - hole, hole);
    }
}
