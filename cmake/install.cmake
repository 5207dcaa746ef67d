# Install rules: the shared library (with its SONAME links), the header in a
# directory of its own, the kelvarin command, a pkg-config file and a CMake
# package with the imported target kelvarin-usbip::kelvarin-usbip.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVARIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvarin-usbip)

# The header's name is generic, so it lives in include/kelvarin-usbip/.
install(TARGETS kelvarin-usbip EXPORT kelvarin-usbip-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvarin-usbip)
install(FILES ${PROJECT_SOURCE_DIR}/include/usbip.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvarin-usbip)

# An installed kelvarin finds the library beside it wherever the prefix is.
file(RELATIVE_PATH KELVARIN_BIN_TO_LIB
  /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(kelvarin PROPERTIES INSTALL_RPATH "$ORIGIN/${KELVARIN_BIN_TO_LIB}")
install(TARGETS kelvarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The .pc file locates the prefix from its own place, so it stays right under
# `cmake --install --prefix` and when the tree is moved.
file(RELATIVE_PATH KELVARIN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvarin-usbip.pc.in
  ${PROJECT_BINARY_DIR}/kelvarin-usbip.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvarin-usbip.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT kelvarin-usbip-targets NAMESPACE kelvarin-usbip::
  FILE kelvarin-usbip-targets.cmake DESTINATION ${KELVARIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvarin-usbip-config.cmake.in
  ${PROJECT_BINARY_DIR}/kelvarin-usbip-config.cmake
  INSTALL_DESTINATION ${KELVARIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvarin-usbip-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvarin-usbip-config.cmake
  ${PROJECT_BINARY_DIR}/kelvarin-usbip-config-version.cmake
  DESTINATION ${KELVARIN_CMAKE_DIR})
