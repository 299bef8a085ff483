// The pure rules of updating the launcher itself: the record, what a running
// launcher makes of it, the starter's state file and its choice of version.
#include <gtest/gtest.h>

#include <string>

#include "update/launcher_record.h"
#include "update/update_settings.h"
#include "update/update_state.h"

namespace launcher {
namespace {

TEST(LauncherVersion, KeysOrderLikeVersionsAndRefuseAnythingElse) {
    EXPECT_LT(versionKey("0.9.65535"), versionKey("0.10.0"));
    EXPECT_LT(versionKey("1.2.3"), versionKey("1.3.0"));
    EXPECT_LT(versionKey("1.65535.65535"), versionKey("2.0.0"));
    EXPECT_EQ(versionKey("0.0.0"), 0u);
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "1.2.", ".1.2", "01.2.3", "1.2.65536", "1.2.3 ", "-1.2.3",
          "1..3", "a.b.c", "1.2.+3", "99999999999999999999.0.0"})
        EXPECT_FALSE(versionKey(bad).has_value()) << bad;
}

std::string recordText(const std::string& members) {
    std::string text = R"({"target": "linux-x86_64", "version": "1.2.3",
        "url": "https://example.test/archives/launcher-1.2.3", "size": 1000,
        "sha512": ")" + std::string(128, 'a') +
                       R"(", "rollout": 10)";
    return text + members + "}";
}

TEST(LauncherRecord, ReadsAValidRecordAndRefusesEachBrokenMember) {
    LauncherRecord record;
    std::string why;
    ASSERT_TRUE(
        parseLauncherRecord(recordText(R"(, "notes": "later fields are ignored")"), record, why))
        << why;
    EXPECT_EQ(record.version, "1.2.3");
    EXPECT_EQ(record.size, 1000);
    EXPECT_EQ(record.rollout, 10);

    struct Case {
        std::string text;
        const char* member;
    };
    const std::string hex(128, 'a');
    const Case cases[] = {
        {"[]", "object"},
        {"{", "object"},
        {R"({"version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "target"},
        {recordText(R"(, "target": "linux-x86_64")"), "object"},  // a member twice
        {R"({"target":7,"version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "target"},
        {R"({"target":"","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "target"},
        {R"({"target":"x","version":"1.2","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "version"},
        {R"({"target":"x","version":"1.2.3","url":"http://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "url"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b c","size":1,"sha512":")" + hex +
             R"(","rollout":1})",
         "url"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":0,"sha512":")" + hex +
             R"(","rollout":1})",
         "size"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":67108865,"sha512":")" + hex +
             R"(","rollout":1})",
         "size"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1.5,"sha512":")" + hex +
             R"(","rollout":1})",
         "size"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":18446744073709551615,"sha512":")" +
             hex + R"(","rollout":1})",
         "size"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" +
             std::string(127, 'a') + R"(","rollout":1})",
         "sha512"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" +
             std::string(127, 'a') + R"(A","rollout":1})",
         "sha512"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":101})",
         "rollout"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":-1})",
         "rollout"},
        {R"({"target":"x","version":"1.2.3","url":"https://a/b","size":1,"sha512":")" + hex +
             R"(","rollout":"50"})",
         "rollout"},
    };
    for (const Case& c : cases) {
        LauncherRecord untouched = record;
        why.clear();
        EXPECT_FALSE(parseLauncherRecord(c.text, record, why)) << c.text;
        EXPECT_NE(why.find(c.member), std::string::npos) << why << " / " << c.text;
        EXPECT_EQ(record.version, untouched.version);
    }
}

TEST(LauncherRecord, VerdictsForTargetVersionBadVersionsAndRollout) {
    LauncherRecord record;
    std::string why;
    ASSERT_TRUE(parseLauncherRecord(recordText(""), record, why));
    const std::uint64_t v123 = *versionKey("1.2.3");
    const std::uint64_t v122 = *versionKey("1.2.2");
    struct Case {
        const char* name;
        RecordContext context;
        RecordVerdict verdict;
    };
    const Case cases[] = {
        {"newer, number below the share", {"linux-x86_64", v122, 0, 9}, RecordVerdict::Take},
        {"number at the share", {"linux-x86_64", v122, 0, 10}, RecordVerdict::NotInRollout},
        {"another target", {"windows-x86", v122, 0, 0}, RecordVerdict::OtherTarget},
        {"the running version", {"linux-x86_64", v123, 0, 0}, RecordVerdict::UpToDate},
        {"a lower version", {"linux-x86_64", *versionKey("2.0.0"), 0, 0}, RecordVerdict::UpToDate},
        {"that version failed here", {"linux-x86_64", v122, v123, 0}, RecordVerdict::MarkedBad},
        {"a newer one failed here",
         {"linux-x86_64", v122, *versionKey("1.3.0"), 0},
         RecordVerdict::MarkedBad},
        {"an older one failed here", {"linux-x86_64", v122, v122, 0}, RecordVerdict::Take},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeLauncherRecord(record, c.context), c.verdict) << c.name;
    record.rollout = 0;
    EXPECT_EQ(judgeLauncherRecord(record, {"linux-x86_64", v122, 0, 0}),
              RecordVerdict::NotInRollout)
        << "a stopped rollout reaches nobody";
    record.rollout = 100;
    EXPECT_EQ(judgeLauncherRecord(record, {"linux-x86_64", v122, 0, 99}), RecordVerdict::Take);
}

