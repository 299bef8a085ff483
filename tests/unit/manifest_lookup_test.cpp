/*
 * Tests the read side of a published manifest: each case parses JSON text into a shared document,
 * publishes it, then checks what the lookup functions return for one module name. The cases show
 * each lookup going from the module entry to its "latest" text, then to versions[latest], then to
 * one field, and giving empty text, zero or false instead of throwing wherever a step finds null
 * or the wrong shape. One test reads the size field like strtol clamped to 32 bits. Another runs
 * readers against a stream of publications to check that a reader only sees whole documents.
 */
#include "manifest/manifest_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "manifest/module_manifest.h"

using namespace launcher;

namespace {

// Inside a void helper, ASSERT_TRUE returns only from this helper when the text does not parse, so
// the calling test goes on with whatever document was published before.
void publishText(const std::string& text) {
    auto document = std::make_shared<Json::Value>();
    ASSERT_TRUE(parseJsonText(text, *document)) << text;
    publishManifest(std::move(document));
}

// A manifest whose module "m" has latest "1.2.3" with the given record.
std::string withRecord(const std::string& record) {
    // For example, withRecord("{}") gives {"m": {"latest": "1.2.3", "versions": {"1.2.3": {}}}};
    // the record is pasted unchecked, so a record such as 42 still builds a valid document of the
    // wrong shape.
    return R"({"m": {"latest": "1.2.3", "versions": {"1.2.3": )" + record + "}}}";
}

// For example, withSize("\"12ab\"") stores the record {"size": "12ab"}, which the size test
// expects to read as 12.
std::string withSize(const std::string& size) {
    return withRecord(R"({"size": )" + size + "}");
}

// One value per accessor: empty text and a size of 0 stand for nothing found, and inManifest is
// what moduleInManifest must answer.
struct Expected {
    std::string latest;
    std::string install;
    std::int32_t size;
    std::string sha512e;
    std::string sha512d;
    bool inManifest;
};

struct Case {
    std::string manifest;
    std::string name;
    Expected expected;
};

class ManifestLookup : public ::testing::Test {
  protected:
    // Publishing nullptr clears the document, so the last case of one test cannot answer lookups
    // in the next.
    void TearDown() override { publishManifest(nullptr); }
};

TEST_F(ManifestLookup, ReadsThroughTheLatestVersion) {
    // "m" has two versions, and only the one named by "latest" may be read. "extra" and "note" are
    // unknown members to ignore, "M" has no versions, and "" is a real key.
    const std::string full =
        R"({"m": {"latest": "1.2.3", "extra": [1],
                  "versions": {"1.0.0": {"install": "https://h/old.7z", "size": 1},
                               "1.2.3": {"install": "https://h/m.7z", "size": 1048576,
                                         "sha512e": "ee", "sha512d": "dd", "note": {}}}},
            "M": {"latest": "9.9.9"},
            "": {"latest": "0.0.1", "versions": {"0.0.1": {"install": "u"}}}})";
    const Case cases[] = {
        {full, "m", {"1.2.3", "https://h/m.7z", 1048576, "ee", "dd", true}},
        // Names match byte for byte; the empty name is a name.
        {full, "M", {"9.9.9", "", 0, "", "", true}},
        {full, "", {"0.0.1", "u", 0, "", "", true}},
        {full, "x", {"", "", 0, "", "", false}},
        // No "versions": only the latest text.
        {R"({"m": {"latest": "1.0.0"}})", "m", {"1.0.0", "", 0, "", "", true}},
        // "latest" naming a missing record, or empty.
        {R"({"m": {"latest": "2.0.0", "versions": {"1.0.0": {"install": "u"}}}})",
         "m",
         {"2.0.0", "", 0, "", "", true}},
        {R"({"m": {"latest": "", "versions": {"": {"install": "u"}}}})",
         "m",
         {"", "", 0, "", "", true}},
        // Null members count as absent; a null entry is no entry.
        {R"({"m": {"latest": null, "versions": {"": {"install": "u"}}}})",
         "m",
         {"", "", 0, "", "", true}},
        {withRecord(R"({"install": null, "sha512e": "ee"})"),
         "m",
         {"1.2.3", "", 0, "ee", "", true}},
        {R"({"m": null})", "m", {"", "", 0, "", "", false}},
        // Scalars read as text: numbers in decimal, reals in the long form.
        {R"({"m": {"latest": 7, "versions": {"7": {"install": true, "sha512d": 12345}}}})",
         "m",
         {"7", "true", 0, "", "12345", true}},
        {R"({"m": {"latest": 2.0, "versions": {"2.0": {"sha512e": 0.1}}}})",
         "m",
         {"2.0", "", 0, "0.10000000000000001", "", true}},
        // Any non-null entry is listed, whatever its shape.
        {R"({"m": 0})", "m", {"", "", 0, "", "", true}},
        {R"({"m": false})", "m", {"", "", 0, "", "", true}},
        {R"({"m": ""})", "m", {"", "", 0, "", "", true}},
        {R"({"m": []})", "m", {"", "", 0, "", "", true}},
        // Wrong shapes on the way give nothing and never throw.
        {R"([{"m": {"latest": "1.0.0"}}])", "m", {"", "", 0, "", "", false}},
        {R"({"m": {"latest": "1.0.0", "versions": [{"install": "u"}]}})",
         "m",
         {"1.0.0", "", 0, "", "", true}},
        {R"({"m": {"latest": "1.0.0", "versions": "1.0.0"}})", "m", {"1.0.0", "", 0, "", "", true}},
        {withRecord("42"), "m", {"1.2.3", "", 0, "", "", true}},
        {withRecord(R"(["u"])"), "m", {"1.2.3", "", 0, "", "", true}},
        {withRecord(R"({"install": ["u"], "size": {"n": 1}, "sha512e": {}})"),
         "m",
         {"1.2.3", "", 0, "", "", true}},
        {R"({"m": {"latest": {"v": "1"}, "versions": {}}})", "m", {"", "", 0, "", "", true}},
        {R"({"m": {"latest": ["1.0.0"], "versions": {"1.0.0": {}}}})",
         "m",
         {"", "", 0, "", "", true}},
    };
    // Every accessor is checked on every case, and manifestLookup(name, "install") must agree with
    // manifestInstallUrl, so the named-field lookup follows the same path.
    for (const Case& c : cases) {
        publishText(c.manifest);
        SCOPED_TRACE(c.manifest + " / \"" + c.name + "\"");
        EXPECT_EQ(manifestLatest(c.name), c.expected.latest);
        EXPECT_EQ(manifestInstallUrl(c.name), c.expected.install);
        EXPECT_EQ(manifestSize(c.name), c.expected.size);
        EXPECT_EQ(manifestSha512e(c.name), c.expected.sha512e);
        EXPECT_EQ(manifestSha512d(c.name), c.expected.sha512d);
        EXPECT_EQ(manifestLookup(c.name, "install"), c.expected.install);
        EXPECT_EQ(moduleInManifest(c.name), c.expected.inManifest);
    }
}

