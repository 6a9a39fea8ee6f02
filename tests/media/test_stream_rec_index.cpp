// The records by stream id are kept between status deliveries: they must
// follow ids given, moved and cleared in place, and every change of the list,
// and never hand out a record that went.
#include "media/stream_rec_index.h"

#include "core/dev_index.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <optional>

namespace {

class StreamRecIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lock.emplace(g_csDevList);
        saved.swap(g_lstDevInfo);
        for (int i = 0; i < kRecords; ++i)
            Add(100 + i);
        DevListChanged();
    }
    void TearDown() override
    {
        g_lstDevInfo.swap(saved);
        DevListChanged();
        lock.reset();
    }
    static DeviceInfo& Add(int streamId)
    {
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        std::memset(&d, 0, sizeof d);
        d.StreamId1 = streamId;
        return d;
    }
    static DeviceInfo& At(int i) { return *std::next(g_lstDevInfo.begin(), i); }
    // One delivery's lookup, as the sinks make it.
    DeviceInfo* Find(int id)
    {
        index.NewRound();
        return index.First(id);
    }

    static constexpr int kRecords = 40;
    std::optional<qelm::CsLock> lock;
    std::list<DeviceInfo> saved;
    StreamRecIndex index;
};

TEST_F(StreamRecIndexTest, ListIsReadOnceWhileNothingChanges)
{
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < kRecords; ++i)
            ASSERT_EQ(Find(100 + i), &At(i));
    EXPECT_EQ(index.RecordsRead(), std::size_t(kRecords));
    // An id nobody carries reads the list at most once per delivery.
    index.NewRound();
    EXPECT_EQ(index.First(7), nullptr);
    EXPECT_EQ(index.First(8), nullptr);
    EXPECT_EQ(index.RecordsRead(), std::size_t(2 * kRecords));
}

// Each change, announced or not, is followed; a record that went is never
// returned (the sanitizer build would see it read).
TEST_F(StreamRecIndexTest, FollowsIdsAndTheList)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        int id;
        std::function<DeviceInfo*()> expected;
    };
    const Case cases[] = {
        {"a stream given in place", [] { At(3).StreamId2 = 500; }, 500, [] { return &At(3); }},
        {"a P2P log-in id given in place", [] { At(4).P2pLoginId = 501; }, 501, [] { return &At(4); }},
        {"a stream moved to another record", [] { At(5).StreamId1 = 0; At(6).StreamId2 = 105; }, 105,
         [] { return &At(6); }},
        {"a stream cleared", [] { At(7).StreamId1 = 0; }, 107, [] { return nullptr; }},
        {"a record removed and announced", [] { g_lstDevInfo.erase(std::next(g_lstDevInfo.begin(), 8)); DevListChanged(); },
         108, [] { return nullptr; }},
        {"the last record removed, not announced", [] { g_lstDevInfo.pop_back(); }, 100 + kRecords - 1,
         [] { return nullptr; }},
        {"a record added, not announced", [] { Add(600); }, 600, [] { return &g_lstDevInfo.back(); }},
        {"the first of two records carrying an id", [] { Add(101); DevListChanged(); }, 101,
         [] { return &At(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < kRecords - 2; ++i)
            Find(100 + i);   // known before the change
        c.change();
        EXPECT_EQ(Find(c.id), c.expected());
    }
}

} // namespace
