# Read by cpack once for each generator: the .tar.gz archives unpack into
# one folder (the package file name's), and the Debian changelogs go only
# into the .deb packages.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL quarvel tools)
endif()
