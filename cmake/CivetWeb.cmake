# CivetWeb compiled from the fetched source tree as a static library with the
# mbedTLS backend and WebSockets, serving no files. Its two file-parsing calls
# are pointed at our in-memory parsers so the TLS identity never touches disk,
# its TLS set-up at a wrapper that refuses protocol versions below 1.2 and
# orders the key exchange groups, its handshake at one that checks the peer
# first and gives up at a deadline, and its connections' input at a small read
# buffer (src/endpoint/tls_buffered_input.h).
#
# Where no option or redirect can do what the endpoint needs, a patch in
# cmake/civetweb-patches/ (applied in name order to a copy of the fetched
# source, never to the fetched tree itself) says what it changes and why.
set(CIVETWEB_DIR "${LAUNCHER_THIRD_PARTY_DIR}/civetweb")
if(NOT EXISTS "${CIVETWEB_DIR}/src/civetweb.c")
  message(FATAL_ERROR "CivetWeb sources missing in ${CIVETWEB_DIR}: run scripts/setup")
endif()

file(GLOB civetweb_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/civetweb-patches/*.patch")
list(SORT civetweb_patches)
# An edited patch re-runs the configuration, which applies the patches again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${civetweb_patches})
set(CIVETWEB_PATCHED_DIR "${CMAKE_BINARY_DIR}/third_party/civetweb")
# The copy is made again only when the patch set changes, so a reconfigure
# does not recompile the library.
set(civetweb_patch_stamp "${CIVETWEB_DIR}")
foreach(civetweb_patch ${civetweb_patches})
  file(SHA256 "${civetweb_patch}" civetweb_patch_hash)
  string(APPEND civetweb_patch_stamp ";${civetweb_patch}=${civetweb_patch_hash}")
endforeach()
set(civetweb_stamp_file "${CIVETWEB_PATCHED_DIR}/.patches")
set(civetweb_old_stamp "")
if(EXISTS "${civetweb_stamp_file}")
  file(READ "${civetweb_stamp_file}" civetweb_old_stamp)
endif()
if(NOT civetweb_old_stamp STREQUAL civetweb_patch_stamp)
  file(REMOVE_RECURSE "${CIVETWEB_PATCHED_DIR}")
  file(COPY "${CIVETWEB_DIR}/src" "${CIVETWEB_DIR}/include" DESTINATION "${CIVETWEB_PATCHED_DIR}")
  find_program(PATCH_EXECUTABLE patch REQUIRED)
  foreach(civetweb_patch ${civetweb_patches})
    execute_process(
      COMMAND ${PATCH_EXECUTABLE} -p1 --forward --batch --quiet -i "${civetweb_patch}"
      WORKING_DIRECTORY "${CIVETWEB_PATCHED_DIR}"
      RESULT_VARIABLE civetweb_patch_result)
    if(NOT civetweb_patch_result EQUAL 0)
      message(FATAL_ERROR "${civetweb_patch} does not apply to ${CIVETWEB_DIR}")
    endif()
  endforeach()
  file(WRITE "${civetweb_stamp_file}" "${civetweb_patch_stamp}")
endif()

# The largest message a page may send: a frame, or the fragments of one message
# together. Anything larger is refused with close code 1009 before its payload
# is allocated (cmake/civetweb-patches/20-websocket-frames.patch).
set(LAUNCHER_MAX_MESSAGE_SIZE 4194304 CACHE STRING
    "Largest WebSocket message a page may send, in bytes (1 MiB to 0x7FFF0000)")
if(NOT LAUNCHER_MAX_MESSAGE_SIZE MATCHES "^[0-9]+$" OR LAUNCHER_MAX_MESSAGE_SIZE LESS 1048576
   OR LAUNCHER_MAX_MESSAGE_SIZE GREATER 2147418112)
  message(FATAL_ERROR "LAUNCHER_MAX_MESSAGE_SIZE must be a byte count from 1048576 to 2147418112")
endif()

# 1 MiB per thread, as a Windows thread gets by default, instead of 8 MiB:
# a request nested as deep as the JSON reader allows needs under 512 KiB.
# Sanitizer builds keep the 8 MiB: their frames are several times larger.
if(LAUNCHER_TSAN OR LAUNCHER_ASAN)
  set(launcher_thread_stack_size 8388608)
else()
  set(launcher_thread_stack_size 1048576)
endif()

add_library(civetweb_tls STATIC "${CIVETWEB_PATCHED_DIR}/src/civetweb.c")
target_include_directories(civetweb_tls SYSTEM PUBLIC "${CIVETWEB_PATCHED_DIR}/include")
target_compile_definitions(civetweb_tls PRIVATE
  USE_MBEDTLS USE_WEBSOCKET USE_IPV6 NO_CGI NO_FILES
  USE_STACK_SIZE=${launcher_thread_stack_size}
  mbedtls_pk_parse_keyfile=launcherParsePrivateKeyText
  mbedtls_x509_crt_parse_file=launcherParseCertificateChainText
  mbedtls_ssl_config_defaults=launcherSslConfigDefaults
  mbedtls_ssl_handshake=launcherSslHandshake
  mbedtls_ssl_set_bio=launcherSslSetBio
  mbedtls_ssl_free=launcherSslFree
  mbedtls_ssl_get_bytes_avail=launcherSslBytesAvailable
  mbedtls_ssl_write=launcherSslWrite
  MG_MAX_WEBSOCKET_MESSAGE=${LAUNCHER_MAX_MESSAGE_SIZE}u)
# Not our code: keep its diagnostics out of our build output.
target_compile_options(civetweb_tls PRIVATE -w)
set_target_properties(civetweb_tls PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(civetweb_tls PUBLIC mbedtls_all Threads::Threads ${CMAKE_DL_LIBS})
if(WIN32)
  target_link_libraries(civetweb_tls PUBLIC ws2_32)
endif()
