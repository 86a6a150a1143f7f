/*
 * Tests AutopatcherServer::PlanPatch against a FixedStore that holds four fixed offers and can be
 * told to fail. Each row encodes a patch request, plans it, and checks the refusal kind, the error
 * text, the log note and the names of the planned files. The second test covers a request that
 * fails to decode while the store works.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/AutopatcherServer.h"

using namespace autopatcher;

namespace {

constexpr double kServerDate = 1.7e9;

// A store of a few files with fixed offers, failing where a row says so.
class FixedStore : public VersionStore
{
public:
    std::optional<std::string> dateFailure;  // ServerDate fails with it
    std::optional<std::string> offerFailure; // OfferAll fails with it
    std::map<std::string, FileOffer> offers; // by name; any other name is unknown

    platform::Status ChangesSince(const std::string&, double, ChangeVisitor&) override
    {
        return platform::Fail("not asked here");
    }
    platform::Result<double> ServerDate(const std::string&) override
    {
        if (dateFailure)
            return platform::Fail(*dateFailure);
        return kServerDate;
    }
    platform::Result<FileOffer> Offer(const std::string&, const FileQuery& file) override
    {
        const auto found = offers.find(file.name);
        // An unknown name gets a default FileOffer; in the first row "gone" is then left out of
        // the plan.
        return found == offers.end() ? FileOffer{} : found->second;
    }
    platform::Result<std::vector<FileOffer>> OfferAll(const std::string& app,
                                                      const std::vector<FileQuery>& files) override
    {
        if (offerFailure)
            return platform::Fail(*offerFailure);
        // Unless a failure is set, the base class builds the offers from this class's Offer.
        return VersionStore::OfferAll(app, files);
    }
    platform::Status Read(const std::string&, std::uint64_t, std::span<std::uint8_t>) override
    {
        return platform::Fail("not read here");
    }
};

FileOffer Offered(FileOffer::Kind kind, std::uint64_t length)
{
    // Only the kind and length differ between offers; the content name is the same for all.
    FileOffer offer;
    offer.kind = kind;
    offer.length = length;
    offer.content = "content";
    return offer;
}

Bytes Request(const std::vector<std::string>& names)
{
    PatchRequest request;
    // Set 7 and "kmzb" appear in every expected note.
    request.setId = 7;
    request.application = "kmzb";
    for (const std::string& name : names)
        request.files.push_back(ListEntry::NameOnly(name));
    return Encode(request);
}

Bytes CutShort(Bytes request)
{
    // Dropping the last 3 bytes leaves a request that cannot decode.
    request.resize(request.size() - 3);
    return request;
}

// Each step that can refuse a patch request says so by its kind; the 53's text and the log's
// note follow from the kind, as the client and the operator have always read them.
TEST(PatchPlan, SaysWhichStepRefusedTheRequest)
{
    using Refusal = PatchPlan::Refusal;
    const struct
    {
        const char* name;
        Bytes request;
        std::optional<std::string> dateFailure, offerFailure;
        Refusal refusal;
        std::string text; // of the 53
        std::string note;
        std::vector<std::string> files = {}; // planned, by name
    } rows[] = {
        {"whole files and patches, each name once",
         Request({"a", "b", "current", "a", "gone"}),
         std::nullopt,
         std::nullopt,
         Refusal::None,
         "",
         "patch request kmzb set 7: 2 files, 1 as patches",
         {"a", "b"}},
        {"nothing named", Request({}), std::nullopt, std::nullopt, Refusal::None, "",
         "patch request kmzb set 7: 0 files, 0 as patches"},
        {"unknown application", Request({"a"}), "no application kmzb", std::nullopt, Refusal::StoreFailed,
         "no application kmzb", "error: no application kmzb"},
        {"unknown application, nothing named", Request({}), "no application kmzb", std::nullopt,
         Refusal::StoreFailed, "no application kmzb", "error: no application kmzb"},
        {"the store fails to offer", Request({"a", "b"}), std::nullopt, "disk gone", Refusal::StoreFailed,
         "disk gone", "error: disk gone"},
        {"a file past 32-bit lengths", Request({"a", "huge.bin"}), std::nullopt, std::nullopt,
         Refusal::FileTooLarge, "huge.bin is too large to send", "error: huge.bin is too large to send"},
        {"the store's reason before a request cut short", CutShort(Request({"a", "b"})),
         "no application kmzb", std::nullopt, Refusal::StoreFailed, "no application kmzb",
         "error: no application kmzb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FixedStore store;
        store.dateFailure = row.dateFailure;
        store.offerFailure = row.offerFailure;
        store.offers = {{"a", Offered(FileOffer::Kind::Whole, 10)},
                        {"b", Offered(FileOffer::Kind::Patch, 4)},
                        {"current", Offered(FileOffer::Kind::UpToDate, 0)},
                        {"huge.bin", Offered(FileOffer::Kind::Whole, 5ull << 30)}};
        AutopatcherServer server(store, SessionLimits{}, ServerLogs{});

        const PatchPlan plan = server.PlanPatch(row.request);
        EXPECT_EQ(plan.refusal, row.refusal);
        EXPECT_EQ(plan.Refused(), row.refusal != Refusal::None);
        EXPECT_EQ(plan.RefusalText(), row.text);
        EXPECT_EQ(plan.Note(), row.note);
        // Application and set id are expected even on refusal, including the row cut short.
        EXPECT_EQ(plan.application, "kmzb");
        EXPECT_EQ(plan.setId, 7);
        std::vector<std::string> names;
        for (const PlannedFile& file : plan.files)
            names.push_back(file.name);
        EXPECT_EQ(names, row.files);
        if (!plan.Refused()) {
            // The server date is checked only on plans that were not refused.
            EXPECT_EQ(plan.serverDate, kServerDate);
        }
    }
}

// A request that does not decode is a bad request, in the decoder's words.
TEST(PatchPlan, ARequestCutShortIsABadRequest)
{
    FixedStore store;
    AutopatcherServer server(store, SessionLimits{}, ServerLogs{});
    const PatchPlan plan = server.PlanPatch(CutShort(Request({"a", "b"})));
    EXPECT_EQ(plan.refusal, PatchPlan::Refusal::BadRequest);
    const std::string text = plan.RefusalText();
    EXPECT_EQ(text.rfind("bad patch request: ", 0), 0u) << text;
    // The text must carry more than the prefix, so the decoder's own reason is included.
    EXPECT_GT(text.size(), std::string("bad patch request: ").size()) << "the decoder's reason is missing";
    EXPECT_EQ(plan.Note(), "error: " + text);
    EXPECT_TRUE(plan.files.empty());
}

} // namespace
