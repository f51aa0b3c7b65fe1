// An index of the copies that wait in a group, so that looking one up
// costs the same however many wait: by directory and name (is this file
// named again?), and by file (which later copies are of the same file,
// reached by another of its names?).
#pragma once

#include "dos/dos.hpp"

class waiting {
public:
    // Up to `max` copies, numbered 0 to max - 1 in the order they were added.
    enum { max = 1024 };

    waiting() { clear(); }

    // Forgets every copy.
    void clear();

    // Adds copy `i`, the entry `name` of the directory `dir`, of the file
    // `id`.  `i` is one more than the copy added last (0 after clear()), and
    // `name` must stay as it is until the next clear().
    void add(int i, int dir, const char* name, const dos::fileid& id);

    // The copy that is the entry `name` of `dir`, or -1.
    int find(int dir, const char* name) const;

    // The first copy after `i` that is of the same file as `i`, or -1.
    int nextsame(int i) const { return same_[i]; }

private:
    // Twice as many slots as copies: a probe ends soon.
    enum { slots = 2 * max };
    static unsigned hash(int dir, const char* name);
    static unsigned hash(const dos::fileid& id);

    struct entry {
        int dir;
        const char* name;
    };
    int n_ = 0;
    entry copies_[max];
    dos::fileid ids_[max];
    int same_[max];
    int last_[max];      // of each copy's file, the copy added last
    int byname_[slots];  // copy + 1, or 0 for a free slot
    int byfile_[slots];  // the file's first copy + 1, or 0
};
