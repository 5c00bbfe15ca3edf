# kzhttp_warnings: the warning set of every target this project builds (the
# library's objects, tests, kzget, examples, benchmarks, fuzz targets), for
# g++ (native and mingw-w64) and clang. Link it PRIVATE:
#   target_link_libraries(<target> PRIVATE kzhttp_warnings)
# kzhttp_check_warnings() at the end of the top-level CMakeLists.txt fails the
# configuration when a target of ours does not.
#
# With KZHTTP_WERROR=ON (CI turns it on in every build) a warning stops the
# build. The set is not handed to projects that use kzhttp: the installed
# targets do not carry it.
option(KZHTTP_WERROR "Treat compiler warnings as errors" OFF)

add_library(kzhttp_warnings INTERFACE)
target_compile_options(kzhttp_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  # Interfaces: a destructor that is neither virtual nor protected, and a
  # virtual hidden by an overload, are how an object gets deleted or called
  # through the wrong type.
  -Wnon-virtual-dtor -Woverloaded-virtual
  # Byte layouts and 32-bit Windows: a 64-bit size narrowed to size_t, a
  # float widened silently, a const cast away.
  -Wconversion -Wdouble-promotion -Wcast-qual
  -Wformat=2 -Wimplicit-fallthrough -Wextra-semi
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wduplicated-branches>
  # clang's -Wconversion includes -Wsign-conversion, g++'s does not (for
  # C++); the code mixes signed and unsigned counts freely, so both compilers
  # leave it out. -Wthread-safety checks the GUARDED_BY/REQUIRES annotations
  # of the library's build (platform/thread_annotations.h), an error even
  # without KZHTTP_WERROR: a lock it finds missing is a race.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion -Wthread-safety -Werror=thread-safety>
  $<$<BOOL:${KZHTTP_WERROR}>:-Werror>)
if(KZHTTP_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's sanitizer instrumentation makes -Wmaybe-uninitialized report
  # libstdc++'s own <regex> and <functional>; the plain build keeps it.
  target_compile_options(kzhttp_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
# Not in the set:
# -Wshadow: the public classes repeat the namespace's enumerators under their
#   own names (KZSmartHttp::KZE_HTTP_POST = KZ_HTTP::KZE_HTTP_POST), which
#   clang reports as shadowing, and the names are fixed.
# -Wold-style-cast, -Wuseless-cast: style only; the C-style casts of the
#   Win32-shaped code are deliberate, and what is "useless" differs between
#   the 64-bit and the 32-bit build.
# -Wlogical-op: reports errno == EAGAIN || errno == EWOULDBLOCK, which POSIX
#   allows to differ.
# -Wnull-dereference: at -O2 it reports paths inside libstdc++'s streambuf.

# kzhttp_check_warnings(): every target built from sources of this project
# links kzhttp_warnings (directories outside it, such as googletest's sources
# in the cross-build, are skipped).
function(kzhttp_check_warnings dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(_libs ${_target} LINK_LIBRARIES)
      if(NOT _libs MATCHES "(^|;|:)kzhttp_warnings(;|>|$)")
        message(FATAL_ERROR "${_target} (${dir}) does not link kzhttp_warnings: "
                            "target_link_libraries(${_target} PRIVATE kzhttp_warnings)")
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    string(FIND "${_subdir}/" "${PROJECT_SOURCE_DIR}/" _at)
    if(_at EQUAL 0)
      kzhttp_check_warnings(${_subdir})
    endif()
  endforeach()
endfunction()
