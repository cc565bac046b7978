# RtMidi 5.0.0 for Windows, compiled from Debian's source package with the Windows
# Multimedia API. scripts/fetch-debian-source.sh puts the sources into the build tree.
# Defines the static library otaflash_rtmidi; its users include <RtMidi.h> or
# <rtmidi/RtMidi.h>, as with the Linux package.
include_guard(GLOBAL)

set(OTAFLASH_RTMIDI_SOURCE_DIR "${CMAKE_BINARY_DIR}/rtmidi-src/rtmidi-5.0.0" CACHE PATH
    "RtMidi 5.0.0 sources (from 'apt-get source rtmidi')")

if(NOT EXISTS "${OTAFLASH_RTMIDI_SOURCE_DIR}/RtMidi.cpp")
    message(FATAL_ERROR
        "RtMidi sources not found in ${OTAFLASH_RTMIDI_SOURCE_DIR}. Fetch them with\n"
        "  ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh rtmidi 5.0.0 ${CMAKE_BINARY_DIR}/rtmidi-src")
endif()
file(STRINGS "${OTAFLASH_RTMIDI_SOURCE_DIR}/RtMidi.h" rtmidi_version_line
     REGEX "^#define RTMIDI_VERSION ")
if(NOT rtmidi_version_line MATCHES "\"5\\.0\\.0\"")
    message(FATAL_ERROR "Expected RtMidi 5.0.0 in ${OTAFLASH_RTMIDI_SOURCE_DIR}, found: ${rtmidi_version_line}")
endif()

# The header also under rtmidi/, where Debian's librtmidi-dev installs it.
set(rtmidi_include_dir "${CMAKE_BINARY_DIR}/rtmidi-include")
configure_file("${OTAFLASH_RTMIDI_SOURCE_DIR}/RtMidi.h" "${rtmidi_include_dir}/rtmidi/RtMidi.h" COPYONLY)

add_library(otaflash_rtmidi STATIC "${OTAFLASH_RTMIDI_SOURCE_DIR}/RtMidi.cpp")
target_compile_definitions(otaflash_rtmidi PUBLIC __WINDOWS_MM__)
target_include_directories(otaflash_rtmidi SYSTEM PUBLIC
    "${OTAFLASH_RTMIDI_SOURCE_DIR}" "${rtmidi_include_dir}")
# Not our code: built as it comes, without our warnings (and so without -Werror).
set_source_files_properties("${OTAFLASH_RTMIDI_SOURCE_DIR}/RtMidi.cpp" PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(otaflash_rtmidi PUBLIC winmm)
