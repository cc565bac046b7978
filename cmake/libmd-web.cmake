# libmd for the page: MD5 and SHA-256 compiled for WebAssembly from Debian's source
# package, which scripts/web.sh fetches into the build tree (none of libmd's code is kept
# in this repository). Defines the static library otaflash_libmd; its users include
# <md5.h> and <sha2.h>.
include_guard(GLOBAL)

set(OTAFLASH_LIBMD_SOURCE_DIR "${CMAKE_BINARY_DIR}/libmd-src/libmd-1.0.4" CACHE PATH
    "libmd 1.0.4 sources (from 'apt-get source libmd')")

if(NOT EXISTS "${OTAFLASH_LIBMD_SOURCE_DIR}/src/sha2.c")
    message(FATAL_ERROR
        "libmd sources not found in ${OTAFLASH_LIBMD_SOURCE_DIR}. Fetch them with\n"
        "  ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh libmd 1.0.4 ${CMAKE_BINARY_DIR}/libmd-src")
endif()

# libmd's configure writes a config.h that these two files need only to exist: the
# target is little-endian, which they assume unless told otherwise.
file(WRITE "${CMAKE_BINARY_DIR}/libmd-config/config.h" "")

add_library(otaflash_libmd STATIC
    "${OTAFLASH_LIBMD_SOURCE_DIR}/src/md5.c"
    "${OTAFLASH_LIBMD_SOURCE_DIR}/src/sha2.c")
target_include_directories(otaflash_libmd PRIVATE "${CMAKE_BINARY_DIR}/libmd-config")
target_include_directories(otaflash_libmd SYSTEM PUBLIC "${OTAFLASH_LIBMD_SOURCE_DIR}/include")
# Not our code: built as it comes, without our warnings (and so without -Werror).
target_compile_options(otaflash_libmd PRIVATE -w)