// "2.5" reads 2 and "12ab" reads 12 because reading stops at the first non-digit. "1e20" reads 1
// because the number's text is "1e+20" and reading stops at 'e'. 99999999999 and 3000000000 clamp
// to 2147483647.
TEST_F(ManifestLookup, SizeReadsLikeStrtolClampedTo32Bits) {
    const struct {
        const char* size;
        std::int32_t expected;
    } cases[] = {
        {"1048576", 1048576},
        {R"("1048576")", 1048576},
        {R"("  42")", 42},
        {R"("12ab")", 12},
        {R"("ab12")", 0},
        {R"("")", 0},
        {"2.5", 2},
        {"-5", -5},
        {R"("+7")", 7},
        {R"("99999999999")", 2147483647},
        {R"("-99999999999")", -2147483647 - 1},
        {"3000000000", 2147483647},
        {"1e20", 1},  // its text is "1e+20"
        {"true", 0},
    };
    for (const auto& c : cases) {
        publishText(withSize(c.size));
        EXPECT_EQ(manifestSize("m"), c.expected) << c.size;
    }
}

TEST_F(ManifestLookup, NothingBeforeAManifestIsPublished) {
    // With no document published, every lookup answers as for an unlisted module, without needing
    // a null check by the caller.
    publishManifest(nullptr);
    EXPECT_FALSE(moduleInManifest("m"));
    EXPECT_EQ(manifestLatest("m"), "");
    EXPECT_EQ(manifestInstallUrl("m"), "");
    EXPECT_EQ(manifestSize("m"), 0);
}

TEST_F(ManifestLookup, ReadersSeeWholeDocumentsWhilePublicationsReplaceThem) {
    // Document k lists modules a and b, both at version k. A reader must never
    // see a version go back, nor a module missing from a published document.
    constexpr int documents = 300;
    // Set only after all publications, so readers may skip some documents but must still see
    // versions rise.
    std::atomic<bool> done{false};
    std::atomic<int> problems{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            long last = 0;
            while (!done) {
                std::string latest = manifestLatest("a");
                // Empty text before the first publication; std::stol would throw on it.
                if (latest.empty())
                    continue;  // before the first publication
                long seen = std::stol(latest);
                // The two reads are separate calls and may see different documents. Every document
                // lists "b", so it can only be missing from a partly built document, and a smaller
                // number means an older document was seen after a newer one.
                if (seen < last || !moduleInManifest("b"))
                    ++problems;
                last = seen;
            }
        });
    }
    // Each document is built whole before publishManifest, so readers can only meet complete
    // documents if publication swaps them whole.
    for (int k = 1; k <= documents; ++k) {
        auto document = std::make_shared<Json::Value>();
        for (const char* name : {"a", "b"})
            (*document)[name]["latest"] = std::to_string(k);
        publishManifest(std::move(document));
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(problems, 0);
    // The last publication stays visible after the readers stop.
    EXPECT_EQ(manifestLatest("b"), std::to_string(documents));
}

}  // namespace
