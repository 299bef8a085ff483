# CivetWeb compiled from the fetched source tree as a static library with the
# mbedTLS backend and WebSockets, serving no files. Its two file-parsing calls
# are pointed at our in-memory parsers so the TLS identity never touches disk,
# and its TLS set-up at a wrapper that refuses protocol versions below 1.2.
set(CIVETWEB_DIR "${LAUNCHER_THIRD_PARTY_DIR}/civetweb")
if(NOT EXISTS "${CIVETWEB_DIR}/src/civetweb.c")
  message(FATAL_ERROR "CivetWeb sources missing in ${CIVETWEB_DIR}: run scripts/setup")
endif()

add_library(civetweb_tls STATIC "${CIVETWEB_DIR}/src/civetweb.c")
target_include_directories(civetweb_tls SYSTEM PUBLIC "${CIVETWEB_DIR}/include")
target_compile_definitions(civetweb_tls PRIVATE
  USE_MBEDTLS USE_WEBSOCKET NO_CGI NO_FILES
  mbedtls_pk_parse_keyfile=launcherParsePrivateKeyText
  mbedtls_x509_crt_parse_file=launcherParseCertificateChainText
  mbedtls_ssl_config_defaults=launcherSslConfigDefaults)
# Not our code: keep its diagnostics out of our build output.
target_compile_options(civetweb_tls PRIVATE -w)
set_target_properties(civetweb_tls PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(civetweb_tls PUBLIC mbedtls_all Threads::Threads ${CMAKE_DL_LIBS})
