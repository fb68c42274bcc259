# Run by CPack once the files are staged: lists every staged file below /etc
# as a conffile, so that dpkg keeps a user's change to it on an upgrade and
# does not leave it behind on a purge.
file(GLOB_RECURSE vexaro_etc_files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
list(SORT vexaro_etc_files)
list(TRANSFORM vexaro_etc_files PREPEND "/")
list(JOIN vexaro_etc_files "\n" vexaro_conffiles)
if(vexaro_conffiles)
  string(APPEND vexaro_conffiles "\n")
endif()
file(WRITE "${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}" "${vexaro_conffiles}")
