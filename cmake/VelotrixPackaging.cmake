# The Debian package: the program, its manual page, and the libraries with
# their headers and package config, in one velotrix_<version>_<arch>.deb.
# Its dependencies are worked out from the binaries by dpkg-shlibdeps, so
# installing it with apt pulls in the runtime libraries the program links.
# scripts/package.sh builds it in Release.
set(VELOTRIX_PACKAGE_CONTACT "Velotrix developers" CACHE STRING
  "Maintainer field of the Debian package (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velotrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELOTRIX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Velotrix shows particles spiralling in a cyclotron in a 3D viewer window. \
Several computers run it together as one group over TCP: each simulates its \
own particles and every computer shows all of them. The package also holds \
the network layer, the volume-rendering nodes and the performance graph node \
as static libraries for other Coin programs, with headers and a CMake \
package config (find_package(Velotrix)).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building against the installed libraries needs Coin's headers and CMake.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libcoin-dev, cmake")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
