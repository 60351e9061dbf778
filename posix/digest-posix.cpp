// digest-posix.cpp: the digests of --verify, made beside the run, and the
// read-back of a copy as it reaches the disk.
//
// A SHA-256 runs at about the speed of a disk, so made in line it would
// add the whole of its time to each copy and to each read-back. The
// bytes are handed to a thread of its own instead, in order, through
// slots of a fixed size: the copy or the read goes on while the thread
// hashes what came before, and waits only when every slot is full. There
// are two such digests, each with its thread: the source's, as its bytes
// pass to the copy, and the copy's, as they are read back.
//
// Where the copy is flushed beside the run (its source on another
// device), each flush puts the bytes written before it on the disk, and
// the reader, a third thread, reads those back at once, below the page
// cache and straight into the digest's slots (no byte of it is copied
// on its way to the hash), while the copy goes on: the copy's digest is
// then mostly made by the time the copy is synced, and only what the last
// flush had not reached is read after. Every byte is read back only once
// it is on the disk. The threads call nothing of the system but the
// reader's reads and take no signal; each is made once and lives as long
// as the process.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "posix/copy-posix.h"
#include "posix/posix.h"
#include "services/sha256.h"

namespace {

const size_t SLOT = 1 << 20;
const size_t SLOTS = 8;

struct Digester {
    std::mutex lock;
    std::condition_variable filled, emptied;
    unsigned char* slots[SLOTS] = {};  // aligned for direct I/O
    size_t length[SLOTS] = {};
    size_t head = 0, tail = 0;  // slots handed over, and hashed
    size_t fill = 0;            // bytes in the slot being filled (head's)
    bool ending = false;        // every byte handed over
    bool started = false;
    Sha256 hash;
};

// Never destroyed: the exit must not wait for the threads that wait on
// them.
Digester& source_digest = *new Digester;
Digester& back_digest = *new Digester;

void digest_loop(Digester& d) {
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        d.filled.wait(hold, [&d] { return d.tail < d.head || d.ending; });
        if (d.tail == d.head) {
            d.ending = false;
            d.emptied.notify_all();
            continue;
        }
        const size_t slot = d.tail % SLOTS;
        hold.unlock();
        sha256_add(d.hash, d.slots[slot], d.length[slot]);
        hold.lock();
        ++d.tail;
        d.emptied.notify_all();
    }
}

// Hands the slot being filled over to the thread.
void hand_over(Digester& d, std::unique_lock<std::mutex>& hold) {
    if (d.fill == 0) return;
    d.length[d.head % SLOTS] = d.fill;
    ++d.head;
    d.fill = 0;
    d.filled.notify_one();
    d.emptied.wait(hold, [&d] { return d.head - d.tail < SLOTS; });
}

void start(Digester& d) {
    std::unique_lock<std::mutex> hold(d.lock);
    if (!d.started) {
        for (auto& s : d.slots) s = static_cast<unsigned char*>(::operator new(SLOT, std::align_val_t(4096)));
        if (&d == &source_digest) call_start_thread([] { digest_loop(source_digest); });
        else call_start_thread([] { digest_loop(back_digest); });
        d.started = true;
    }
    // A digest left unfinished (a copy that stopped) is dropped.
    d.emptied.wait(hold, [&d] { return d.tail == d.head; });
    d.fill = 0;
    sha256_start(d.hash);
}

void add(Digester& d, const unsigned char* buf, size_t n) {
    std::unique_lock<std::mutex> hold(d.lock);
    while (n > 0) {
        const size_t slot = d.head % SLOTS;
        const size_t take = std::min(n, SLOT - d.fill);
        std::memcpy(d.slots[slot] + d.fill, buf, take);
        d.fill += take;
        buf += take;
        n -= take;
        if (d.fill == SLOT) hand_over(d, hold);
    }
}

// The slot to be filled in place, by a read straight into it, when it is
// the only way bytes reach the digest; commit hands its n bytes over.
unsigned char* claim(Digester& d) {
    std::lock_guard<std::mutex> hold(d.lock);
    return d.slots[d.head % SLOTS];
}

void commit(Digester& d, size_t n) {
    std::unique_lock<std::mutex> hold(d.lock);
    d.fill = n;
    hand_over(d, hold);
}

