// digest-posix.cpp: the digests of --verify, made beside the run.
//
// A SHA-256 runs at about the speed of a disk, so made in line it would
// add the whole of its time to each copy and to each read-back. The
// bytes are handed to a thread of its own instead, in order, through
// slots of a fixed size: the copy or the read goes on while the thread
// hashes what came before, and waits only when every slot is full. The
// thread calls nothing of the system and takes no signal; like the
// flusher it is made once and lives as long as the process.

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/posix.h"
#include "services/sha256.h"

namespace {

const size_t SLOT = 1 << 20;
const size_t SLOTS = 8;

struct Digester {
    std::mutex lock;
    std::condition_variable filled, emptied;
    std::vector<std::vector<unsigned char>> slots = std::vector<std::vector<unsigned char>>(SLOTS);
    size_t length[SLOTS] = {};
    size_t head = 0, tail = 0;  // slots handed over, and hashed
    size_t fill = 0;            // bytes in the slot being filled (head's)
    bool ending = false;        // every byte handed over
    bool started = false;
    Sha256 hash;
};

// Never destroyed: the exit must not wait for the thread that waits on it.
Digester& digester = *new Digester;

void digest_loop() {
    std::unique_lock<std::mutex> hold(digester.lock);
    for (;;) {
        digester.filled.wait(hold, [] { return digester.tail < digester.head || digester.ending; });
        if (digester.tail == digester.head) {
            digester.ending = false;
            digester.emptied.notify_all();
            continue;
        }
        const size_t slot = digester.tail % SLOTS;
        hold.unlock();
        sha256_add(digester.hash, digester.slots[slot].data(), digester.length[slot]);
        hold.lock();
        ++digester.tail;
        digester.emptied.notify_all();
    }
}

// Hands the slot being filled over to the thread.
void hand_over(std::unique_lock<std::mutex>& hold) {
    if (digester.fill == 0) return;
    digester.length[digester.head % SLOTS] = digester.fill;
    ++digester.head;
    digester.fill = 0;
    digester.filled.notify_one();
    digester.emptied.wait(hold, [] { return digester.head - digester.tail < SLOTS; });
}

}  // namespace

void digest_start() {
    std::unique_lock<std::mutex> hold(digester.lock);
    if (!digester.started) {
        for (auto& s : digester.slots) s.resize(SLOT);
        call_start_thread(digest_loop);
        digester.started = true;
    }
    // A digest left unfinished (a copy that stopped) is dropped.
    digester.emptied.wait(hold, [] { return digester.tail == digester.head; });
    digester.fill = 0;
    sha256_start(digester.hash);
}

void digest_add(const unsigned char* buf, size_t n) {
    std::unique_lock<std::mutex> hold(digester.lock);
    while (n > 0) {
        const size_t slot = digester.head % SLOTS;
        const size_t take = std::min(n, SLOT - digester.fill);
        std::memcpy(digester.slots[slot].data() + digester.fill, buf, take);
        digester.fill += take;
        buf += take;
        n -= take;
        if (digester.fill == SLOT) hand_over(hold);
    }
}

void digest_finish(unsigned char digest[32]) {
    std::unique_lock<std::mutex> hold(digester.lock);
    hand_over(hold);
    digester.ending = true;
    digester.filled.notify_one();
    digester.emptied.wait(hold, [] { return digester.tail == digester.head && !digester.ending; });
    sha256_finish(digester.hash, digest);
}
