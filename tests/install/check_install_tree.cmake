# Installs the build in BUILD_DIR into the empty folder PREFIX and checks that exactly the
# tool, its manual page and the udev rule arrive there: no test bed, no simulated device.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P check_install_tree.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected bin/otaflash lib/udev/rules.d/60-otaflash.rules share/man/man1/otaflash.1.gz)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "installed exactly: ${installed}")
