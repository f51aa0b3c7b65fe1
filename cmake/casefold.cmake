# cmake -DIN=CaseFolding.txt -DOUT=casefold.cpp -P casefold.cmake
#
# Writes Unicode's simple case folding as a C++ table: every code point
# that the entries of status C (common) and S (simple) of CaseFolding.txt
# change, with what it becomes, in ascending order, for the matcher's
# binary search.  Status F (full folding, as of U+00DF to "ss") and T
# (Turkic) are left out: a character folds to one character or to itself.
#
# A table made from Unicode's own file, rather than a library: the folding
# must not depend on the locale, and must be the same on every host, and
# no library that does it (ICU, libunistring) comes as simply to a static
# Windows build as these few kilobytes.  A script, not a program, so that a
# cross build makes the table on the machine that builds.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "${IN} not found: install Unicode's data (Debian: unicode-data)")
endif()

file(STRINGS "${IN}" head LIMIT_COUNT 1)
string(REGEX REPLACE "^# *" "" head "${head}")
file(STRINGS "${IN}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(rows)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  set(from "${CMAKE_MATCH_1}")
  set(to "${CMAKE_MATCH_2}")
  # Padded to the same width, the hexadecimal numbers sort as numbers.
  string(LENGTH "${from}" len)
  while(len LESS 6)
    string(PREPEND from "0")
    math(EXPR len "${len} + 1")
  endwhile()
  list(APPEND rows "${from}:${to}")
endforeach()
list(SORT rows)
list(LENGTH rows count)
# Unicode 15 has some 1,450 such entries; far fewer means another file.
if(count LESS 1000)
  message(FATAL_ERROR "${IN}: only ${count} foldings of status C or S")
endif()

set(body "")
set(last "")
foreach(row IN LISTS rows)
  string(REPLACE ":" ";" pair "${row}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(from STREQUAL last)
    message(FATAL_ERROR "${IN}: U+${from} folds twice")
  endif()
  set(last "${from}")
  string(APPEND body "    {0x${from}, 0x${to}},\n")
endforeach()

file(WRITE "${OUT}.tmp"
"// Made by cmake/casefold.cmake from ${head}: do not edit.
#include \"dos/casefold.hpp\"

namespace dos {

const foldpair foldtable[] = {
${body}};

const std::size_t foldcount = sizeof foldtable / sizeof foldtable[0];

}  // namespace dos
")
file(RENAME "${OUT}.tmp" "${OUT}")
