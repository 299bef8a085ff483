// The highest manifest serial this user's launcher has accepted, kept in a
// file beside its modules directory (the per-user install) so that a restart
// refuses an older manifest too. Only the manifest fetch thread, one at a
// time, calls these.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// The file that keeps the serial: "manifest-serial" in installDirectory.
std::string manifestSerialPath(const std::string& installDirectory);

// The serial kept at path; 0 when there is none or it cannot be read.
std::uint64_t readManifestSerial(const std::string& path);

// Replaces the serial kept at path in one step: a reader finds the old value
// or the new one, never a half-written file. False when it could not be
// written.
bool writeManifestSerial(const std::string& path, std::uint64_t serial);

}  // namespace launcher
