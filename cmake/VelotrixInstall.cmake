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

# Which Debian package each installed file goes to (one CPack component
# each, see VelotrixPackaging.cmake). This is the one place that decides:
#   program      velotrix: the program, its manual page, its README with
#                the pictures the README shows
#   development  libvelotrix-dev: the libraries' headers, static libraries
#                and CMake package
# An install rule that names no component installs into the program's.
set(VELOTRIX_PROGRAM_COMPONENT program)
set(VELOTRIX_DEVELOPMENT_COMPONENT development)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME ${VELOTRIX_PROGRAM_COMPONENT})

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
      COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT})
  install(FILES ${arg_HEADERS} DESTINATION ${header_dir}
    COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT})
  install(EXPORT ${export_set}
    NAMESPACE Velotrix::
    FILE ${export_set}.cmake
    DESTINATION ${VELOTRIX_CONFIG_INSTALL_DIR}
    COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT})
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
    DESTINATION ${VELOTRIX_CONFIG_INSTALL_DIR}
    COMPONENT ${VELOTRIX_DEVELOPMENT_COMPONENT})
endfunction()

# velotrix_install_readme(<file>)
#
# Installs the README into the documentation folder with every picture of
# the source tree it shows (Markdown ![...](path) and <img src="path">) and
# every Markdown document of the tree it links to ([...](docs/x.md)), at the
# same relative path, so its links work where it is installed. A picture or
# document it names that is missing stops the configuration.
function(velotrix_install_readme readme)
  file(READ ${readme} text)
  string(REPLACE ";" " " text "${text}")  # no list separators in the matches
  string(REGEX MATCHALL "!\\[[^]]*\\]\\([^) ]+|<img[^>]* src=\"[^\"]+" links "${text}")
  set(pictures "")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^.*[(\"]" "" path "${link}")
    if(path MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:" OR path MATCHES "^/")
      continue()  # on the web or absolute: nothing to ship
    endif()
    get_filename_component(source ${path} ABSOLUTE
      BASE_DIR ${PROJECT_SOURCE_DIR})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${readme} shows ${path}, which does not exist")
    endif()
    list(APPEND pictures ${path})
  endforeach()
  # The documents it links, without a #fragment.
  string(REGEX MATCHALL "[^!]\\[[^]]*\\]\\([^) #]+\\.md" documents "${text}")
  foreach(link IN LISTS documents)
    string(REGEX REPLACE "^.*\\(" "" path "${link}")
    if(path MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:" OR path MATCHES "^/")
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "${readme} links ${path}, which does not exist")
    endif()
    list(APPEND pictures ${path})
  endforeach()
  list(REMOVE_DUPLICATES pictures)
  install(FILES ${readme} DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT ${VELOTRIX_PROGRAM_COMPONENT})
  foreach(path IN LISTS pictures)
    get_filename_component(folder ${path} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${path}
      DESTINATION ${CMAKE_INSTALL_DOCDIR}/${folder}
      COMPONENT ${VELOTRIX_PROGRAM_COMPONENT})
  endforeach()
  # A new picture in the README is shipped once the build is configured again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
    CMAKE_CONFIGURE_DEPENDS ${readme})
endfunction()
