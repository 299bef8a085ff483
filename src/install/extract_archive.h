// Unpacking of a 7z archive into a directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace launcher {

// Results of extractArchive. Besides these it returns any other status of the
// archive reader unchanged (data error, CRC mismatch, unsupported method, no
// archive, ...). The caller tests only for 0.
constexpr int kExtractOk = 0;
constexpr int kExtractOutOfMemory = 2;
// The archive is missing, a link or anything but a regular file (nothing is
// read through a link), or reading it failed: the reader's own code for a
// failed read.
constexpr int kExtractReadFailed = 8;
constexpr int kExtractWriteFailed = 11;
// An entry whose name or on-disk path could lead outside the output directory,
// or an empty output directory.
constexpr int kExtractUnsafeEntry = 16;
// Two entries with one name (letter case aside, and either slash for a
// separator): the second would replace the first. Checked before anything is
// written; beyond the archive reader's own codes.
constexpr int kExtractDuplicateEntry = 18;
// A block packed with a method or filter the reader lacks (BZip2, Deflate,
// encryption, ...): the archive reader's own code for it.
constexpr int kExtractUnsupportedMethod = 4;

// Unpacks every entry of the archive at archivePath, in archive order, into
// outputDirectory (native encoding, outputDirectoryLength bytes, not
// necessarily terminated, no trailing separator; its parent must exist).
// Files get their stored modification time and read-only attribute. Each
// file is written under a temporary name beside its own and then renamed over
// whatever file has its name, so a file in use (a loaded library) is never
// changed, and a file that could not be written completely never appears
// under its name. Every block's methods and every entry's name are checked
// before anything is written: an archive with a method the reader lacks, an
// unsafe name or two entries of one name writes nothing. Otherwise the
// first failing or refused entry stops the work; entries before it stay on
// disk. files (may be null) receives the relative native paths of the files
// written, in archive order, and of the directory entries, each with a
// separator at its end.
int extractArchive(const char* archivePath, const char* outputDirectory,
                   std::size_t outputDirectoryLength, std::vector<std::string>* files = nullptr);

// kExtractOk when the archive at archivePath opens and every block of it is
// packed with methods the reader has: Copy, LZMA, LZMA2, PPMd, with or without
// the BCJ, BCJ2, ARM, ARMT, ARM64, PPC, IA64, SPARC, RISC-V or Delta filter;
// else the code extractArchive would fail with.
int checkArchiveMethods(const char* archivePath);

}  // namespace launcher
