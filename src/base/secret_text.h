// Texts that held a private key: wiped before their memory goes back to the
// allocator, so no copy of the key outlives its use.
#pragma once

#include <string>

namespace launcher {

// Overwrites every byte the text's buffer holds (its whole capacity, not only
// its length) in a way the compiler cannot drop, then empties it. The buffer
// stays allocated to the text.
void wipeText(std::string& text);

}  // namespace launcher
