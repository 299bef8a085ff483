// Texts that held a private key are wiped where they lie.
#include "base/secret_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretText, WipingZeroesTheWholeBufferAndKeepsIt) {
    // A long key replaced by a short text leaves its tail beyond the length.
    std::string text(300, 'k');
    text.assign("short");
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    ASSERT_GE(capacity, 300u);
    launcher::wipeText(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer) << "the same memory, still the text's";
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
}

}  // namespace
