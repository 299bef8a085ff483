# Stamps a target with a file version the way the launcher reads it back:
# on ELF platforms, the "version" member of the packaging-metadata note.
function(launcher_stamp_package_metadata target json)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE "SHELL:-Xlinker '--package-metadata=${json}'")
  endif()
endfunction()

function(launcher_stamp_version target version)
  launcher_stamp_package_metadata(${target} "{\"type\":\"launcher\",\"version\":\"${version}\"}")
endfunction()
