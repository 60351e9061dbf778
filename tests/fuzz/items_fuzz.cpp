// items_fuzz.cpp: libFuzzer target for the item reader, fed the input as
// a configuration (two items) and as a listing (items to its end), and
// checking that every listing line built from an item reads back as it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "services/command.h"
#include "services/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    TextFile config;
    files_open_text_memory(config, text);
    std::string item;
    for (int i = 0; i < 2 && files_try_read_item(config, item); ++i) {
    }

    TextFile listing;
    files_open_text_memory(listing, text);
    size_t items = 0;
    while (!files_at_end(listing)) {
        if (!files_try_read_item(listing, item)) break;
        if (++items > size + 1) __builtin_trap();  // the reader must advance
        std::string line = command_listing_line(item);
        if (line.empty()) continue;
        TextFile back;
        files_open_text_memory(back, line);
        std::string again;
        if (!files_try_read_item(back, again) || again != item || !files_at_end(back))
            __builtin_trap();
    }
    return 0;
}
