// The background manifest fetch and its readiness. A fetch runs on its own
// thread; at most one runs at a time, and none after a manifest has loaded,
// unless that manifest's signature has expired since: an expired manifest
// counts as none, and a fetch may replace it.
#pragma once

#include <string>

namespace launcher {

// The one manifest address, fixed at build time.
extern const char manifestUrl[];

// Starts a fetch of url on a new thread unless an unexpired manifest has loaded or a
// fetch is running, and records installDirectory (where the accepted serial
// is kept) and url for later fetches. url must stay valid for the life of the
// process. Returns at once.
void startManifestFetch(const std::string& installDirectory, const char* url);

// The fetch a page asks for: another fetch as the first one was started.
void refetchManifest();

// 1 while an unexpired manifest is loaded, 0 while a fetch runs, else -1.
int manifestReadiness();

// Lets a running fetch go on without anyone waiting for it.
void stopManifestFetch();

// The install directory recorded by startManifestFetch; empty before the
// first fetch.
std::string installDirectoryOfFetch();

}  // namespace launcher
