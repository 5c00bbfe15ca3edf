# Install rules: the library, its public headers, a CMake package
# (kzhttp::kzhttp) and a pkg-config file. Included by the top-level
# CMakeLists.txt when KZHTTP_INSTALL is on.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KZHTTP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kzhttp)

install(TARGETS kzhttp EXPORT kzhttpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kzhttp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT kzhttpTargets
  NAMESPACE kzhttp::
  FILE kzhttpTargets.cmake
  DESTINATION ${KZHTTP_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kzhttpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kzhttpConfig.cmake
  INSTALL_DESTINATION ${KZHTTP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kzhttpConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kzhttpConfig.cmake ${PROJECT_BINARY_DIR}/kzhttpConfigVersion.cmake
  DESTINATION ${KZHTTP_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so an
# install with --prefix or DESTDIR stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KZHTTP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KZHTTP_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _kzhttp_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" _kzhttp_pc_up "${_kzhttp_pc_up}")
  set(KZHTTP_PC_PREFIX "\${pcfiledir}/${_kzhttp_pc_up}")
  set(KZHTTP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KZHTTP_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KZHTTP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static kzhttp needs its dependencies on every consumer's link line, while
# they (libcurl above all) usually stay shared: they become plain Requires, so
# "pkg-config --libs" works without the static closure of libcurl.
get_target_property(_kzhttp_install_type kzhttp TYPE)
if(_kzhttp_install_type STREQUAL "STATIC_LIBRARY")
  set(KZHTTP_PC_CFLAGS " -DKZHTTP_STATIC")
  set(KZHTTP_PC_REQUIRES "Requires: libcurl zlib")
  set(KZHTTP_PC_LIBS "Libs: -L\${libdir} -lkzhttp -pthread")
else()
  set(KZHTTP_PC_CFLAGS "")
  set(KZHTTP_PC_REQUIRES "Requires.private: libcurl zlib")
  set(KZHTTP_PC_LIBS "Libs: -L\${libdir} -lkzhttp\nLibs.private: -pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kzhttp.pc.in ${PROJECT_BINARY_DIR}/kzhttp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kzhttp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
