// Tests of the recording plans file: template, members found in the device
// list, segments and times of day, what a save keeps, through real files.
#include "config_test_util.h"

#include "core/dev_index.h"

#include <cstring>

using cfgtest::ChildNames;
using cfgtest::Gb;

namespace {

// The declaration names gb2312, so Chinese text in the files written here has to go through Gb()
// first.
const char kRecInfoDecl[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n";

class RecInfoTest : public cfgtest::ConfigTest {
protected:
    // Tests keep the returned pointers while adding further devices, so the device list must not
    // move its elements when it grows. The strings are copied without a length check and have to
    // fit their fields.
    DeviceInfo* AddDevice(const char* name, const char* id, int type, int channel = 0)
    {
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        std::strcpy(d.DevName, name);
        std::strcpy(d.DevId, id);
        d.DevType = type;
        d.CurNVRChannel = channel;
        // Type 4 is the recorder: its own row has channel 0, and rows of its channels carry a
        // channel number from 1 up. Only this type gets a channel count.
        d.NVRChannels = type == 4 ? 4 : 0;
        return &d;
    }
    // Builds a plan with just a name, members and segments, leaving the other settings out. The
    // arguments are pasted in as raw XML, so they must already be escaped and encoded.
    std::string Plan(const std::string& name, const std::string& members, const std::string& times = "")
    {
        return "<RecScheme><SchemeName>" + name + "</SchemeName><Dev>" + members + "</Dev><RecTimeList>" + times +
               "</RecTimeList></RecScheme>";
    }
};

TEST_F(RecInfoTest, MissingFileGetsTheTemplate)
{
    // The first load finds no file and writes the template; the second reads that template back
    // and must still give no plans.
    LoadRecInfo();
    EXPECT_EQ(Read("RecInfo.xml"), "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<RecInfo />");
    EXPECT_TRUE(g_lstRecSchemeInfo.empty());
    LoadRecInfo();
    EXPECT_TRUE(g_lstRecSchemeInfo.empty());
}

TEST_F(RecInfoTest, MembersAreFoundByNameAndId)
{
    // Two devices share a name, so only an id can reach the second one, and a lookup by name alone
    // depends on the order of the list.
    DeviceInfo* gateA = AddDevice("Gate", "id-a", 1);
    DeviceInfo* gateB = AddDevice("Gate", "id-b", 1);
    DeviceInfo* nvr = AddDevice("Yard", "nvr-1", 4);
    DeviceInfo* yardCam = AddDevice("Yard", "cam-9", 1);
    // The channel carries the same id as its recorder, so the id alone does not tell the two rows
    // apart; name and id are needed together.
    DeviceInfo* channel = AddDevice("Channel-1", "nvr-1", 4, 1);
    DeviceInfo* chinese = AddDevice("大门", "cn", 1);
    Write("RecInfo.xml",
          std::string(kRecInfoDecl) + "<RecInfo>" +
              Plan("p",
                   "<DevName DevId=\"id-b\">Gate</DevName>"   // name and id
                   "<DevName>Gate</DevName>"                  // name alone: the first
                   "<DevName>Yard</DevName>"                  // name alone skips the NVR row
                   "<DevName DevId=\"nvr-1\">Yard</DevName>"  // with its id the NVR row is found
                   "<DevName>Channel-1</DevName>"             // an NVR channel needs its id
                   "<DevName DevId=\"nvr-1\">Channel-1</DevName>"
                   "<DevName DevId=\"zz\">Gate</DevName>"     // wrong id
                   "<DevName>Gone</DevName>"                  // no such device
                   "<DevName>" + Gb("大门") + "</DevName>") +
              "</RecInfo>");
    LoadRecInfo();
    ASSERT_EQ(g_lstRecSchemeInfo.size(), 1u);
    const std::list<DeviceInfo*>& members = g_lstRecSchemeInfo.front()->lstDev;
    // Members come in file order, not in device list order, and are compared as pointers: a plan
    // refers to the device rows themselves. Three of the nine entries match nothing and are
    // dropped.
    EXPECT_EQ(members, (std::list<DeviceInfo*>{gateB, gateA, yardCam, nvr, channel, chinese}));

    SaveRecInfo();
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("RecInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    // Each saved member is noted as "name/id". Attribute() gives null for a missing attribute, so
    // this relies on the save writing DevId even for members that were loaded by name alone.
    std::vector<std::string> written;
    for (const TiXmlElement* d = doc.RootElement()->FirstChildElement("RecScheme")->FirstChildElement("Dev")
                                     ->FirstChildElement("DevName");
         d; d = d->NextSiblingElement())
        written.push_back(qelm::cfg::Text(d) + "/" + d->Attribute("DevId"));
    EXPECT_EQ(written, (std::vector<std::string>{"Gate/id-b", "Gate/id-a", "Yard/cam-9", "Yard/nvr-1",
                                                 "Channel-1/nvr-1", "大门/cn"}))
        << "members that were not found are gone, the others carry their id";
}

// A plan over a whole site: its members are found through one walk of the
// device list each way (by name and id, by name), not one walk per member.
TEST_F(RecInfoTest, ASiteWidePlanReadsTheListTwice)
{
    constexpr int kCameras = 3000;
    std::string members;
    for (int i = 0; i < kCameras; ++i) {
        const std::string name = "Cam" + std::to_string(i);
        AddDevice(name.c_str(), ("id" + std::to_string(i)).c_str(), 1);
        // Even numbers carry an id and odd ones only a name, so each of the two lookups serves
        // 1500 members.
        members += i % 2 ? "<DevName>" + name + "</DevName>"
                         : "<DevName DevId=\"id" + std::to_string(i) + "\">" + name + "</DevName>";
    }
    Write("RecInfo.xml", std::string(kRecInfoDecl) + "<RecInfo>" + Plan("site", members) + "</RecInfo>");
    // The counter is a running total that other tests in the process may have raised, so only the
    // difference is compared.
    const size_t read = DevFirstByKey::TotalRead();
    LoadRecInfo();
    // Two walks of 3000 rows make 6000 reads. Walking up to the match for each member would take 1
    // + 2 + ... + 3000, about 4.5 million.
    EXPECT_EQ(DevFirstByKey::TotalRead() - read, size_t(2 * kCameras));
    ASSERT_EQ(g_lstRecSchemeInfo.size(), 1u);
    const std::list<DeviceInfo*>& found = g_lstRecSchemeInfo.front()->lstDev;
    ASSERT_EQ(found.size(), size_t(kCameras));
    // The last camera is number 2999, an odd one, so it also shows that the lookup by name reaches
    // the end of the list.
    EXPECT_STREQ(found.back()->DevName, ("Cam" + std::to_string(kCameras - 1)).c_str());
}

// Loads a plan with every field set, checks the values in memory, then the saved text, and at last
// that a second load and save changes nothing.
TEST_F(RecInfoTest, PlansSegmentsAndFieldOrderRoundTrip)
{
    AddDevice("cam", "c1", 1);
    Write("RecInfo.xml",
          std::string(kRecInfoDecl) +
              "<RecInfo><RecScheme><SchemeName>" + Gb("夜间") + "</SchemeName><StoragePath1>/rec/a/</StoragePath1>"
              "<StoragePath2></StoragePath2><StoragePath3>/rec/c/</StoragePath3><SaveDate>15</SaveDate>"
              "<StorageScheme>1</StorageScheme><StartType>2</StartType><OnOff>1</OnOff><PreRecTime>5</PreRecTime>"
              "<RecFileTime>1800</RecFileTime><DetRecTime>60</DetRecTime><RecAudio>1</RecAudio>"
              "<RecStreamType>1</RecStreamType><ReccordType>1</ReccordType><Unknown>x</Unknown>"
              "<Dev><DevName DevId=\"c1\">cam</DevName></Dev><RecTimeList>"
              "<RecTime><TimeDuration>1</TimeDuration><DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
              "<EndTime>23:59:59</EndTime></RecTime>"
              "<RecTime><TimeDuration>2</TimeDuration><DayOfWeek>1</DayOfWeek><StartTime>2021-03-04 8:05</StartTime>"
              "<EndTime>late</EndTime></RecTime></RecTimeList></RecScheme>" +
              Plan(Gb("夜间"), "") + "<Other/></RecInfo>");
    LoadRecInfo();
    ASSERT_EQ(g_lstRecSchemeInfo.size(), 2u) << "two plans of one name both load";
    const RecScheme& p = *g_lstRecSchemeInfo.front();
    // In memory the name is UTF-8 like this source file, though the file on disk holds gb2312.
    EXPECT_EQ(std::string(p.SchemeName), "夜间");
    EXPECT_STREQ(p.StoragePath1, "/rec/a/");
    EXPECT_EQ(p.StoragePath2[0], '\0');
    EXPECT_STREQ(p.StoragePath3, "/rec/c/");
    EXPECT_EQ((std::vector<int>{p.SaveDate, p.StorageScheme, p.StartType, p.OnOff, p.PreRecTime, p.RecFileTime,
                                p.DetRecTime, p.RecAudio, p.RecStreamType, p.ReccordType}),
              (std::vector<int>{15, 1, 2, 1, 5, 1800, 60, 1, 1, 1}));
    ASSERT_EQ(p.lstRecTime.size(), 2u);
    const RecTime& day = p.lstRecTime.front();
    // Times are seconds since midnight: 23:59:59 is 82800 + 3540 + 59 = 86399.
    EXPECT_EQ((std::vector<int>{day.TimeDuration, day.DayOfWeek, day.StartTime, day.EndTime}),
              (std::vector<int>{1, 8, 0, 23 * 3600 + 59 * 60 + 59}));
    const RecTime& odd = p.lstRecTime.back();
    // "2021-03-04 8:05" has a one-digit hour and no seconds; it still reads as 28800 + 300 =
    // 29100.
    EXPECT_EQ(odd.StartTime, 8 * 3600 + 5 * 60) << "the date part is ignored";
    EXPECT_EQ(odd.EndTime, kInvalidTimeOfDay);

    SaveRecInfo();
    // The text of the first save is kept as the reference for the second one at the end of the
    // test.
    const std::string once = Read("RecInfo.xml");
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("RecInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    EXPECT_EQ(ChildNames(doc.RootElement()), (std::vector<std::string>{"RecScheme", "RecScheme"}))
        << "unknown root elements are lost";
    const TiXmlElement* plan = doc.RootElement()->FirstChildElement("RecScheme");
    // All sixteen fields are written in this fixed order, the empty StoragePath2 included, while
    // the element Unknown is gone.
    EXPECT_EQ(ChildNames(plan),
              (std::vector<std::string>{"SchemeName", "StoragePath1", "StoragePath2", "StoragePath3", "SaveDate",
                                        "StorageScheme", "StartType", "OnOff", "PreRecTime", "RecFileTime",
                                        "DetRecTime", "RecAudio", "RecStreamType", "ReccordType", "Dev",
                                        "RecTimeList"}));
    EXPECT_EQ(ChildNames(plan->FirstChildElement("RecTimeList")->FirstChildElement("RecTime")),
              (std::vector<std::string>{"TimeDuration", "DayOfWeek", "StartTime", "EndTime"}));
    // The save writes the full form: 29100 seconds become 08:05:00, without the date and with the
    // seconds added.
    EXPECT_NE(once.find("<StartTime>08:05:00</StartTime>"), std::string::npos);
    EXPECT_NE(once.find("<EndTime>23:59:59</EndTime>"), std::string::npos);
    EXPECT_NE(once.find("<EndTime></EndTime>"), std::string::npos) << "an unreadable time stays unreadable";
    EXPECT_NE(once.find("<SchemeName>" + Gb("夜间") + "</SchemeName>"), std::string::npos);

    ResetGlobals();
    // The device has to be back before the load. Otherwise the plan's member would not be found
    // and the save would drop it, so the texts would differ.
    AddDevice("cam", "c1", 1);
    LoadRecInfo();
    SaveRecInfo();
    EXPECT_EQ(Read("RecInfo.xml"), once);
}

// The list holds owning raw pointers, and a plan can be released while its slot stays behind as
// null. A save has to step over such a slot and still write the plans after it.
TEST_F(RecInfoTest, ReleasedPlansAreSkippedOnSave)
{
    Write("RecInfo.xml", std::string(kRecInfoDecl) + "<RecInfo>" + Plan("a", "") + Plan("b", "") + "</RecInfo>");
    LoadRecInfo();
    ASSERT_EQ(g_lstRecSchemeInfo.size(), 2u);
    delete g_lstRecSchemeInfo.front();
    g_lstRecSchemeInfo.front() = nullptr;
    SaveRecInfo();
    // The slot is taken out only after the save, because the null has to be in the list while
    // SaveRecInfo walks it.
    g_lstRecSchemeInfo.pop_front();
    const std::string text = Read("RecInfo.xml");
    EXPECT_EQ(text.find("<SchemeName>a</SchemeName>"), std::string::npos);
    EXPECT_NE(text.find("<SchemeName>b</SchemeName>"), std::string::npos);
}

TEST_F(RecInfoTest, DamagedFileIsKeptAsideAndSaveLeavesIt)
{
    Write("RecInfo.xml", "<RecInfo><RecScheme>");
    // No plan is in memory and the file can't be parsed. The save must leave the file as it is, or
    // the only copy of its content would be lost before a load could set it aside.
    SaveRecInfo();
    EXPECT_EQ(Read("RecInfo.xml"), "<RecInfo><RecScheme>");
    LoadRecInfo();
    // The load moves the damaged text to a file with its own name prefix and then puts the
    // template in place.
    EXPECT_EQ(cfgtest::FilesWith(m_config, "RecInfo.damaged-").size(), 1u);
    EXPECT_EQ(Read("RecInfo.xml"), kRecInfoTemplate);
}

TEST(TimeOfDayTest, ParseAndFormat)
{
    // Hours may have one or two digits and seconds may be left out. With a PM mark, before or
    // after the time, 11:30 is 23 * 3600 + 1800 = 84600, and 12 AM is 0. Hour 24, minute 60, a
    // three-digit hour and 13 PM are rejected, not wrapped round.
    struct {
        const char* text;
        int seconds;
    } cases[] = {
        {"00:00:00", 0},
        {"23:59:59", 86399},
        {"7:05", 7 * 3600 + 300},
        {"2020-01-01 12:30:15", 45015},
        {"2020-01-01T12:30:15", 45015},
        {"11:30:00 PM", 84600},
        {"12:00:00 AM", 0},
        {"下午 11:30:00", 84600},
        {"24:00:00", kInvalidTimeOfDay},
        {"12:60:00", kInvalidTimeOfDay},
        {"123:45", kInvalidTimeOfDay},
        {"13:00 PM", kInvalidTimeOfDay},
        {"", kInvalidTimeOfDay},
        {"noon", kInvalidTimeOfDay},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseTimeOfDay(c.text), c.seconds) << c.text;
    EXPECT_EQ(FormatTimeOfDay(86399), "23:59:59");
    EXPECT_EQ(FormatTimeOfDay(3661), "01:01:01");
    // Values outside the day give an empty text, which is what a save writes for a time that could
    // not be read. 86400 is the first value past the end.
    EXPECT_EQ(FormatTimeOfDay(kInvalidTimeOfDay), "");
    EXPECT_EQ(FormatTimeOfDay(86400), "");
}

} // namespace
