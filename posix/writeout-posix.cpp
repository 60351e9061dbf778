// writeout-posix.cpp: the copy's write-out, and the flush beside the run.
//
// The copy's write-out is started every few MiB, so that the disk works
// while the copy goes on instead of all at the final sync. Where the copy
// can be flushed without stalling the reads of the source, the flush is
// the flusher's, a thread beside the run's own; elsewhere the write-out is
// only started, and the sync step waits for it.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "posix/copy-posix.h"
#include "posix/posix.h"
#include "services/files.h"

namespace {

// The copy's write-out is started every so many bytes, so that the disk
// works while the copy goes on instead of all at the final sync. Where the
// source is not read from the destination's device, the write-out is a
// flush to the device beside the copy (the flusher's), which neither waits
// for the device's queue nor leaves the device's own cache to the end.
const off_t WRITEOUT_EVERY = 8 << 20;
// On one device, a flush beside the copy needs so many bytes of what the
// copy reads next in memory: a read behind the flush would wait for it.
const off_t IN_MEMORY_AHEAD = 64 << 20;

// The flusher: one thread beside the run's own, which only ever calls
// fdatasync on the copy under way when asked to, and keeps the first error
// for the sync step to report (a write-back error is told only once per
// open file, so the final fsync alone would miss it). It is made once and
// lives as long as the process, so that no end of the process waits on it.
struct Flusher {
    std::mutex lock;
    std::condition_variable wake, done;
    int fd = -1;       // the copy to flush, -1 for none asked
    off_t upto = 0;    // the copy's bytes written by the time it was asked
    bool busy = false;
    int error = 0;
    bool started = false;
};

// Never destroyed: the exit must not wait for the thread that waits on it.
Flusher& flusher = *new Flusher;

void flusher_loop() {
    std::unique_lock<std::mutex> hold(flusher.lock);
    for (;;) {
        flusher.wake.wait(hold, [] { return flusher.fd >= 0; });
        int fd = flusher.fd;
        const off_t upto = flusher.upto;
        flusher.fd = -1;
        flusher.busy = true;
        hold.unlock();
        int code = call_fdatasync(fd) == 0 ? 0 : errno;
        // What was written before the flush began is on the disk now, for
        // a read-back to take.
        if (code == 0) readback_allow(upto);
        hold.lock();
        if (code != 0 && code != EINVAL && flusher.error == 0) flusher.error = code;
        flusher.busy = false;
        flusher.done.notify_all();
    }
}

// Asks for a flush of fd beside the run, upto bytes of it written; one
// already under way or asked for is enough.
void flush_beside(int fd, off_t upto) {
    std::lock_guard<std::mutex> hold(flusher.lock);
    if (!flusher.started) {
        call_start_thread(flusher_loop);
        flusher.started = true;
    }
    if (flusher.busy || flusher.fd >= 0) return;
    flusher.fd = fd;
    flusher.upto = upto;
    flusher.wake.notify_one();
}

}  // namespace

// Waits until no flush is under way; the first error kept, or 0.
int writeout_settled() {
    std::unique_lock<std::mutex> hold(flusher.lock);
    if (!flusher.started) return 0;
    flusher.done.wait(hold, [] { return !flusher.busy && flusher.fd < 0; });
    int code = flusher.error;
    flusher.error = 0;
    return code;
}

namespace {

// True when the next bytes of the source, as many as a flush beside the
// copy takes to go by, are all in memory: while the flush holds the
// device, reading them waits for nothing, wherever the source lies. Where
// the kernel cannot say, or less is left (the copy's own sync follows
// soon), false.
bool writeout_cached_ahead() {
    if (move.source_fd < 0 || move.source.st_size - move.written < IN_MEMORY_AHEAD) return false;
    bool cached = false;
    return call_cache_state(move.source_fd, move.written, IN_MEMORY_AHEAD, &cached, nullptr) == 0 && cached;
}

}  // namespace

// True when the source surely lies on another device than the copy: a
// source in memory, or two block devices of their own. A FUSE, network,
// loop or device-mapper file system may be read from the very device the
// copy goes to, and a flush beside the copy would stall its reads: there
// it is not done.
bool writeout_separate_devices(int source, int copy) {
    struct stat a, b;
    if (call_fstat(source, &a) != 0 || call_fstat(copy, &b) != 0 || a.st_dev == b.st_dev) return false;
    if (places_lease_blind(source) || places_lease_blind(copy)) return false;
    if (places_in_memory(source)) return !places_in_memory(copy);
    for (dev_t dev : {a.st_dev, b.st_dev}) {
        // A loop or device-mapper device may sit on any other.
        std::string block = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                            std::to_string(minor(dev));
        if (call_exists((block + "/loop").c_str()) != 0 || call_exists((block + "/dm").c_str()) != 0)
            return false;
    }
    return true;
}

void writeout_wrote(size_t n) {
    move_wrote(off_t(n));
    if (move.written - move.started_to >= WRITEOUT_EVERY) files_start_writeout();
}

namespace {

// False when none of the copy's bytes since the write-out last began is
// in memory waiting to be written: what the kernel copied by sharing the
// source's extents never is. Where the kernel cannot say, true.
bool writeout_anything_dirty() {
    bool dirty = true;
    if (call_cache_state(move.copy_fd, move.started_to, move.written - move.started_to, nullptr, &dirty) != 0)
        return true;
    return dirty;
}

}  // namespace

void files_start_writeout() {
    if (move.copy_fd < 0 || move.written == move.started_to || move.copy_in_memory) return;
    // Copied in the kernel where the file system can share extents, the
    // bytes are shared, not written: then there is nothing to start, and
    // the look ahead below (a count of the source's pages in memory over
    // 64 MiB) is not needed.
    if (move.in_kernel && move.shares_extents && !writeout_anything_dirty()) {
        move_started_to_written();
        return;
    }
    if (move.flush_beside || writeout_cached_ahead()) {
        // One flush under way is enough: it takes all that is written by
        // the time it starts, and the next one the rest.
        flush_beside(move.copy_fd, move.written);
    } else {
        // Only started: the wait for it is the sync's, whose failure is
        // reported.
        call_sync_range(move.copy_fd, move.started_to, move.written - move.started_to);
    }
    move_started_to_written();
}
