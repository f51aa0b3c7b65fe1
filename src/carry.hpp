// What a writer adds to an old file as its copy takes its name, carried
// over to the copy.
#pragma once

#include "dtou.hpp"

// Writers wait both for the old file of the swapped copy `c`, which they
// reached through the name just before the swap, and for the copy, which
// they reached through it after: neither has written yet.  The copy keeps
// the name.  The old file's writers go first; once they are gone (a
// second at most), what they added to the old file goes, without its
// 0x1A, to the end of the copy, beside what the copy's own writers add
// once they go on, and the old file goes.  True then; false where the old
// file changed in any other way, or its writers stay: then both stay,
// the old file under the working name.  Both leases are given up either
// way.
bool carry(group::copy& c);
