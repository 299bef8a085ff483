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
