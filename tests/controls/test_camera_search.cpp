// Tests of the camera search stand-in: the configured list, records and
// network changes.
#include "controls/device/camera_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs camera searches against two devices loaded into a simulator that the whole process shares.
// SetUp loads the pair afresh before each test and TearDown clears it, so an address changed by
// one test cannot reach the next. The tests start a search, then read or change devices by
// zero-based index, passing an IpcSearchInfo as raw bytes with its length; a return of 0 means
// success.
class CameraSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimFoundDevice a;
        a.serial = "QA0001";
        a.model = "IPC-2M";
        a.mac = "00:11:22:33:44:55";
        a.address = "127.0.0.1";
        a.user = "admin";
        a.status = std::string(5000, 's');  // longer than its field
        // The copy keeps the model, user and overlong status, so the two devices differ only in
        // serial, mac and address.
        SimFoundDevice b = a;
        b.serial = "QA0002";
        b.mac = "00:11:22:33:44:66";
        b.address = "127.0.0.2";
        DeviceSimulator::Instance().Clear();
        DeviceSimulator::Instance().SetFoundDevices({a, b});
    }
    void TearDown() override { DeviceSimulator::Instance().Clear(); }
};

TEST_F(CameraSearchTest, SearchReportsTheConfiguredDevices)
{
    CameraSearch search;
    EXPECT_EQ(search.GetDeviceCount(), 0);
    search.StartSearch();
    ASSERT_EQ(search.GetDeviceCount(), 2);
    search.StopSearch();
    EXPECT_EQ(search.GetDeviceCount(), 2);  // results stay after the stop

    IpcSearchInfo info;
    // Filled with non-zero bytes so that a field GetDevice leaves unwritten cannot pass for an
    // empty or terminated string.
    memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(search.GetDevice(1, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);
    EXPECT_STREQ(info.serial, "QA0002");
    EXPECT_STREQ(info.model, "IPC-2M");
    EXPECT_STREQ(info.address, "127.0.0.2");
    EXPECT_STREQ(info.mask, "255.255.255.0");
    EXPECT_EQ(info.ptzPort, 5000);
    // The 5000 characters are cut to fit, with the last byte kept for the terminator.
    EXPECT_EQ(strlen(info.status), sizeof(info.status) - 1);

    // With two devices the valid indexes are 0 and 1. The last call uses a valid one, so only its
    // length of 100 can be refused.
    EXPECT_NE(search.GetDevice(2, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);
    EXPECT_NE(search.GetDevice(-1, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);
    EXPECT_NE(search.GetDevice(0, reinterpret_cast<uint8_t*>(&info), 100), 0);
}

TEST_F(CameraSearchTest, NetworkChangeIsKeptForTheNextSearchAndResetRestoresIt)
{
    CameraSearch search;
    search.StartSearch();
    IpcSearchInfo info{};
    ASSERT_EQ(search.GetDevice(0, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);
    // Copied out because the next line overwrites info.address in place.
    const std::string loaded = info.address;
    strcpy(info.address, "127.0.0.50");
    strcpy(info.gateway, "127.0.0.254");
    EXPECT_EQ(search.SetNetParam(0, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);
    EXPECT_NE(search.ModifyDevice(7, reinterpret_cast<uint8_t*>(&info), CameraSearch::kRecordSize), 0);

    // A separate object shows that the change outlives the search that made it.
    CameraSearch again;
    again.StartSearch();
    IpcSearchInfo info2{};
    ASSERT_EQ(again.GetDevice(0, reinterpret_cast<uint8_t*>(&info2), CameraSearch::kRecordSize), 0);
    EXPECT_STREQ(info2.address, "127.0.0.50");
    EXPECT_STREQ(info2.gateway, "127.0.0.254");
    EXPECT_FALSE(again.GetLocalNetInfo().empty());

    // A factory reset brings back the address the device was loaded with.
    EXPECT_EQ(again.ModifyDevice(0, reinterpret_cast<uint8_t*>(&info2), CameraSearch::kRecordSize), 0);
    CameraSearch third;
    third.StartSearch();
    IpcSearchInfo info3{};
    ASSERT_EQ(third.GetDevice(0, reinterpret_cast<uint8_t*>(&info3), CameraSearch::kRecordSize), 0);
    EXPECT_EQ(std::string(info3.address), loaded);
}

} // namespace
