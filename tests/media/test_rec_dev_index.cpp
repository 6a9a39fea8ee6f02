// The scheduler's records by name are kept between passes: they must follow
// every change of the list and never hand out a record that went or was
// renamed.
#include "media/rec_dev_index.h"

#include "core/dev_index.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>

namespace {

// The fixture holds the device-list lock for the whole test and swaps the real list for one of its
// own, so a test may change g_lstDevInfo directly and the earlier records come back afterwards.
class RecDevIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lock.emplace(g_csDevList);
        // Swapping moves no elements, so pointers to the records set aside stay valid; the global
        // list is now empty.
        saved.swap(g_lstDevInfo);
        for (int i = 0; i < kRecords; ++i)
            Add("Cam" + std::to_string(i));
        DevListChanged();
    }
    void TearDown() override
    {
        // The test's records end up in saved and die with the fixture; the swap is announced
        // before the lock is released.
        g_lstDevInfo.swap(saved);
        DevListChanged();
        lock.reset();
    }
    // Static, like Named, so that the captureless lambdas in the case table can call it and still
    // convert to plain function pointers.
    static DeviceInfo& Add(const std::string& name)
    {
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        std::memset(&d, 0, sizeof d);
        std::snprintf(d.DevName, sizeof d.DevName, "%s", name.c_str());
        return d;
    }
    static DeviceInfo* Named(const char* name)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, name) == 0)
                return &d;
        return nullptr;
    }

    static constexpr int kRecords = 50;
    std::optional<qelm::CsLock> lock;
    std::list<DeviceInfo> saved;
    RecDevIndex index;
};

TEST_F(RecDevIndexTest, ListIsReadOnceWhileNothingChanges)
{
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < kRecords; ++i)
            ASSERT_EQ(index.ByName("Cam" + std::to_string(i)).size(), 1u);
    // 250 lookups, yet only 50 records read: the first lookup reads the list and the others reuse
    // it.
    EXPECT_EQ(index.RecordsRead(), size_t(kRecords));
    EXPECT_TRUE(index.ByName("Nobody").empty());
    EXPECT_EQ(index.RecordsRead(), size_t(kRecords)) << "a name nobody carries reads nothing";
}

// Each change, announced or not, is followed; a record that went is never
// returned (the sanitizer build would see it read).
TEST_F(RecDevIndexTest, FollowsEveryChangeOfTheList)
{
    struct Case {
        const char* what;
        void (*change)();
        const char* name;
        size_t found;
    };
    // The cases run in order on one list and their changes add up: 50 records grow to 53, then two
    // removals leave 51.
    const Case cases[] = {
        {"added and announced", [] { Add("New"); DevListChanged(); }, "New", 1},
        {"added, not announced", [] { Add("Quiet"); }, "Quiet", 1},
        {"a second of a name", [] { Add("Cam3"); DevListChanged(); }, "Cam3", 2},
        {"removed and announced",
         [] { g_lstDevInfo.remove_if([](const DeviceInfo& d) { return std::strcmp(d.DevName, "Cam7") == 0; });
              DevListChanged(); },
         "Cam7", 0},
        {"removed, not announced",
         [] { g_lstDevInfo.remove_if([](const DeviceInfo& d) { return std::strcmp(d.DevName, "Cam8") == 0; }); },
         "Cam8", 0},
        {"renamed in place, not announced", [] { std::strcpy(Named("Cam9")->DevName, "Moved"); }, "Cam9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this warm-up the index could pass by reading the list for the first time after
        // the change.
        for (int i = 0; i < kRecords; ++i)
            index.ByName("Cam" + std::to_string(i));   // the index is current
        c.change();
        const auto& found = index.ByName(c.name);
        EXPECT_EQ(found.size(), c.found);
        // Where no record is expected the loop does not run, and the size check above carries the
        // case.
        for (DeviceInfo* d : found) {
            EXPECT_STREQ(d->DevName, c.name);
            EXPECT_TRUE(index.Listed(d));
        }
    }
    EXPECT_EQ(index.ByName("Moved").size(), 1u) << "the renamed record under its new name";
}

TEST_F(RecDevIndexTest, ListedFollowsRemovals)
{
    DeviceInfo* gone = Named("Cam4");
    ASSERT_TRUE(index.Listed(gone));
    // Matched by address; from here on gone dangles, so the test passes it on but never
    // dereferences it.
    g_lstDevInfo.remove_if([&](const DeviceInfo& d) { return &d == gone; });
    DevListChanged();
    EXPECT_FALSE(index.Listed(gone));
    EXPECT_TRUE(index.Listed(Named("Cam5")));
}

} // namespace
