// Settings kept in a block of fixed size after a marker in the executable, so
// that a copy can be given other values without a build of its own (the
// end-to-end tests give their copies throwaway keys and addresses).
#pragma once

#include <cstddef>
#include <string>

namespace launcher {

// The text of a block up to its first NUL. Read through volatile: the
// compiler must read what the file holds, not what the build wrote there.
inline std::string patchableBlockText(const volatile char* block, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && block[i] != '\0'; ++i)
        text += block[i];
    return text;
}

}  // namespace launcher
