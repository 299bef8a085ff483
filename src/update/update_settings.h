// Where this build looks for newer launchers, and when it may switch to one.
// Both sit in a block of fixed size after a marker, so that a copy of the
// executable can be given other values without a build of its own (the
// end-to-end tests point test copies at their own server).
#pragma once

#include <string>
#include <string_view>

namespace launcher {

struct UpdateSettings {
    // https address of the launcher record; empty: this build checks nothing.
    std::string recordUrl;
    // How long no page must have been connected before a staged version
    // takes over while the launcher runs.
    long idleSeconds = 600;
};

// The block's text: the record address, a line end, the idle seconds.
bool parseUpdateSettings(std::string_view text, UpdateSettings& settings);

// This executable's settings; an unreadable block checks nothing.
const UpdateSettings& updateSettings();

}  // namespace launcher
