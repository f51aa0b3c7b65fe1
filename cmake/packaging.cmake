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
  # The licence is the one of the Debian package's copyright file: its
  # holder and the text of its License paragraph.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright copyright)
  set(licence "")
  set(inlicence OFF)
  foreach(line IN LISTS copyright)
    if(line MATCHES "^Copyright: (.*)$" AND licence STREQUAL "")
      set(holder "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^License: ")
      set(inlicence ON)
      string(APPEND licence "MIT License (Expat)\n\nCopyright (c) ${holder}\n\n")
    elseif(inlicence AND line MATCHES "^ \\.$")
      string(APPEND licence "\n")
    elseif(inlicence AND line MATCHES "^ (.*)$")
      string(APPEND licence "${CMAKE_MATCH_1}\n")
    elseif(inlicence)
      set(inlicence OFF)
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSE.txt CONTENT "${licence}"
    NEWLINE_STYLE CRLF)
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
  set(CPACK_UNCTRLZ_COPYRIGHT ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright)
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
  "the old or the new content at every instant. The program prints"
  "nothing; its exit status tells whether every file was rewritten.")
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
