# Install rules: the shared library (with its SONAME links), the header in a
# directory of its own, the kelvarin command, a pkg-config file and a CMake
# package with the imported target kelvarin-usbip::kelvarin-usbip; for the
# command also its man page, bash and zsh completion, systemd units, the
# configuration file and the JSON Schemas of what it prints.
#
# Three components, one Debian package each (cmake/packaging.cmake): lib
# (the shared library), dev (header, development link, pkg-config and CMake
# files) and command (everything else).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVARIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvarin-usbip)

# The header's name is generic, so it lives in include/kelvarin-usbip/.
install(TARGETS kelvarin-usbip EXPORT kelvarin-usbip-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvarin-usbip)
install(FILES ${PROJECT_SOURCE_DIR}/include/usbip.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvarin-usbip COMPONENT dev)

# An installed kelvarin finds the library beside it wherever the prefix is;
# in a directory the loader searches anyway (/usr/lib/...) it needs no path.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} KELVARIN_SYSTEM_LIBDIR)
if(KELVARIN_SYSTEM_LIBDIR EQUAL -1)
  file(RELATIVE_PATH KELVARIN_BIN_TO_LIB
    /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(kelvarin PROPERTIES INSTALL_RPATH "$ORIGIN/${KELVARIN_BIN_TO_LIB}")
endif()
install(TARGETS kelvarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
# Every Debian package carries its copyright file in a folder of its own
# name (share/doc/PACKAGE/copyright), made from the licence.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KELVARIN_LICENSE_TEXT)
string(STRIP "${KELVARIN_LICENSE_TEXT}" KELVARIN_LICENSE_TEXT)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
  ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
foreach(component_package lib:libkelvarin-usbip${PROJECT_VERSION_MAJOR} dev:libkelvarin-usbip-dev
        command:kelvarin)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The configuration file's folder: the prefix's sysconfdir, /etc for /usr
# (and /opt/...), else PREFIX/etc, which follows `cmake --install --prefix`.
set(KELVARIN_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvarin)
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(KELVARIN_CONF_DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/kelvarin)
else()
  set(KELVARIN_CONF_DESTINATION ${KELVARIN_CONFDIR})
endif()

# The man page, its version and paths from the project.
# Installed compressed, as Debian's policy asks (-n: no name or time in the
# header, so that builds are reproducible).
configure_file(${PROJECT_SOURCE_DIR}/docs/man/kelvarin.1.in ${PROJECT_BINARY_DIR}/man/kelvarin.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/kelvarin.1.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_BINARY_DIR}/man/kelvarin.1 > ${PROJECT_BINARY_DIR}/man/kelvarin.1.gz
  DEPENDS ${PROJECT_BINARY_DIR}/man/kelvarin.1 VERBATIM)
add_custom_target(man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/kelvarin.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/kelvarin.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)

# Completion where bash-completion and zsh look for it under the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/kelvarin.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvarin
  COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_kelvarin
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT command)

# The configuration file, and the units that name it and the installed
# command.
set(KELVARIN_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
  "Where the systemd units go, relative to the prefix or absolute")
set(KELVARIN_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KELVARIN_UNIT_CONFDIR ${KELVARIN_CONFDIR})
foreach(unit kelvarin-serve kelvarin-relay)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.service.in
    ${PROJECT_BINARY_DIR}/systemd/${unit}.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit}.service
    DESTINATION ${KELVARIN_SYSTEMD_UNITDIR} COMPONENT command)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/examples/kelvarin.conf
  DESTINATION ${KELVARIN_CONF_DESTINATION} COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/examples/kelvarin.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT command)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schema
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command FILES_MATCHING PATTERN "*.json")

# The .pc file locates the prefix from its own place, so it stays right under
# `cmake --install --prefix` and when the tree is moved.
file(RELATIVE_PATH KELVARIN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvarin-usbip.pc.in
  ${PROJECT_BINARY_DIR}/kelvarin-usbip.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvarin-usbip.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT kelvarin-usbip-targets NAMESPACE kelvarin-usbip::
  FILE kelvarin-usbip-targets.cmake DESTINATION ${KELVARIN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvarin-usbip-config.cmake.in
  ${PROJECT_BINARY_DIR}/kelvarin-usbip-config.cmake
  INSTALL_DESTINATION ${KELVARIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvarin-usbip-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvarin-usbip-config.cmake
  ${PROJECT_BINARY_DIR}/kelvarin-usbip-config-version.cmake
  DESTINATION ${KELVARIN_CMAKE_DIR} COMPONENT dev)
