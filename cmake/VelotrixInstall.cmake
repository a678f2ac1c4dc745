# Install rules for the libraries that other Coin programs can use (the
# network layer, the volume nodes, the performance graph node) and the CMake
# package config that finds them:
#
#   find_package(Velotrix 0.1 REQUIRED COMPONENTS network volume perfgraph)
#   target_link_libraries(app PRIVATE Velotrix::network Velotrix::perfgraph)
#
# Each library is one component with its own export file, so a program pulls
# in only the dependencies of what it asks for.
include(CMakePackageConfigHelpers)

set(VELOTRIX_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velotrix)
set_property(GLOBAL PROPERTY VELOTRIX_INSTALLED_COMPONENTS "")

# velotrix_install_library(<target> <component> HEADERS <public headers...>
#                          DEPENDS <packages...>)
#
# DEPENDS names every package that the installed config must find before the
# component's targets can be used: those of the library's PUBLIC links, and
# of its PRIVATE ones too while it is a static library (their link
# requirements go with it). Header-only dependencies linked as
# $<BUILD_INTERFACE:...> stay inside the build and need no entry.
#
# Installs the library as Velotrix::<component> and its public headers into
# include/velotrix/<component>, which becomes its include directory there, so
# an outside program includes them as the project's own code does
# (#include "SoNetwork.h"). The target must give the folder of its public
# headers as a $<BUILD_INTERFACE:...> include directory.
function(velotrix_install_library target component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS;DEPENDS")
  if(NOT arg_HEADERS)
    message(FATAL_ERROR "velotrix_install_library(${target}): no HEADERS")
  endif()
  set(header_dir ${CMAKE_INSTALL_INCLUDEDIR}/velotrix/${component})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${header_dir}>)

  string(SUBSTRING ${component} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${component} 1 -1 rest)
  set(export_set Velotrix${first}${rest}Targets)

  install(TARGETS ${target} EXPORT ${export_set}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${header_dir})
  install(EXPORT ${export_set}
    NAMESPACE Velotrix::
    FILE ${export_set}.cmake
    DESTINATION ${VELOTRIX_CONFIG_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY VELOTRIX_INSTALLED_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY VELOTRIX_DEPENDS_${component} ${arg_DEPENDS})
endfunction()

# Writes and installs VelotrixConfig.cmake and its version file. Called once
# after every library was added.
function(velotrix_install_package_config)
  get_property(components GLOBAL PROPERTY VELOTRIX_INSTALLED_COMPONENTS)
  set(VELOTRIX_COMPONENTS ${components})
  set(VELOTRIX_COMPONENT_DEPENDENCIES "")
  foreach(component IN LISTS components)
    get_property(depends GLOBAL PROPERTY VELOTRIX_DEPENDS_${component})
    string(APPEND VELOTRIX_COMPONENT_DEPENDENCIES
      "set(_velotrix_${component}_dependencies ${depends})\n")
  endforeach()
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/VelotrixConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VelotrixConfig.cmake
    INSTALL_DESTINATION ${VELOTRIX_CONFIG_INSTALL_DIR})
  # Before 1.0 a new minor version may change the libraries' interfaces.
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/VelotrixConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/VelotrixConfig.cmake
    ${PROJECT_BINARY_DIR}/VelotrixConfigVersion.cmake
    DESTINATION ${VELOTRIX_CONFIG_INSTALL_DIR})
endfunction()
