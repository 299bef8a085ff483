# Where the manifest comes from and which CA vouches for the vendor's servers.
# Both are fixed into the executable.
set(LAUNCHER_MANIFEST_URL "https://localhost:25960/online/win.json" CACHE STRING
    "Address of the module manifest: https://HOST[:PORT]/online/win.json")
if(NOT LAUNCHER_MANIFEST_URL MATCHES "^https://[]A-Za-z0-9.:_[-]+/online/win\\.json$")
  message(FATAL_ERROR
    "LAUNCHER_MANIFEST_URL must be https://HOST[:PORT]/online/win.json, got ${LAUNCHER_MANIFEST_URL}")
endif()

set(LAUNCHER_VENDOR_CA "${LAUNCHER_DEV_PKI_DIR}/root-ca.pem" CACHE FILEPATH
    "PEM certificates trusted for the vendor's servers, compiled in; they replace the default CA bundle file. Empty: the HTTP library's defaults")
set(LAUNCHER_VENDOR_CA_PEM "")
if(LAUNCHER_VENDOR_CA)
  if(NOT EXISTS "${LAUNCHER_VENDOR_CA}")
    message(FATAL_ERROR "LAUNCHER_VENDOR_CA: no such file ${LAUNCHER_VENDOR_CA}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LAUNCHER_VENDOR_CA}")
  file(READ "${LAUNCHER_VENDOR_CA}" pem)
  # Into the body of a C string literal.
  string(REPLACE "\\" "\\\\" pem "${pem}")
  string(REPLACE "\"" "\\\"" pem "${pem}")
  string(REPLACE "\r" "" pem "${pem}")
  string(REPLACE "\n" "\\n" pem "${pem}")
  set(LAUNCHER_VENDOR_CA_PEM "${pem}")
endif()

# The vendor's public keys for the manifest signature (PEM files, as
# launcher_sign keygen writes them). Empty: the manifest needs no signature.
set(LAUNCHER_MANIFEST_KEYS "" CACHE STRING
    "PEM public keys (';'-separated files) of which one must have signed the manifest. Empty: no signature needed")
set(LAUNCHER_MANIFEST_KEYS_PEM "")
foreach(key_file IN LISTS LAUNCHER_MANIFEST_KEYS)
  if(NOT EXISTS "${key_file}")
    message(FATAL_ERROR "LAUNCHER_MANIFEST_KEYS: no such file ${key_file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  file(READ "${key_file}" pem)
  if(NOT pem MATCHES "^[ \r\n]*-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----[ \r\n]*$")
    message(FATAL_ERROR "LAUNCHER_MANIFEST_KEYS: ${key_file} is not one PEM public key")
  endif()
  string(REPLACE "\r" "" pem "${pem}")
  string(STRIP "${pem}" pem)
  string(APPEND LAUNCHER_MANIFEST_KEYS_PEM "${pem}\n")
endforeach()
# The executable keeps room for 8191 bytes of keys: about 45 of them.
string(LENGTH "${LAUNCHER_MANIFEST_KEYS_PEM}" keys_length)
if(keys_length GREATER 8191)
  message(FATAL_ERROR "LAUNCHER_MANIFEST_KEYS: ${keys_length} bytes of keys, more than the 8191 that fit")
endif()
string(REPLACE "\n" "\\n" LAUNCHER_MANIFEST_KEYS_PEM "${LAUNCHER_MANIFEST_KEYS_PEM}")

# The lowest manifest serial a launcher of this build ever takes, even when
# the serial kept for the user is missing or damaged: a release sets it to its
# signing time, so no manifest signed before the release is taken again.
set(LAUNCHER_MANIFEST_SERIAL_FLOOR "0" CACHE STRING
    "Lowest manifest serial the launcher accepts (decimal; the default serials are times in seconds). 0: no floor")
if(NOT LAUNCHER_MANIFEST_SERIAL_FLOOR MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$")
  message(FATAL_ERROR
    "LAUNCHER_MANIFEST_SERIAL_FLOOR must be a decimal number below 10^19, got ${LAUNCHER_MANIFEST_SERIAL_FLOOR}")
endif()

# Updates of the launcher itself: the signed launcher record's address, checked
# like the manifest and with the same keys. Empty: the launcher checks nothing.
set(LAUNCHER_UPDATE_URL "" CACHE STRING
    "https address of the signed launcher record (empty: no update checks)")
if(NOT LAUNCHER_UPDATE_URL STREQUAL "")
  if(NOT LAUNCHER_UPDATE_URL MATCHES "^https://[!-~]+$")
    message(FATAL_ERROR "LAUNCHER_UPDATE_URL must be an https address, got ${LAUNCHER_UPDATE_URL}")
  endif()
  if(LAUNCHER_MANIFEST_KEYS STREQUAL "")
    message(FATAL_ERROR
      "LAUNCHER_UPDATE_URL needs LAUNCHER_MANIFEST_KEYS: a launcher takes a new version of itself only when the vendor's key signed its record")
  endif()
endif()
set(LAUNCHER_UPDATE_IDLE_SECONDS "600" CACHE STRING
    "Seconds without any connected page after which a verified new launcher takes over at once")
if(NOT LAUNCHER_UPDATE_IDLE_SECONDS MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$"
   OR LAUNCHER_UPDATE_IDLE_SECONDS GREATER 604800)
  message(FATAL_ERROR "LAUNCHER_UPDATE_IDLE_SECONDS must be 0 to 604800, got ${LAUNCHER_UPDATE_IDLE_SECONDS}")
endif()
