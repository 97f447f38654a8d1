# Run by `cmake --install`: writes the service unit with the folders of this installation
# into PREFIX/lib/systemd/system (below DESTDIR when one is set), where systemd finds it for
# the prefixes /usr and /usr/local.
foreach(kind BIN DOC)
  if(IS_ABSOLUTE "${DASKEL_${kind}_RELATIVE}")
    set(DASKEL_${kind}_DIR "${DASKEL_${kind}_RELATIVE}")
  else()
    set(DASKEL_${kind}_DIR "${CMAKE_INSTALL_PREFIX}/${DASKEL_${kind}_RELATIVE}")
  endif()
endforeach()
file(READ "${DASKEL_UNIT_TEMPLATE}" unit)
string(CONFIGURE "${unit}" unit @ONLY)
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(file "${folder}/daskel-handler@.service")
message(STATUS "Installing: ${file}")
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${file}" "${unit}")
file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
