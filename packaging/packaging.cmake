# Installation and packages. Two components, each a package of its own:
#   quarvel  the wrapper (static in a build of the `static` preset), its man
#            page, README.md with docs/ beside it (so that README's links
#            work where it is installed) and the changelog: what a project
#            ships, with no library dependency;
#   tools    client-sim, the VirtualBox stand-in under libexec/ (never on
#            the default PATH, so that it cannot shadow a real VirtualBox),
#            their man page, the demo, an example job and the guest kit
#            (make-guest.sh with guestkit/ beside it): for trying a job
#            on the administrator's own machine; dynamically linked.
# `cmake --install` installs both. cpack makes a .tar.gz and a .deb of each;
# each .deb also holds changelog.Debian.gz, Debian's form of the changelog.
#
# packaging/changelog.in is the changelog, newest entry first, a heading a
# release, "quarvel (VERSION) YYYY-MM-DD", then "  * " items. The newest
# heading says @PROJECT_VERSION@, filled in from project(), the one place the
# version is written; when it changes, write the old number into that
# heading and start a new entry above it.
include(GNUInstallDirs)
set(QUARVEL_STAND_IN_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quarvel/stand-in)
set(QUARVEL_MAINTAINER "quarvel maintainers <maintainers@quarvel.example.org>"
    CACHE STRING "The packages' maintainer, as \"Name <address>\"")
set(generated ${CMAKE_BINARY_DIR}/packaging)

# gzip -9n: no name or time stamp inside, so the same page gives the same
# bytes (Debian's form for man pages and changelogs).
function(quarvel_gzip source target)
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${source} failed")
  endif()
endfunction()

foreach(page quarvel client-sim)
  configure_file(man/${page}.1.in ${generated}/${page}.1 @ONLY)
  quarvel_gzip(${generated}/${page}.1 ${generated}/${page}.1.gz)
endforeach()

# The changelog, and in Debian's form: each heading becomes
# "quarvel (VERSION) unstable; urgency=medium", each entry ends with the
# maintainer and the date in RFC 5322 form.
configure_file(packaging/changelog.in ${generated}/changelog @ONLY)
file(STRINGS ${generated}/changelog lines)
set(debian "")
set(date "")
foreach(line IN LISTS lines)
  if(line MATCHES "^quarvel \\(([^)]+)\\) ([0-9]+-[0-9]+-[0-9]+)$")
    if(date)
      string(APPEND debian "\n -- ${QUARVEL_MAINTAINER}  ${date}\n\n")
    endif()
    execute_process(COMMAND date -u -R -d ${CMAKE_MATCH_2} OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "packaging/changelog.in: bad date in: ${line}")
    endif()
    string(APPEND debian "quarvel (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^  ")
    string(APPEND debian "${line}\n")
  endif()
endforeach()
if(NOT date)
  message(FATAL_ERROR "packaging/changelog.in has no entry")
endif()
string(APPEND debian "\n -- ${QUARVEL_MAINTAINER}  ${date}\n")
file(WRITE ${generated}/changelog.Debian "${debian}")
quarvel_gzip(${generated}/changelog.Debian ${generated}/changelog.Debian.gz)

install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quarvel)
install(FILES ${generated}/quarvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT quarvel)
install(FILES README.md ${generated}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT quarvel)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT quarvel)
install(FILES ${generated}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT quarvel_debian EXCLUDE_FROM_ALL)

install(TARGETS client-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS vbox-sim RUNTIME DESTINATION ${QUARVEL_STAND_IN_DIR} COMPONENT tools)
install(FILES ${generated}/client-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
install(PROGRAMS scripts/demo.sh scripts/make-guest.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/quarvel
        COMPONENT tools)
# The guest kit: make-guest.sh finds guestkit/ beside it.
install(DIRECTORY guestkit/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quarvel/guestkit COMPONENT tools)
install(FILES sim/client/example/vbox_job.xml sim/client/example/vm_image.vdi
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quarvel/example COMPONENT tools)
install(FILES ${generated}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarvel-tools COMPONENT tools_debian
        EXCLUDE_FROM_ALL)

# The packages: one a group, named NAME-VERSION-Linux-ARCH.
set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VENDOR "quarvel")
set(CPACK_PACKAGE_CONTACT "${QUARVEL_MAINTAINER}")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_QUARVEL_GROUP main)
set(CPACK_COMPONENT_QUARVEL_DEBIAN_GROUP main)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_COMPONENT_TOOLS_DEBIAN_GROUP tools)
set(CPACK_COMPONENTS_ALL quarvel quarvel_debian tools tools_debian)
# The .tar.gz has a top-level folder and no Debian changelog
# (packaging/cpack_per_generator.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_per_generator.cmake)
set(suffix "${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
# Both archives unpack into quarvel-VERSION-Linux-ARCH/, so that unpacked
# side by side they make one tree, as `cmake --install` does.
set(CPACK_PACKAGE_FILE_NAME "quarvel-${suffix}")
set(CPACK_ARCHIVE_MAIN_FILE_NAME "quarvel-${suffix}")
set(CPACK_ARCHIVE_TOOLS_FILE_NAME "quarvel-tools-${suffix}")
set(CPACK_DEBIAN_MAIN_FILE_NAME "quarvel-${suffix}.deb")
set(CPACK_DEBIAN_TOOLS_FILE_NAME "quarvel-tools-${suffix}.deb")
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME quarvel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quarvel-tools)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
string(CONCAT CPACK_DEBIAN_MAIN_DESCRIPTION
    "Runs volunteer-computing jobs inside VirtualBox VMs\n"
    "A job wrapper for a volunteer-computing client: it runs the job's computation in a\n"
    "VirtualBox virtual machine, driven only through VBoxManage, and supervises it. One\n"
    "static executable, without library dependencies.")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Tools to try quarvel jobs without a client or VirtualBox\n"
    "client-sim plays the volunteer-computing client for one slot; a VirtualBox stand-in\n"
    "(under /usr/libexec/quarvel/stand-in, not on the default PATH) plays VBoxManage; with\n"
    "a demo and an example job.")
# Only the tools are linked dynamically; the wrapper needs no library.
set(CPACK_DEBIAN_MAIN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS virtualbox)
# Under QEMU a job's network goes out through slirp4netns; its cap is set
# with tc.
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "slirp4netns, iproute2")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "quarvel (= ${PROJECT_VERSION})")
# Shipped stripped; build/static/driver/quarvel keeps the symbols for addr2line.
set(CPACK_STRIP_FILES ON)
include(CPack)
