// The device records by AuxPtzId: what a lookup returns while the list and
// its records change, and how much of the list it reads to answer.
#include "core/dev_index.h"

#include "platform/sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

DeviceInfo Rec(const char* name, int auxPtzId)
{
    DeviceInfo d{};
    std::strcpy(d.DevName, name);
    std::strcpy(d.DevId, name);
    d.AuxPtzId = auxPtzId;
    return d;
}

std::vector<std::string> Names(const std::vector<DeviceInfo*>& found)
{
    std::vector<std::string> out;
    for (const DeviceInfo* d : found)
        out.push_back(d->DevName);
    return out;
}

using V = std::vector<std::string>;

class DevIndexTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.clear();
        DevListChanged();
    }
    static V Find(int id)
    {
        qelm::CsLock lock(g_csDevList);
        return Names(DevIndex().ByAuxPtzId(id));
    }
    qelm::CsLock m_lock{g_csDevList};
};

TEST_F(DevIndexTest, FindsEveryRecordOfAnIdInListOrder)
{
    g_lstDevInfo.push_back(Rec("a", 7));
    g_lstDevInfo.push_back(Rec("b", 8));
    g_lstDevInfo.push_back(Rec("c", 7)); // a second row of one registration
    g_lstDevInfo.push_back(Rec("unregistered", 0));
    DevListChanged();
    EXPECT_EQ(Find(7), (V{"a", "c"}));
    EXPECT_EQ(Find(8), (V{"b"}));
    EXPECT_EQ(Find(0), V{});  // 0 and below speak for no record
    EXPECT_EQ(Find(-1), V{});
    EXPECT_EQ(Find(99), V{});
}

