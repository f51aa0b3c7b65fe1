/*
 * Two hash tables with linear probing, one by directory and name, one by file, hold copy numbers
 * plus one, so 0 ends a probe. Slots are emptied only all together by clear(), so no probe chain
 * breaks.
 */
#include "waiting.hpp"

#include <cstdint>
#include <cstring>

void waiting::clear() {
    n_ = 0;
    std::memset(byname_, 0, sizeof byname_);
    std::memset(byfile_, 0, sizeof byfile_);
}

unsigned waiting::hash(int dir, const char* name) {
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(dir);
    for (; *name != '\0'; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
    // The slot comes from the low 11 bits, so higher ones are folded in.
    return h ^ (h >> 15);
}

unsigned waiting::hash(const dos::fileid& id) {
    std::uint64_t h = (id.ino ^ (id.dev * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
    return static_cast<unsigned>(h ^ (h >> 32));
}

void waiting::add(int i, int dir, const char* name, const dos::fileid& id) {
    copies_[i] = {dir, name};
    ids_[i] = id;
    same_[i] = -1;
    n_ = i + 1;
    unsigned k = hash(dir, name) % slots;
    while (byname_[k] != 0) k = (k + 1) % slots;
    byname_[k] = i + 1;

    for (k = hash(id) % slots; byfile_[k] != 0; k = (k + 1) % slots) {
        const int first = byfile_[k] - 1;
        if (ids_[first] == id) {
            // Only the first copy's last_ is kept current: with 0 and 3 chained, adding 5 sets
            // same_[3] and last_[0] to 5.
            same_[last_[first]] = i;
            last_[first] = i;
            return;
        }
    }
    byfile_[k] = i + 1;
    last_[i] = i;
}

int waiting::find(int dir, const char* name) const {
    // Ends because at least half the slots stay free.
    for (unsigned k = hash(dir, name) % slots; byname_[k] != 0; k = (k + 1) % slots) {
        const entry& e = copies_[byname_[k] - 1];
        if (e.dir == dir && std::strcmp(e.name, name) == 0) return byname_[k] - 1;
    }
    return -1;
}