void finish(Digester& d, unsigned char digest[32]) {
    std::unique_lock<std::mutex> hold(d.lock);
    hand_over(d, hold);
    d.ending = true;
    d.filled.notify_one();
    d.emptied.wait(hold, [&d] { return d.tail == d.head && !d.ending; });
    sha256_finish(d.hash, digest);
}

// The reader of a copy's bytes once they are on the disk: one copy at a
// time, through a descriptor of its own opened for direct I/O.
// Read in steps of one slot, once at least 2 MiB are on the disk until the
// whole copy is: the flushes come a piece (320 KiB) apart.
const size_t STEP = SLOT, LEAST = 2 << 20, ALIGN = 4096;

struct Reader {
    std::mutex lock;
    std::condition_variable wake, done;
    int fd = -1;
    off_t read = 0;     // read back and handed to the copy's digest
    off_t allowed = 0;  // on the disk
    bool all = false;   // the whole copy is on the disk: read to its end
    bool abandon = false;
    bool busy = false;  // a read-back under way
    int error = 0;
    bool started = false;
};

Reader& reader = *new Reader;

void reader_loop() {
    std::unique_lock<std::mutex> hold(reader.lock);
    for (;;) {
        reader.wake.wait(hold, [] {
            return reader.busy && (reader.abandon || reader.all ||
                                   reader.allowed - reader.read >= off_t(LEAST));
        });
        if (reader.abandon) {
            reader.busy = false;
            reader.done.notify_all();
            continue;
        }
        // Whole aligned steps of what is on the disk; to the end once all is.
        size_t n = STEP;
        if (!reader.all) n = std::min(STEP, size_t((reader.allowed - reader.read) / off_t(ALIGN)) * ALIGN);
        const int fd = reader.fd;
        hold.unlock();
        ssize_t r = call_read_back(fd, claim(back_digest), n);
        const int code = errno;
        if (r > 0) commit(back_digest, size_t(r));
        hold.lock();
        if (r < 0 || (r == 0 && reader.all)) {
            reader.error = r < 0 ? code : 0;
            reader.busy = false;
            reader.done.notify_all();
            continue;
        }
        // An end before what is on the disk (a copy cut short by someone)
        // waits for the rest to be asked for, and the digests tell.
        if (r == 0) reader.allowed = reader.read;
        reader.read += r;
    }
}

}  // namespace

void digest_start() { start(source_digest); }
void digest_add(const unsigned char* buf, size_t n) { add(source_digest, buf, n); }
void digest_finish(unsigned char digest[32]) { finish(source_digest, digest); }

void readback_begin(int fd) {
    readback_abandon();
    start(back_digest);
    std::lock_guard<std::mutex> hold(reader.lock);
    if (!reader.started) {
        call_start_thread(reader_loop);
        reader.started = true;
    }
    reader.fd = fd;
    reader.read = reader.allowed = 0;
    reader.all = reader.abandon = false;
    reader.error = 0;
    reader.busy = true;
}

void readback_allow(off_t upto) {
    std::unique_lock<std::mutex> hold(reader.lock);
    if (!reader.busy || upto <= reader.allowed) return;
    // Its pages, clean now, leave the cache first: a file system may serve
    // a direct read from any still there (btrfs does). The reader goes on
    // meanwhile with what it was allowed before.
    const off_t from = reader.allowed;
    const int fd = reader.fd;
    hold.unlock();
    call_advise_drop(fd, from, upto - from);
    hold.lock();
    if (!reader.busy || reader.fd != fd || upto <= reader.allowed) return;
    reader.allowed = upto;
    reader.wake.notify_one();
}

int readback_end(unsigned char digest[32]) {
    std::unique_lock<std::mutex> hold(reader.lock);
    reader.all = true;
    reader.wake.notify_one();
    // A stop asked for meanwhile ends the read-back as it ends a read of
    // the source.
    while (reader.busy) {
        reader.done.wait_for(hold, std::chrono::milliseconds(20));
        if (reader.busy && call_stopping()) {
            reader.abandon = true;
            reader.wake.notify_one();
            reader.done.wait(hold, [] { return !reader.busy; });
            return EINTR;
        }
    }
    const int code = reader.error;
    hold.unlock();
    unsigned char spent[32];
    finish(back_digest, code ? spent : digest);
    return code;
}

void readback_abandon() {
    std::unique_lock<std::mutex> hold(reader.lock);
    if (!reader.busy) return;
    reader.abandon = true;
    reader.wake.notify_one();
    reader.done.wait(hold, [] { return !reader.busy; });
}
