# THIRD-PARTY-NOTICES.txt in the build tree: the licence of every library
# compiled into what users get, read from the sources this build compiled (or
# linked) them from, so that the texts always match what is shipped. The
# Linux archive, the Windows installers and a release carry it.
set(LAUNCHER_NOTICES "${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt")

# name | what it does here | licence file
set(notice_entries
  "CivetWeb|the embedded HTTPS and WebSocket server|${LAUNCHER_THIRD_PARTY_DIR}/civetweb/LICENSE.md"
  "LZMA SDK, from the 7-Zip sources|the 7z archive reader|${LAUNCHER_THIRD_PARTY_DIR}/7zip/DOC/License.txt")
if(WIN32)
  get_filename_component(windows_sources "${LAUNCHER_WINDOWS_PREFIX}/../src" ABSOLUTE)
  list(APPEND notice_entries
    "Mbed TLS|TLS, SHA-512 and Base64|${windows_sources}/mbedtls/LICENSE"
    "libcurl|HTTPS transfers|${windows_sources}/curl/COPYING"
    "JsonCpp|JSON reading and writing|${windows_sources}/jsoncpp/LICENSE"
    "mingw-w64 runtime (Debian's copyright record)|the C runtime start-up and POSIX threads|/usr/share/doc/mingw-w64-common/copyright")
  set(notices_system_libraries "")
else()
  set(notices_system_libraries
    "Mbed TLS, libcurl and JsonCpp are used from the system's own packages and are not part of this package.\n\n")
endif()

set(notices_text
  "Third-party notices\n\nThe launcher includes the following libraries, each under its own licence.\n${notices_system_libraries}")
set(notices_files "")
foreach(entry IN LISTS notice_entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 library)
  list(GET fields 1 purpose)
  list(GET fields 2 licence_file)
  if(NOT EXISTS "${licence_file}")
    message(FATAL_ERROR "The licence of ${library} is missing: ${licence_file} (run scripts/setup)")
  endif()
  file(READ "${licence_file}" licence_text)
  string(APPEND notices_text
    "\n==============================================================================\n"
    "${library}: ${purpose}\n"
    "==============================================================================\n\n"
    "${licence_text}\n")
  list(APPEND notices_files "${licence_file}")
endforeach()
# Rewritten only when it changes, so that packages are not rebuilt for nothing.
file(WRITE "${LAUNCHER_NOTICES}.new" "${notices_text}")
file(COPY_FILE "${LAUNCHER_NOTICES}.new" "${LAUNCHER_NOTICES}" ONLY_IF_DIFFERENT)
file(REMOVE "${LAUNCHER_NOTICES}.new")
# A changed licence file (a new source package) makes the next build reconfigure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${notices_files})
