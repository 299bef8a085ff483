#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/placing_journal.h"

using namespace launcher;

namespace {

using Steps = std::vector<PlacingStep>;
using namespace std::string_literals;

TEST(PlacingJournal, AWholeJournalReadsBackAsItsSteps) {
    const Steps steps = {{PlacingStep::MakeFolder, "docs"},
                         {PlacingStep::PlaceNew, "docs/read me\nnow.txt"},
                         {PlacingStep::ReplaceFile, "m.so"}};
    EXPECT_EQ(parseJournal(journalText(steps)), steps);
    EXPECT_EQ(parseJournal(journalText({})), Steps());
}

// Anything but a whole journal of paths below modules is none: a cut-short
// one (the process ended while it was written) most of all.
TEST(PlacingJournal, WhatIsNoWholeJournalIsRefused) {
    const std::string whole = journalText({{PlacingStep::ReplaceFile, "a/b.txt"}});
    const std::string texts[] = {
        "",
        whole.substr(0, whole.size() - 1),
        whole.substr(0, whole.size() - 2),
        whole.substr(0, 4),
        whole + "x",
        "Rm.so\0Ex\0"s,
        "Xm.so\0E\0"s,
        "R\0E\0"s,
        "R../m.so\0E\0"s,
        "Ra/../../m.so\0E\0"s,
        "R/etc/m.so\0E\0"s,
        "R\\m.so\0E\0"s,
        "Ra//m.so\0E\0"s,
        "RC:m.so\0E\0"s,
        "Dsub/\0E\0"s,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(parseJournal(text), std::nullopt);
    }
}

}  // namespace
