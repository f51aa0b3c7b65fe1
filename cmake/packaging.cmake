# The manual page, its install rule, and the Debian package built by CPack.
# PROJECT_VERSION is the one source of the version: the page's footer, the
# package and its changelog all take it from here.

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/unctrlz.1
  ${CMAKE_CURRENT_BINARY_DIR}/doc/unctrlz.1 @ONLY)
if(WIN32)
  # Windows has no man: the ZIP carries a text of its own, written for
  # Windows, and the licence, both with the CR LF line ends that Notepad
  # and type show as lines everywhere.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/unctrlz-windows.txt
    ${CMAKE_CURRENT_BINARY_DIR}/doc/unctrlz.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
    ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/unctrlz.txt
    ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME unctrlz-${PROJECT_VERSION}-win64)
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/unctrlz.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Files that only the package carries; the staging script puts them in.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
  set(CPACK_UNCTRLZ_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
  # The licence of LICENSE in Debian's machine-readable form: the holder
  # of its Copyright line, and the text after it as the License field's
  # lines, each indented by a space, a blank line as " .".
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
  set(UNCTRLZ_HOLDER "")
  set(UNCTRLZ_LICENCE "")
  foreach(line IN LISTS licence)
    if(UNCTRLZ_HOLDER STREQUAL "")
      if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(UNCTRLZ_HOLDER "${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "")
      if(NOT UNCTRLZ_LICENCE STREQUAL "")
        string(APPEND UNCTRLZ_LICENCE " .\n")
      endif()
    else()
      string(APPEND UNCTRLZ_LICENCE " ${line}\n")
    endif()
  endforeach()
  if(UNCTRLZ_HOLDER STREQUAL "" OR UNCTRLZ_LICENCE STREQUAL "")
    message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the licence")
  endif()
  string(REGEX REPLACE "\n$" "" UNCTRLZ_LICENCE "${UNCTRLZ_LICENCE}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
  set(CPACK_UNCTRLZ_COPYRIGHT ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/stage.cmake)

  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME unctrlz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "unctrlz developers")
set(CPACK_PACKAGE_CONTACT "unctrlz developers <unctrlz@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "rewrite files in place without their Ctrl-Z (0x1A) bytes")
# One paragraph, wrapped as the control file wants it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "unctrlz removes every byte 0x1A, the end-of-file mark of MS-DOS text"
  "files, from the files that its arguments name, and keeps each file's"
  "name, time stamps, owner, permissions and extended attributes."
  "Its arguments are DOS-style file specifications with the wildcards"
  "* and ?, matched without regard to case. Each copy is flushed to disk"
  "and renamed over the original in one atomic step, so that the name holds"
  "the old or the new content at every instant. A success prints"
  "nothing; each failure is told in one line on standard error.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