TEST(UpdateState, RoundTripsAndRefusesDamage) {
    UpdateState state{"1.2.0", "1.3.0", "1.4.0", 2};
    std::string text = formatUpdateState(state);
    EXPECT_EQ(text, "launcher-update-state 1\ngood 1.2.0\nbad 1.3.0\ntrying 1.4.0 2\n");
    UpdateState read;
    std::string why;
    ASSERT_TRUE(parseUpdateState(text, read, why)) << why;
    EXPECT_EQ(read.good, "1.2.0");
    EXPECT_EQ(read.bad, "1.3.0");
    EXPECT_EQ(read.trying, "1.4.0");
    EXPECT_EQ(read.tries, 2);
    ASSERT_TRUE(parseUpdateState("launcher-update-state 1\n", read, why));
    EXPECT_TRUE(read.good.empty() && read.bad.empty() && read.trying.empty());

    for (const char* damaged :
         {"", "launcher-update-state 2\n", "launcher-update-state 1",
          "launcher-update-state 1\ngood 1.2", "launcher-update-state 1\ngood 1.2.0\ngood 1.3.0\n",
          "launcher-update-state 1\nbest 1.2.0\n", "launcher-update-state 1\ngood 1.2.0 x\n",
          "launcher-update-state 1\ntrying 1.2.0\n", "launcher-update-state 1\ntrying 1.2.0 -1\n",
          "launcher-update-state 1\ntrying 1.2.0 2x\n", "launcher-update-state 1\ngood ../../x\n",
          "launcher-update-state 1\r\n"}) {
        UpdateState kept{"9.9.9", "", "", 0};
        EXPECT_FALSE(parseUpdateState(damaged, kept, why)) << damaged;
        EXPECT_EQ(kept.good, "9.9.9") << damaged;
    }
}

TEST(UpdateState, TheStarterRunsTheHighestGoodVersionAndTriesANewerOne) {
    auto staged = [](std::initializer_list<const char*> versions) {
        std::vector<StagedVersion> list;
        for (const char* v : versions)
            list.push_back({v, *versionKey(v)});
        return list;
    };
    const std::uint64_t installed = *versionKey("1.0.0");
    struct Case {
        const char* name;
        UpdateState state;
        std::vector<StagedVersion> staged;
        const char* good;
        const char* trial;
    };
    const Case cases[] = {
        {"nothing staged", {}, {}, "", ""},
        {"a new version waits", {}, staged({"1.1.0"}), "", "1.1.0"},
        {"the newest of several", {}, staged({"1.1.0", "1.3.0", "1.2.0"}), "", "1.3.0"},
        {"a good staged version", {"1.1.0", "", "", 0}, staged({"1.1.0"}), "1.1.0", ""},
        {"good, and a newer one waits",
         {"1.1.0", "", "", 0},
         staged({"1.1.0", "1.2.0"}),
         "1.1.0",
         "1.2.0"},
        {"a bad one is never tried", {"", "1.1.0", "", 0}, staged({"1.1.0"}), "", ""},
        {"nor an older one", {"", "1.2.0", "", 0}, staged({"1.1.0"}), "", ""},
        {"but a newer one is", {"", "1.1.0", "", 0}, staged({"1.1.0", "1.2.0"}), "", "1.2.0"},
        {"a good one marked bad later", {"1.1.0", "1.1.0", "", 0}, staged({"1.1.0"}), "", ""},
        {"good but gone from the disk", {"1.1.0", "", "", 0}, {}, "", ""},
        {"a reinstall newer than the staged ones", {"1.1.0", "", "", 0}, staged({"1.1.0"}), "", ""},
        {"a try with tries left", {"", "", "1.1.0", 2}, staged({"1.1.0"}), "", "1.1.0"},
        {"a try out of tries", {"", "", "1.1.0", kMaxTries}, staged({"1.1.0"}), "", ""},
    };
    for (const Case& c : cases) {
        std::uint64_t base =
            std::string(c.name).starts_with("a reinstall") ? *versionKey("2.0.0") : installed;
        LauncherChoice choice = chooseLauncher(c.state, c.staged, base);
        EXPECT_EQ(choice.good, c.good) << c.name;
        EXPECT_EQ(choice.trial, c.trial) << c.name;
    }
}

TEST(UpdateSettings, BlockTextReadsAddressAndIdleTime) {
    UpdateSettings settings;
    ASSERT_TRUE(parseUpdateSettings("https://vendor.test/online/launcher.json\n600", settings));
    EXPECT_EQ(settings.recordUrl, "https://vendor.test/online/launcher.json");
    EXPECT_EQ(settings.idleSeconds, 600);
    ASSERT_TRUE(parseUpdateSettings("\n0", settings));
    EXPECT_TRUE(settings.recordUrl.empty());
    for (const char* bad : {"", "https://a/b", "http://a/b\n5", "https://a/b\n", "https://a/b\n-1",
                            "https://a/b\n99999999", "https://a/b\n5 "})
        EXPECT_FALSE(parseUpdateSettings(bad, settings)) << bad;
}

}  // namespace
}  // namespace launcher
