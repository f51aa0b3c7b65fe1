# Run by CPack on the staged tree before it builds the package: Debian wants
# manual pages compressed with gzip -9n (no name, no time stamp, so that the
# package is reproducible), and a copyright file and a changelog in
# /usr/share/doc/<package>.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
if(NOT pages)
  message(FATAL_ERROR "no manual page in ${root}/share/man")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${page}: ${rc}")
  endif()
endforeach()

set(docdir "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(COPY "${CPACK_UNCTRLZ_COPYRIGHT}" DESTINATION "${docdir}")
file(COPY "${CPACK_UNCTRLZ_CHANGELOG}" DESTINATION "${docdir}")
execute_process(COMMAND gzip -9n "${docdir}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip -9n ${docdir}/changelog: ${rc}")
endif()