// Every way a record or the list can change under a built index; the lookups
// after it must match the list as it is.
TEST_F(DevIndexTest, LookupsFollowTheListAsItIsNow)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        int id;
        V want;
    };
    auto at = [](const char* name) -> DeviceInfo& {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, name) == 0)
                return d;
        throw std::runtime_error(name);
    };
    const Case cases[] = {
        {"an id changed in place is not found under its old one", [&] { at("b").AuxPtzId = 0; }, 2, {}},
        {"an id taken in place is found", [&] { at("b").AuxPtzId = 9; }, 9, {"b"}},
        {"an id taken in place beside its other rows, announced", [&] {
             at("c").AuxPtzId = 1;
             DevListChanged();
         }, 1, {"a", "c"}},
        {"an appended record, unannounced", [] { g_lstDevInfo.push_back(Rec("d", 1)); }, 1, {"a", "d"}},
        {"a removed record, announced", [] {
             DevListChanged();
             g_lstDevInfo.pop_front();
         }, 1, {}},
        {"a removed record, unannounced", [] { g_lstDevInfo.erase(std::next(g_lstDevInfo.begin())); }, 2, {}},
        {"a record put back in front, announced", [] {
             g_lstDevInfo.splice(g_lstDevInfo.begin(), g_lstDevInfo, std::prev(g_lstDevInfo.end()));
             g_lstDevInfo.front().AuxPtzId = 1;
             DevListChanged();
         }, 1, {"c", "a"}},
        {"the list emptied and filled again", [] {
             g_lstDevInfo.clear();
             g_lstDevInfo.push_back(Rec("x", 1));
             g_lstDevInfo.push_back(Rec("y", 2));
             g_lstDevInfo.push_back(Rec("z", 3));
             DevListChanged();
         }, 1, {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        g_lstDevInfo.push_back(Rec("a", 1));
        g_lstDevInfo.push_back(Rec("b", 2));
        g_lstDevInfo.push_back(Rec("c", 3));
        DevListChanged();
        ASSERT_EQ(Find(1), (V{"a"})); // built
        ASSERT_EQ(Find(2), (V{"b"}));
        c.change();
        EXPECT_EQ(Find(c.id), c.want);
    }
}

// A site's every camera answers once: the list is read a few times in all,
// not once per answer.
TEST_F(DevIndexTest, AnswersOfEveryCameraReadTheListAFewTimes)
{
    constexpr int kCameras = 5000;
    for (int i = 1; i <= kCameras; ++i)
        g_lstDevInfo.push_back(Rec(("Cam" + std::to_string(i)).c_str(), i));
    DevListChanged();
    const size_t read = DevIndex().RecordsRead();
    for (int i = 1; i <= kCameras; ++i)
        ASSERT_EQ(Find(i).size(), 1u) << i;
    EXPECT_LE(DevIndex().RecordsRead() - read, size_t(2 * kCameras));
}

TEST_F(DevIndexTest, FindsRecordsByDevIdAndKnowsItsRecords)
{
    g_lstDevInfo.push_back(Rec("a", 1));
    DeviceInfo channel = Rec("n", 2);
    g_lstDevInfo.push_back(channel);
    g_lstDevInfo.push_back(Rec("b", 3));
    std::strcpy(g_lstDevInfo.back().DevId, "n"); // a second row of device n
    g_lstDevInfo.push_back(Rec("", 4));           // no id: found by none
    DevListChanged();
    EXPECT_EQ(Names(DevIndex().ByDevId("n")), (V{"n", "b"}));
    EXPECT_EQ(Names(DevIndex().ByDevId("a")), (V{"a"}));
    EXPECT_EQ(Names(DevIndex().ByDevId("")), V{});
    EXPECT_EQ(Names(DevIndex().ByDevId("none")), V{});
    std::strcpy(g_lstDevInfo.front().DevId, "z"); // changed in place, unannounced
    EXPECT_EQ(Names(DevIndex().ByDevId("a")), V{});
    EXPECT_EQ(Names(DevIndex().ByDevId("z")), (V{"a"}));

    DeviceInfo* front = &g_lstDevInfo.front();
    EXPECT_TRUE(DevIndex().Holds(front));
    DeviceInfo outside = Rec("x", 9);
    EXPECT_FALSE(DevIndex().Holds(&outside));
    EXPECT_FALSE(DevIndex().Holds(nullptr));
    g_lstDevInfo.pop_front();
    DevListChanged();
    EXPECT_FALSE(DevIndex().Holds(front));
}

// The records that blink: those started, and those whose flag a change of
// the list finds set; a cleared flag leaves. Reading them reads no record
// while the list stays as it is.
TEST_F(DevIndexTest, BlinkingHoldsTheFlaggedRecordsOnly)
{
    constexpr int kCameras = 5000;
    for (int i = 1; i <= kCameras; ++i)
        g_lstDevInfo.push_back(Rec(("Cam" + std::to_string(i)).c_str(), i));
    g_lstDevInfo.back().AlarmFlag = 1; // flagged before the index knew the list
    DevListChanged();
    EXPECT_EQ(Names(DevIndex().Blinking()), (V{"Cam5000"}));
    DeviceInfo& second = *std::next(g_lstDevInfo.begin());
    second.BlinkCount = 4;
    DevIndex().StartBlink(second);
    DevIndex().StartBlink(second); // once in the set
    EXPECT_EQ(second.AlarmFlag, 1);
    EXPECT_EQ(second.BlinkCount, 0);
    const size_t read = DevIndex().RecordsRead();
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_EQ(Names(DevIndex().Blinking()), (V{"Cam5000", "Cam2"}));
    EXPECT_EQ(DevIndex().RecordsRead(), read);
    g_lstDevInfo.back().AlarmFlag = 0;
    EXPECT_EQ(Names(DevIndex().Blinking()), (V{"Cam2"}));
    g_lstDevInfo.erase(std::next(g_lstDevInfo.begin())); // the blinking record goes
    DevListChanged();
    EXPECT_EQ(Names(DevIndex().Blinking()), V{});
}

TEST_F(DevIndexTest, FirstByKeyKeepsTheFirstAcceptedRecordOfEachKey)
{
    g_lstDevInfo.push_back(Rec("a", 1));
    DeviceInfo parent = Rec("n", 2);
    parent.DevType = kDevTypeNvr;
    g_lstDevInfo.push_back(parent);
    DeviceInfo channel = Rec("n", 3);
    channel.DevType = kDevTypeNvr;
    channel.CurNVRChannel = 1;
    g_lstDevInfo.push_back(channel);
    DeviceInfo sameName = Rec("a", 4);
    std::strcpy(sameName.DevId, "other");
    g_lstDevInfo.push_back(sameName);

    const size_t read = DevFirstByKey::TotalRead();
    const DevFirstByKey byNameId(DevFirstByKey::Key::NameAndId,
                                 [](const DeviceInfo& d) { return !(d.DevType == kDevTypeNvr && d.CurNVRChannel == 0); });
    EXPECT_EQ(DevFirstByKey::TotalRead() - read, g_lstDevInfo.size());
    ASSERT_NE(byNameId.Find("n", "n"), nullptr);
    EXPECT_EQ(byNameId.Find("n", "n")->AuxPtzId, 3); // the recorder's own row is left out
    EXPECT_EQ(byNameId.Find("a", "other")->AuxPtzId, 4);
    EXPECT_EQ(byNameId.Find("a", "a")->AuxPtzId, 1);
    EXPECT_EQ(byNameId.Find("a", "missing"), nullptr);

    const DevFirstByKey byName(DevFirstByKey::Key::Name);
    EXPECT_EQ(byName.Find("a")->AuxPtzId, 1);
    EXPECT_EQ(byName.Find("n")->AuxPtzId, 2);
    EXPECT_EQ(byName.Find("none"), nullptr);
}

} // namespace
