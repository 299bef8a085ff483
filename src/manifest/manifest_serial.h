// The highest manifest serial this user's launcher has accepted, kept in a
// file beside its modules directory (the per-user install) so that a restart
// refuses an older manifest too. Each build also has a floor, below which it
// takes no serial even when the file is gone. Only the manifest fetch thread,
// one at a time, calls these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// The file that keeps the serial: "manifest-serial" in installDirectory.
std::string manifestSerialPath(const std::string& installDirectory);

// This build's floor (the setting LAUNCHER_MANIFEST_SERIAL_FLOOR).
std::uint64_t manifestSerialFloor();

// The text of the file: a decimal serial, 0 to 2^64-1, without leading
// zeros, and an optional line end. False for anything else.
bool parseManifestSerial(std::string_view text, std::uint64_t& serial);

// The lowest serial to accept: what is kept at path, but never below floor.
// No file gives the floor; a file that cannot be read or holds no serial
// gives the floor too, and problem then says what was wrong (empty otherwise).
std::uint64_t lowestManifestSerial(const std::string& path, std::uint64_t floor,
                                   std::string& problem);

// lowestManifestSerial with this build's floor, for the signature check of
// what (a "manifest" or an "update" record): a damaged file is logged, and
// damaged says so (the next accepted serial then writes it anew).
std::uint64_t lowestKeptSerial(const std::string& path, std::string_view what, bool& damaged);

// Replaces the serial kept at path in one step, flushed to the disk first: a
// reader finds the old value or the new one, never a half-written or empty
// file. False when it could not be written.
bool writeManifestSerial(const std::string& path, std::uint64_t serial);

}  // namespace launcher
