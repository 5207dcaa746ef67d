# Debian packages: `cpack -G DEB` in a build folder makes one package per
# install component (cmake/install.cmake):
#   libkelvarin-usbipN   the shared library, named by its SONAME's number;
#                        Depends from dpkg-shlibdeps, and a shlibs file so
#                        that packages built against it depend on it
#   libkelvarin-usbip-dev  header, development link, pkg-config and CMake
#   kelvarin             the command, its man page, completion, systemd
#                        units, configuration file (a conffile) and schemas
# The packages install where the tree was configured to: build them from a
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr (scripts/build-debs).
set(KELVARIN_LIB_PACKAGE libkelvarin-usbip${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME kelvarin-usbip)
set(CPACK_PACKAGE_VENDOR kelvarin-usbip)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kelvarin-usbip maintainers <kelvarin-usbip@localhost>")
# Each package's description is its own: a synopsis line, then the text
# (no common summary, which CPack would put in front of every one).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL lib dev command)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_COMMAND_DEPENDS lib)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The command links the library of this very build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A component's dependency on another is exact: the three come together.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${KELVARIN_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# A shlibs file (only the library has a SONAME), so that packages built
# against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "USB/IP sharing, listing and pairing library
kelvarin-usbip enumerates the local USB devices, runs a sharing server that
answers USB/IP device-list and import requests (protocol 0x0111) behind
optional TLS and a password and carries an imported device's USB traffic,
lists and imports a remote server's devices, attaches them through the
kernel's vhci-hcd, serves stock USB/IP clients through a local gateway, and
runs a rendezvous relay through which a client reaches a server by a
six-character pairing code.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvarin-usbip-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "USB/IP sharing, listing and pairing library (development files)
The C header (kelvarin-usbip/usbip.h), the development link, a pkg-config
file (kelvarin-usbip) and a CMake package (find_package(kelvarin-usbip))
for building hosts of the kelvarin-usbip library.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME kelvarin)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
# The server unit's reload runs /bin/kill, which procps brings; dpkg-shlibdeps
# adds the libraries.
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_COMMAND_DESCRIPTION "share USB devices over TCP and find them by a pairing code
The kelvarin command lists local USB devices, runs a sharing server (with
USB traffic for imported devices) or a rendezvous relay, lists the devices
of a server directly or by its pairing code, attaches a remote device to
this machine through vhci-hcd, and runs a local gateway for stock USB/IP
clients. The package brings its man page, bash and zsh completion,
the systemd units kelvarin-serve.service and kelvarin-relay.service (not
enabled) and their configuration file, and JSON Schemas of what it prints.")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/conffiles.in
  ${PROJECT_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_COMMAND_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_COMMAND_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
