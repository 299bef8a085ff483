# The 7z archive reader of the LZMA SDK, compiled from the fetched source tree
# as a static library: extraction only, with the PPMd decoder and every branch
# filter the reader knows. Its file layer is not among them: the archive is
# read through the platform seam (install/extract_archive.cpp).
set(LZMA7Z_DIR "${LAUNCHER_THIRD_PARTY_DIR}/7zip/C")
if(NOT EXISTS "${LZMA7Z_DIR}/7zArcIn.c")
  message(FATAL_ERROR "LZMA SDK sources missing in ${LZMA7Z_DIR}: run scripts/setup")
endif()

set(lzma7z_sources
  7zAlloc.c 7zArcIn.c 7zBuf.c 7zCrc.c 7zCrcOpt.c 7zDec.c 7zStream.c
  Bcj2.c Bra.c Bra86.c BraIA64.c CpuArch.c Delta.c Lzma2Dec.c LzmaDec.c
  Ppmd7.c Ppmd7Dec.c)
list(TRANSFORM lzma7z_sources PREPEND "${LZMA7Z_DIR}/")

add_library(lzma7z STATIC ${lzma7z_sources})
target_include_directories(lzma7z SYSTEM PUBLIC "${LZMA7Z_DIR}")
target_compile_definitions(lzma7z PRIVATE Z7_PPMD_SUPPORT Z7_EXTRACT_ONLY _FILE_OFFSET_BITS=64)
# Not our code: keep its diagnostics out of our build output.
target_compile_options(lzma7z PRIVATE -w)
if(LAUNCHER_ASAN)
  # On x86-64 and ARM64 the SDK reads and writes 16/32/64-bit values at any
  # address on purpose (its CPU detection sets MY_CPU_LE_UNALIGN, with no
  # switch to turn it off), which those CPUs allow. The alignment check would
  # stop every archive on that choice, so it is off for this library alone;
  # every other check, and the address checks, stay on.
  target_compile_options(lzma7z PRIVATE -fno-sanitize=alignment)
endif()
set_target_properties(lzma7z PROPERTIES POSITION_INDEPENDENT_CODE ON)
