# Building kernel C against the 2.6 kernel stand-in.
#
#   linux26_add_module(<name> VERSION 2.6.x SOURCES <files...>
#                      [INCLUDES <dirs...>] [DEFINITIONS <defs...>])
#       An OBJECT library of kernel C (the driver's sources) compiled as a
#       2.6.x kernel would (gnu89, -Werror, __KERNEL__, MODULE) against the
#       stand-in headers, and linked to the stand-in runtime of 2.6.x.  Link
#       it into a test program; the test drives it through kstandin.h.
#
#   linux26_kernel_target(<target> 2.6.x)
#       Applies the kernel build to any target (its C sources only).
#
#   linux26_runtime(<out-var> 2.6.x)
#       The name of the stand-in runtime library of 2.6.x (made on demand).
#
#   LINUX26_VERSIONS: the releases every kernel C source must build for.

# Global (cache) variables: the functions run in their callers' scopes.
set(LINUX26_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(LINUX26_VERSIONS 2.6.8 2.6.9 2.6.11 2.6.16 2.6.18 2.6.22 2.6.24 2.6.26 CACHE INTERNAL "")
set(LINUX26_KERNEL_FLAGS
  -std=gnu89 -Wall -Wundef -Wstrict-prototypes -Wdeclaration-after-statement
  -Wno-pointer-sign -Wformat -Werror=format-security -fno-strict-aliasing -fno-common -Werror
  CACHE INTERNAL "")
set(LINUX26_RUNTIME_SOURCES
  ${LINUX26_DIR}/kernel/report.c
  ${LINUX26_DIR}/kernel/sched.c
  ${LINUX26_DIR}/kernel/sync.c
  ${LINUX26_DIR}/kernel/lockdep.c
  ${LINUX26_DIR}/kernel/mm.c
  ${LINUX26_DIR}/kernel/printk.c
  ${LINUX26_DIR}/kernel/misc.c
  ${LINUX26_DIR}/kernel/block.c
  ${LINUX26_DIR}/kernel/disk.c
  ${LINUX26_DIR}/kernel/super.c
  ${LINUX26_DIR}/kernel/vfs.c
  CACHE INTERNAL "")

function(linux26_version_code out version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "linux-2.6: bad version '${version}'")
  endif()
  list(GET parts 0 a)
  list(GET parts 1 b)
  list(GET parts 2 c)
  math(EXPR code "(${a} << 16) + (${b} << 8) + ${c}")
  set(${out} ${code} PARENT_SCOPE)
endfunction()

function(linux26_kernel_target target version)
  linux26_version_code(code ${version})
  # The kernel build replaces the project's warning set (-Wextra is not
  # what kernel C is written for).
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${LINUX26_KERNEL_FLAGS}")
  target_compile_definitions(${target} PRIVATE KS_VERSION_CODE=${code} __KERNEL__ MODULE)
  target_include_directories(${target} PRIVATE ${LINUX26_DIR}/include ${LINUX26_DIR} ${PROJECT_SOURCE_DIR})
endfunction()

function(linux26_runtime out version)
  string(REPLACE "." "_" tag "${version}")
  set(name linux26_rt_${tag})
  if(NOT TARGET ${name})
    add_library(${name} STATIC ${LINUX26_RUNTIME_SOURCES})
    linux26_kernel_target(${name} ${version})
    target_link_libraries(${name} PUBLIC linux26_host)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(linux26_add_module name)
  cmake_parse_arguments(M "" "VERSION" "SOURCES;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT M_VERSION OR NOT M_SOURCES)
    message(FATAL_ERROR "linux26_add_module(${name}) needs VERSION and SOURCES")
  endif()
  add_library(${name} OBJECT ${M_SOURCES})
  linux26_kernel_target(${name} ${M_VERSION})
  if(M_INCLUDES)
    target_include_directories(${name} PRIVATE ${M_INCLUDES})
  endif()
  if(M_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${M_DEFINITIONS})
  endif()
  linux26_runtime(rt ${M_VERSION})
  target_link_libraries(${name} PUBLIC ${rt})
endfunction()
