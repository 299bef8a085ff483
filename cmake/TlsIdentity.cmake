# The endpoint's TLS identity is a build setting. Either the launcher makes one
# for each user on the user's machine (LAUNCHER_USER_TLS_IDENTITY), or one is
# embedded in the executable. Without an embedded one given, a development
# identity is generated once per build tree; its root CA certificate is left
# in ${LAUNCHER_DEV_PKI_DIR}/root-ca.pem for tests, the demo and browsers.
option(LAUNCHER_USER_TLS_IDENTITY
  "Make a TLS identity for each user on the user's machine instead of embedding LAUNCHER_TLS_IDENTITY" OFF)
set(LAUNCHER_DEV_PKI_DIR "${CMAKE_BINARY_DIR}/pki")
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)

# Made again when the script that makes it changes.
file(SHA256 "${CMAKE_SOURCE_DIR}/cmake/make_dev_identity.sh" dev_identity_script_hash)
set(dev_identity_stamp "${LAUNCHER_DEV_PKI_DIR}/.made-by")
set(dev_identity_made_by "")
if(EXISTS "${dev_identity_stamp}")
  file(READ "${dev_identity_stamp}" dev_identity_made_by)
endif()
if(NOT EXISTS "${LAUNCHER_DEV_PKI_DIR}/root-ca.pem"
   OR NOT dev_identity_made_by STREQUAL dev_identity_script_hash)
  file(REMOVE_RECURSE "${LAUNCHER_DEV_PKI_DIR}")
  execute_process(
    COMMAND sh "${CMAKE_SOURCE_DIR}/cmake/make_dev_identity.sh" "${LAUNCHER_DEV_PKI_DIR}"
    RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "could not generate the development identity")
  endif()
  file(WRITE "${dev_identity_stamp}" "${dev_identity_script_hash}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_SOURCE_DIR}/cmake/make_dev_identity.sh")

if(LAUNCHER_TLS_IDENTITY)
  set(identity_pem "${LAUNCHER_TLS_IDENTITY}")
else()
  set(identity_pem "${LAUNCHER_DEV_PKI_DIR}/identity.pem")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${identity_pem}")

execute_process(
  COMMAND "${OPENSSL_EXECUTABLE}" base64 -A -in "${identity_pem}"
  OUTPUT_VARIABLE LAUNCHER_IDENTITY_BASE64
  RESULT_VARIABLE b64_result)
if(NOT b64_result EQUAL 0 OR LAUNCHER_IDENTITY_BASE64 STREQUAL "")
  message(FATAL_ERROR "could not encode the TLS identity ${identity_pem}")
endif()

# The per-user variant is generated in every build, for its tests; the
# launcher takes the one the setting picks, and a per-user launcher carries no
# private key at all.
set(LAUNCHER_USER_IDENTITY_SOURCE "${CMAKE_BINARY_DIR}/generated/user_identity_build.cpp")
set(embedded_base64 "${LAUNCHER_IDENTITY_BASE64}")
set(LAUNCHER_IDENTITY_BASE64 "")
set(LAUNCHER_USER_IDENTITY_BUILD true)
configure_file("${CMAKE_SOURCE_DIR}/src/endpoint/embedded_identity.cpp.in"
               "${LAUNCHER_USER_IDENTITY_SOURCE}" @ONLY)
set(LAUNCHER_IDENTITY_BASE64 "${embedded_base64}")
set(LAUNCHER_USER_IDENTITY_BUILD false)
set(LAUNCHER_EMBEDDED_IDENTITY_SOURCE "${CMAKE_BINARY_DIR}/generated/embedded_identity.cpp")
configure_file("${CMAKE_SOURCE_DIR}/src/endpoint/embedded_identity.cpp.in"
               "${LAUNCHER_EMBEDDED_IDENTITY_SOURCE}" @ONLY)
if(LAUNCHER_USER_TLS_IDENTITY)
  set(LAUNCHER_IDENTITY_SOURCE "${LAUNCHER_USER_IDENTITY_SOURCE}")
else()
  set(LAUNCHER_IDENTITY_SOURCE "${LAUNCHER_EMBEDDED_IDENTITY_SOURCE}")
endif()
set(LAUNCHER_IDENTITY_PEM "${identity_pem}")

# The certificate authority users' browsers must trust to accept the endpoint:
# the issuer of the last certificate in the identity's chain, which is the
# root whether or not the chain carries it. The packages name it for users.
execute_process(
  COMMAND "${OPENSSL_EXECUTABLE}" crl2pkcs7 -nocrl -certfile "${identity_pem}"
  COMMAND "${OPENSSL_EXECUTABLE}" pkcs7 -print_certs -noout
  OUTPUT_VARIABLE identity_names)
string(REGEX MATCHALL "issuer=[^\n]*" identity_issuers "${identity_names}")
list(POP_BACK identity_issuers identity_root)
string(REGEX REPLACE "^issuer= *" "" identity_root "${identity_root}")
# Only the common name when there is one; never quotes or '$' (it is quoted
# into the installer script).
if(identity_root MATCHES "CN = ([^,]+)")
  set(identity_root "${CMAKE_MATCH_1}")
endif()
string(REGEX REPLACE "[\"$`\n]" "" LAUNCHER_IDENTITY_ROOT_NAME "${identity_root}")
