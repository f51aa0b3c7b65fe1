// What a writer adds to an old file as its copy takes its name, carried
// over to the copy.
#pragma once

#include "dtou.hpp"

// Writers wait for the old file of the swapped copy `c`, which they
// reached through the name just before the swap, while others may have
// the copy open, which they reached through the name after it.  The copy
// keeps the name.  The old file's writers go on; once they are gone (a
// second at most), what they added to the old file goes, without its
// 0x1A, to the end of the copy, beside what the copy's own writers add,
// and the old file goes.  True then; false where the old file changed in
// any other way, or its writers stay: then both stay, the old file under
// the working name.
bool carry(group::copy& c);
