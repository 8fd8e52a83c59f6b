# Run by `cmake --install`: writes the service unit with the binary's path
# under the prefix of this very install (`--prefix` may differ from the
# configured one), into a staging file of its own for each prefix and
# destination, and installs it like any other file. Set before it runs:
# TUSKELD_UNIT_TEMPLATE, TUSKELD_UNIT_STAGING, TUSKELD_UNIT_DIR and
# TUSKELD_SBINDIR (the last two absolute or relative to the prefix).
foreach(dir TUSKELD_UNIT_DIR TUSKELD_SBINDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(TUSKELD_SERVER_PATH "${TUSKELD_SBINDIR}/tuskeld")
string(MD5 staging "$ENV{DESTDIR}${TUSKELD_UNIT_DIR}${TUSKELD_SERVER_PATH}")
set(staging "${TUSKELD_UNIT_STAGING}/${staging}/tuskeld.service")
configure_file("${TUSKELD_UNIT_TEMPLATE}" "${staging}" @ONLY)
file(INSTALL DESTINATION "${TUSKELD_UNIT_DIR}" TYPE FILE FILES "${staging}")
