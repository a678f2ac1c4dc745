# The Debian packages, two from one build (the components of
# VelotrixInstall.cmake):
#   velotrix         the program, its manual page and its README
#   libvelotrix-dev  the network layer, the volume-rendering nodes and the
#                    performance graph node as static libraries for other
#                    Coin programs, with headers and the CMake package
# The program's dependencies are worked out from the binary by
# dpkg-shlibdeps, so installing it with apt pulls in the runtime libraries
# it links. scripts/package.sh builds both in Release.
set(VELOTRIX_PACKAGE_CONTACT "Velotrix developers <velotrix@localhost>"
  CACHE STRING "Maintainer field of the Debian packages (Name <address>)")
# Build folders configured when the default had no address keep that one.
if(VELOTRIX_PACKAGE_CONTACT STREQUAL "Velotrix developers")
  set_property(CACHE VELOTRIX_PACKAGE_CONTACT PROPERTY VALUE
    "Velotrix developers <velotrix@localhost>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velotrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELOTRIX_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELOTRIX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL
  ${VELOTRIX_PROGRAM_COMPONENT} ${VELOTRIX_DEVELOPMENT_COMPONENT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

string(TOUPPER ${VELOTRIX_PROGRAM_COMPONENT} program)
set(CPACK_DEBIAN_${program}_PACKAGE_NAME velotrix)
set(CPACK_DEBIAN_${program}_PACKAGE_SECTION science)
set(CPACK_DEBIAN_${program}_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary above each package's description.
set(CPACK_DEBIAN_${program}_DESCRIPTION
  "Velotrix shows particles spiralling in a cyclotron in a 3D viewer window.
Several computers run it together as one group over TCP: each simulates its
own particles and every computer shows all of them.")

string(TOUPPER ${VELOTRIX_DEVELOPMENT_COMPONENT} development)
set(CPACK_DEBIAN_${development}_PACKAGE_NAME libvelotrix-dev)
set(CPACK_DEBIAN_${development}_PACKAGE_SECTION libdevel)
# What a program built against the static libraries links and what the
# CMake package finds: Coin, libsodium (the network layer) and OpenGL (the
# volume nodes).
set(CPACK_DEBIAN_${development}_PACKAGE_DEPENDS
  "libcoin-dev, libsodium-dev, libgl-dev")
set(CPACK_DEBIAN_${development}_PACKAGE_SUGGESTS "cmake")
set(CPACK_DEBIAN_${development}_DESCRIPTION
  "Velotrix's libraries for other Coin programs: the shared-scene network
layer (groups of computers that replicate Coin field changes by totally
ordered transactions over TCP), the volume-rendering nodes and the
performance graph node, as static libraries with their headers and a CMake
package: find_package(Velotrix).")

include(CPack)
