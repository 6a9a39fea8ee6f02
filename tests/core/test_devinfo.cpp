// Tests of the device file: template, load rules, save rules, GB18030 texts,
// damaged files, atomic saves and FindDevice, all through real files.
#include "config_test_util.h"

#include <cstring>
#include <functional>

using cfgtest::ChildNames;
using cfgtest::Gb;

namespace {

// Builds small XML device files as strings, writes them to disk, runs LoadDevInfo and SaveDevInfo
// on them, and compares the globals and the resulting file with what is expected. Dev makes one
// device element and DevFile wraps such elements into a document, which the tests put in place
// with Write. State passes between load and save through g_lstDevInfo, g_lstDevGroupInfo and
// g_bAlarmAudio, so the tests that loop over several files call ResetGlobals before each. A save
// updates a readable file that already exists, so a file has to be there before a save can have an
// effect.
const char kDevInfoDecl[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n";

// A Dev element from "Name=value" pairs.
std::string Dev(std::initializer_list<std::pair<const char*, std::string>> fields)
{
    // Values go in unescaped. That lets a case nest child elements in a value, as AlarmLink3 does,
    // but a reserved character must be given as an entity by the caller. Order and repeats are
    // kept, which the repeated IPAddr and the OnvifDev-before-Online cases rely on.
    std::string s = "<Dev>";
    for (const auto& [name, value] : fields)
        s += std::string("<") + name + ">" + value + "</" + name + ">";
    return s + "</Dev>";
}

// The default rest supplies one default group and a switched-off alarm sound. A caller that passes
// its own rest replaces both. DevList is present even when devs is empty, so tests that need it
// absent write the document by hand.
std::string DevFile(const std::string& devs, const std::string& rest = "<GroupList><Group><GroupName nType=\"1\">Default</GroupName></Group></GroupList><AlarmAudio AudioInfo=\"0\"/>")
{
    // The declaration names a GB encoding, so Chinese values must already be converted with Gb
    // before they are passed in.
    return std::string(kDevInfoDecl) + "<DevInfo><DevList>" + devs + "</DevList>" + rest + "</DevInfo>";
}

// Returns the first record with that name, or null if there is none. The pointer leads into
// g_lstDevInfo and is good only while that record stays in the list.
const DeviceInfo* Named(const char* name)
{
    for (const DeviceInfo& d : g_lstDevInfo) {
        if (std::strcmp(d.DevName, name) == 0)
            return &d;
    }
    return nullptr;
}

class DevInfoTest : public cfgtest::ConfigTest {
protected:
    // Loads the file, saves it, and returns the saved document.
    void LoadSave(TiXmlDocument& saved)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. GoogleTest allows
        // ASSERT only in functions returning void, hence the document is handed back through the
        // parameter.
        ASSERT_EQ(LoadDevInfo(), 0);
        SaveDevInfo();
        ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
    }
};

// Two loads in a row: the first finds no file, writes the template and returns -1, and the second
// reads that template and returns 0.
TEST_F(DevInfoTest, FirstStartWritesTheTemplateByteForByteAndReadsIt)
{
    EXPECT_EQ(LoadDevInfo(), -1);
    // Comparing the whole text pins the tabs, the space before the closing bracket of GroupName
    // and the missing final newline, not just the elements.
    EXPECT_EQ(Read("DevInfo.xml"),
              "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevInfo>\n\t<DevList />\n\t<GroupList>\n\t\t<Group>\n"
              "\t\t\t<GroupName nType=\"1\" >Default</GroupName>\n\t\t</Group>\n\t</GroupList>\n\t<AlarmAudio/>\n"
              "</DevInfo>");
    EXPECT_TRUE(g_lstDevGroupInfo.empty()) << "the lists are not touched when the template is written";

    // The template's AlarmAudio has no attribute. Starting from 1 makes a load that resets the
    // switch to 0 show up below.
    g_bAlarmAudio = 1;
    ASSERT_EQ(LoadDevInfo(), 0);
    EXPECT_TRUE(g_lstDevInfo.empty());
    ASSERT_EQ(g_lstDevGroupInfo.size(), 1u);
    EXPECT_STREQ(g_lstDevGroupInfo.front().GroupName, "Default");
    EXPECT_EQ(g_lstDevGroupInfo.front().nType, 1);
    EXPECT_EQ(g_bAlarmAudio, 1) << "AlarmAudio without its attribute keeps the switch";
}

// Load-save round trips: each case loads a file, checks memory, saves, and
// checks the saved file.
struct RoundTrip {
    const char* name;
    std::string file;
    // Runs between load and save. Besides checking memory it may change the globals, so that the
    // save has something to write that the file did not hold.
    std::function<void()> afterLoad;
    // Gets the root of the saved file after it was parsed again. The element belongs to the loop's
    // document and must not be kept after the call.
    std::function<void(const TiXmlElement* root)> afterSave;
};

TEST_F(DevInfoTest, LoadSaveRoundTrips)
{
    const std::vector<RoundTrip> cases = {
        {"online rules",
         DevFile(Dev({{"DevType", "1"}, {"DevName", "ipc"}, {"Online", "1"}}) +
                 Dev({{"DevType", "1"}, {"DevName", "big"}, {"Online", "7"}}) +
                 Dev({{"DevType", "1"}, {"DevName", "refused"}, {"Online", "-1"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "nvr"}, {"Online", "1"}, {"NVRChannels", "2"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-1"}, {"Online", "1"}, {"NVRChannels", "2"}, {"CurNVRChannel", "1"}}) +
                 Dev({{"DevType", "1"}, {"DevName", "onvif"}, {"Online", "1"}, {"OnvifDev", "1"}}) +
                 // ONVIF flag before Online: still offline.
                 Dev({{"OnvifDev", "1"}, {"DevType", "1"}, {"DevName", "onvif2"}, {"Online", "1"}})),
         [] {
             EXPECT_EQ(Named("ipc")->Online, 1);
             // A positive value other than 1 is brought down to 1 on load, and the -1 of the next
             // row becomes 0.
             EXPECT_EQ(Named("big")->Online, 1);
             EXPECT_EQ(Named("refused")->Online, 0);
             EXPECT_EQ(Named("nvr")->Online, 1) << "the NVR row keeps its state";
             // Both rows have DevType 4 and Online 1. What differs is CurNVRChannel: absent in the
             // NVR's own row, 1 in this one.
             EXPECT_EQ(Named("Channel-1")->Online, 0) << "channel rows load offline";
             EXPECT_EQ(Named("onvif")->Online, 0);
             EXPECT_EQ(Named("onvif2")->Online, 0);
             // A load turns -1 into 0, so the value can only be put here afterwards. The save must
             // write it out as -1 and not clean it the way a load does.
             const_cast<DeviceInfo*>(Named("refused"))->Online = -1; // set by supervision
         },
         [](const TiXmlElement* root) {
             const TiXmlElement* list = root->FirstChildElement("DevList");
             std::vector<std::string> online;
             for (const TiXmlElement* d = list->FirstChildElement("Dev"); d; d = d->NextSiblingElement("Dev"))
                 online.push_back(d->FirstChildElement("Online")->GetText());
             // In list order: ipc 1, big 7 brought to 1, refused -1 from memory, nvr 1, then the
             // channel row and the two ONVIF rows as 0.
             EXPECT_EQ(online, (std::vector<std::string>{"1", "1", "-1", "1", "0", "0", "0"}));
         }},
        {"NVR channel rows beyond NVRChannels are dropped on save",
         DevFile(Dev({{"DevType", "1"}, {"DevName", "before"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "nvr"}, {"NVRChannels", "4"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-1"}, {"NVRChannels", "4"}, {"CurNVRChannel", "1"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-2"}, {"NVRChannels", "4"}, {"CurNVRChannel", "2"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-3"}, {"NVRChannels", "4"}, {"CurNVRChannel", "3"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-4"}, {"NVRChannels", "4"}, {"CurNVRChannel", "4"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-5"}, {"NVRChannels", "4"}, {"CurNVRChannel", "5"}}) +
                 Dev({{"DevType", "4"}, {"DevName", "Channel-6"}, {"NVRChannels", "4"}, {"CurNVRChannel", "6"}}) +
                 Dev({{"DevType", "0"}, {"DevName", "dvs"}, {"NVRChannels", "0"}, {"CurNVRChannel", "3"}})),
         [] { EXPECT_EQ(g_lstDevInfo.size(), 9u) << "all rows load"; },
         [](const TiXmlElement* root) {
             std::vector<std::string> names;
             for (const TiXmlElement* d = root->FirstChildElement("DevList")->FirstChildElement("Dev"); d;
                  d = d->NextSiblingElement("Dev"))
                 names.push_back(d->FirstChildElement("DevName")->GetText());
             // With NVRChannels 4, channels 1 to 4 stay and 5 and 6 go, leaving seven of the nine
             // loaded rows. The dvs row stays although its channel 3 is above its NVRChannels 0,
             // because the limit does not apply to its DevType 0.
             EXPECT_EQ(names, (std::vector<std::string>{"before", "nvr", "Channel-1", "Channel-2", "Channel-3",
                                                        "Channel-4", "dvs"}));
         }},
        {"no default group: the first becomes it",
         DevFile("", "<GroupList><Group><GroupName nType=\"0\">A</GroupName></Group><Group><GroupName>B</GroupName></Group></GroupList>"),
         [] {
             ASSERT_EQ(g_lstDevGroupInfo.size(), 2u);
             // Group A has nType 0 and B has no nType at all, so neither is the default, and the
             // load itself marks the first one in memory.
             EXPECT_EQ(g_lstDevGroupInfo.front().nType, 1);
             EXPECT_EQ(g_lstDevGroupInfo.back().nType, 0);
         },
         [](const TiXmlElement* root) {
             const TiXmlElement* g = root->FirstChildElement("GroupList")->FirstChildElement("Group");
             // The promotion made at load must reach the file, or the next start would have to
             // repeat it.
             EXPECT_STREQ(g->FirstChildElement("GroupName")->Attribute("nType"), "1");
             EXPECT_STREQ(g->FirstChildElement("GroupName")->GetText(), "A");
         }},
        {"an empty group list stays empty",
         DevFile("", "<GroupList/>"),
         [] { EXPECT_TRUE(g_lstDevGroupInfo.empty()); },
         [](const TiXmlElement* root) { EXPECT_EQ(root->FirstChildElement("GroupList")->FirstChild(), nullptr); }},
        {"alarm audio switch",
         DevFile("", "<AlarmAudio AudioInfo=\"1\"/>"),
         [] {
             EXPECT_EQ(g_bAlarmAudio, 1);
             // Turned off after the load, so the saved 0 can only come from memory; the file still
             // said 1.
             g_bAlarmAudio = 0;
         },
         [](const TiXmlElement* root) { EXPECT_STREQ(root->FirstChildElement("AlarmAudio")->Attribute("AudioInfo"), "0"); }},
        {"extra root children survive; no device list is made while there are no devices",
         std::string(kDevInfoDecl) + "<DevInfo><Custom k=\"v\">hand made<x/></Custom><!-- note --><GroupList/></DevInfo>",
         [] {},
         [](const TiXmlElement* root) {
             // The save adds AlarmAudio although the file had none, but no DevList, because
             // g_lstDevInfo is empty. Custom keeps its place in front.
             EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"Custom", "GroupList", "AlarmAudio"}));
             EXPECT_STREQ(root->FirstChildElement("Custom")->Attribute("k"), "v");
             EXPECT_STREQ(root->FirstChildElement("Custom")->GetText(), "hand made");
         }},
        {"numbers, unknown and repeated elements",
         DevFile(Dev({{"DevType", "1"}, {"DevName", "n"}, {"VideoPort", "554abc"}, {"PtzPort", "abc"},
                      {"WebPort", " +80"}, {"CfgPort", "99999999999"}, {"Mystery", "x"}, {"IPAddr", "1.1.1.1"},
                      {"IPAddr", "2.2.2.2"}})),
         [] {
             const DeviceInfo* d = Named("n");
             ASSERT_TRUE(d);
             // Numbers are read from their leading part: 554abc gives 554, abc has no digits and
             // gives 0, and a leading blank and plus sign are accepted. 99999999999 does not fit
             // an int and stops at the largest one, 2147483647.
             EXPECT_EQ(d->VideoPort, 554);
             EXPECT_EQ(d->PtzPort, 0);
             EXPECT_EQ(d->WebPort, 80);
             EXPECT_EQ(d->CfgPort, 2147483647);
             EXPECT_STREQ(d->IPAddr, "2.2.2.2") << "a repeated element overwrites";
         },
         [](const TiXmlElement* root) {
             const TiXmlElement* d = root->FirstChildElement("DevList")->FirstChildElement("Dev");
             // Unknown elements inside a Dev are lost on save, unlike unknown children of the
             // root, which are kept.
             EXPECT_EQ(d->FirstChildElement("Mystery"), nullptr);
             EXPECT_STREQ(d->FirstChildElement("VideoPort")->GetText(), "554");
         }},
        {"alarm linkage entries",
         DevFile(Dev({{"DevName", "a"},
                      {"AlarmLink3", "<AlarmType>14</AlarmType><OnOff>1</OnOff><CauseType>2</CauseType>"
                                     "<AlarmTime>30</AlarmTime><VoiceFilePath>C:\\s.wav</VoiceFilePath>"},
                      {"AlarmLink9", "<AlarmType>5</AlarmType>"}})),
         [] {
             // The digit in the element name picks the slot, so AlarmLink3 fills index 3.
             const AlarmLinkInfo& l = Named("a")->AlarmLink[3];
             EXPECT_EQ(l.AlarmType, 14);
             EXPECT_EQ(l.OnOff, 1);
             EXPECT_EQ(l.CauseType, 2);
             EXPECT_EQ(l.AlarmTime, 30);
             EXPECT_STREQ(l.VoiceFilePath.c_str(), "C:\\s.wav");
         },
         [](const TiXmlElement* root) {
             const TiXmlElement* l = root->FirstChildElement("DevList")->FirstChildElement("Dev")->FirstChildElement("AlarmLink3");
             EXPECT_EQ(ChildNames(l), (std::vector<std::string>{"AlarmType", "OnOff", "CauseType", "AlarmTime", "VoiceFilePath"}));
             EXPECT_STREQ(l->FirstChildElement("VoiceFilePath")->GetText(), "C:\\s.wav");
             // The slots run from 0 to 8, so AlarmLink9 has nowhere to go. The load must skip it
             // without writing past the array, and the save does not bring it back.
             EXPECT_EQ(root->FirstChildElement("DevList")->FirstChildElement("Dev")->FirstChildElement("AlarmLink9"), nullptr);
         }},
        {"reserved characters in texts",
         DevFile(Dev({{"DevName", "a &amp; b &lt;c&gt; &quot;d&quot; &amp;#x41;"}, {"LoginPsw", "p&amp;w"}})),
         [] {
             ASSERT_EQ(g_lstDevInfo.size(), 1u);
             // Entities are decoded exactly once. The escaped ampersand followed by #x41; must
             // stay those six characters and not be decoded again into the letter A.
             EXPECT_STREQ(g_lstDevInfo.front().DevName, "a & b <c> \"d\" &#x41;");
             EXPECT_STREQ(g_lstDevInfo.front().LoginPsw, "p&w");
         },
         [](const TiXmlElement* root) {
             const TiXmlElement* d = root->FirstChildElement("DevList")->FirstChildElement("Dev");
             // Getting the same text back shows that the save escaped it again. Had the part that
             // looks like a character reference been written raw, this read would give an A in its
             // place.
             EXPECT_STREQ(d->FirstChildElement("DevName")->GetText(), "a & b <c> \"d\" &#x41;");
         }},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        // A file without AlarmAudio leaves the switch as it was, so without the reset a case could
        // pass or fail on what the one before it left behind.
        ResetGlobals();
        Write("DevInfo.xml", c.file);
        TiXmlDocument saved;
        ASSERT_EQ(LoadDevInfo(), 0);
        // A failed ASSERT inside the callback ends only the callback; the loop still saves and
        // runs afterSave for this case.
        c.afterLoad();
        SaveDevInfo();
        ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
        // saved must outlive this call, since the root and the elements found below it are owned
        // by the document.
        c.afterSave(saved.RootElement());
        EXPECT_TRUE(cfgtest::FilesWith(m_config, ".tmp-").empty()) << "no temporary file is left";
    }
}

TEST_F(DevInfoTest, SavedDevHasEveryFieldInFileOrder)
{
    // Only DevName is given. The remaining elements must come from the save, which writes fields
    // at their default value too.
    Write("DevInfo.xml", DevFile(Dev({{"DevName", "x"}})));
    TiXmlDocument saved;
    LoadSave(saved);
    const TiXmlElement* dev = saved.RootElement()->FirstChildElement("DevList")->FirstChildElement("Dev");
    const std::vector<std::string> expected = {
        "DevType", "DevSN", "DevId", "DevName", "GroupName", "LoginName", "LoginPsw", "MACAddr", "IPAddr",
        "NetMask", "GateWay", "DNS1", "DNS2", "ProtocolType", "Resolution", "DefRes", "Status", "VisitMod",
        "Online", "UseP2P", "DovraNvr", "p2pSvr", "p2pSvrList", "Auth", "EnableDHCP", "PtzPort", "CfgPort",
        "NVRChannels", "CurNVRChannel", "PtzAddr", "RtpOverRtsp", "nPltDev", "DevDomainName", "VideoPort",
        "WebPort", "CurStoragePath", "OnvifDev", "OnvifSerAddr", "AlarmLink0", "AlarmLink1", "AlarmLink2",
        "AlarmLink3", "AlarmLink4", "AlarmLink5", "AlarmLink6", "AlarmLink7", "AlarmLink8"};
    EXPECT_EQ(ChildNames(dev), expected);
    // DevType was not in the file, so a field that was never set is written as the number 0, not
    // as an empty element.
    EXPECT_STREQ(dev->FirstChildElement("DevType")->GetText(), "0");
}

TEST_F(DevInfoTest, EveryFieldSurvivesARoundTrip)
{
    // OnvifDev and CurNVRChannel are 0 on purpose: a load forces Online to 0 for ONVIF devices and
    // channel rows, and the check for Online 1 at the end would then fail.
    Write("DevInfo.xml", DevFile(Dev({
        {"DevType", "4"}, {"DevSN", "SN-1"}, {"DevId", "id-1"}, {"DevName", "n"}, {"GroupName", "g"},
        {"LoginName", "u"}, {"LoginPsw", "p"}, {"MACAddr", "00:11"}, {"IPAddr", "10.0.0.2"}, {"NetMask", "255.0.0.0"},
        {"GateWay", "10.0.0.1"}, {"DNS1", "d1"}, {"DNS2", "d2"}, {"ProtocolType", "pt"}, {"Resolution", "cif"},
        {"DefRes", "dr"}, {"Status", "st"}, {"VisitMod", "3"}, {"Online", "1"}, {"UseP2P", "1"}, {"DovraNvr", "1"},
        {"p2pSvr", "ps"}, {"p2pSvrList", "psl"}, {"Auth", "2"}, {"EnableDHCP", "1"}, {"PtzPort", "5000"},
        {"CfgPort", "5001"}, {"NVRChannels", "8"}, {"CurNVRChannel", "0"}, {"PtzAddr", "3"}, {"RtpOverRtsp", "1"},
        {"nPltDev", "1"}, {"DevDomainName", "dd"}, {"VideoPort", "554"}, {"WebPort", "80"}, {"CurStoragePath", "2"},
        {"OnvifDev", "0"}, {"OnvifSerAddr", "http://x/onvif"}})));
    ASSERT_EQ(LoadDevInfo(), 0);
    SaveDevInfo();
    // The first save lays the file out anew and adds the AlarmLink elements the input lacks, so
    // the input is no yardstick. The first save is compared with the second instead.
    const std::string once = Read("DevInfo.xml");
    // Emptied so that whatever the second save writes must have been read from the first one's
    // file.
    ResetGlobals();
    ASSERT_EQ(LoadDevInfo(), 0);
    SaveDevInfo();
    EXPECT_EQ(Read("DevInfo.xml"), once) << "load and save again changes nothing";
    const DeviceInfo& d = g_lstDevInfo.front();
    EXPECT_STREQ(d.DevSN, "SN-1");
    EXPECT_STREQ(d.OnvifSerAddr, "http://x/onvif");
    EXPECT_EQ(d.VisitMod, 3);
    EXPECT_EQ(d.CurStoragePath, 2);
    EXPECT_EQ(d.NVRChannels, 8);
    EXPECT_EQ(d.Online, 1);
}

TEST_F(DevInfoTest, ChineseTextsKeepTheirGb18030BytesThroughLoadAndSave)
{
    // The last character lies outside GB2312 and GBK. It survives only if the conversion is really
    // GB18030, although the declaration says gb2312.
    const std::string name = "前门摄像机𠀀"; // a two-byte and a four-byte GB18030 character
    const std::string group = "一楼";
    Write("DevInfo.xml", DevFile(Dev({{"DevName", Gb(name)}, {"GroupName", Gb(group)}}),
                                 "<GroupList><Group><GroupName nType=\"1\">" + Gb(group) + "</GroupName></Group></GroupList>"));
    ASSERT_EQ(LoadDevInfo(), 0);
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_EQ(std::string(g_lstDevInfo.front().DevName), name) << "UTF-8 in memory";
    EXPECT_EQ(std::string(g_lstDevGroupInfo.front().GroupName), group);

    SaveDevInfo();
    const std::string saved = Read("DevInfo.xml");
    EXPECT_NE(saved.find("<DevName>" + Gb(name) + "</DevName>"), std::string::npos);
    EXPECT_NE(saved.find("<GroupName>" + Gb(group) + "</GroupName>"), std::string::npos);
    EXPECT_NE(saved.find(">" + Gb(group) + "</GroupName>"), std::string::npos);
    // The memory holds UTF-8, so a save that skipped the conversion would put exactly these bytes
    // in the file.
    EXPECT_EQ(saved.find(name), std::string::npos) << "no UTF-8 bytes in the file";
    // A reverse search from position 0 can match only at the very start, so this is a prefix test.
    // The encoding label must stay gb2312 whatever characters the texts hold.
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"gb2312\" ?>", 0), 0u);
}

TEST_F(DevInfoTest, OverlongTextsAreCutAtACharacterBoundaryAndLogged)
{
    // Opened before the load so that the messages about cut texts end up where LogText reads them.
    OpenTestLog();
    std::string sn(60, 'S');                  // DevSN holds 47 bytes
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "门";                          // 600 bytes in memory, 383 fit
    Write("DevInfo.xml", DevFile(Dev({{"DevSN", sn}, {"DevName", Gb(name)}})));
    ASSERT_EQ(LoadDevInfo(), 0);
    const DeviceInfo& d = g_lstDevInfo.front();
    // One byte per character, so the cut can use the full capacity: 47 of the 60 bytes.
    EXPECT_EQ(std::string(d.DevSN), std::string(sizeof d.DevSN - 1, 'S'));
    // Each character takes 3 bytes in UTF-8. 383 / 3 is 127 with 2 bytes over, and 127 * 3 = 381,
    // so the two bytes of a split character are dropped too.
    EXPECT_EQ(std::strlen(d.DevName), 381u) << "127 whole characters";
    EXPECT_TRUE(qelm::IsValidUtf8(d.DevName));
    EXPECT_NE(LogText().find("cfg::CopyField(): text of DevSN longer than 47 bytes, cut to 47."), std::string::npos);
    // The first number is the field's capacity, the second the length really kept. They differ
    // only when the cut had to step back to a character boundary.
    EXPECT_NE(LogText().find("cfg::CopyField(): text of DevName longer than 383 bytes, cut to 381."), std::string::npos);
}

TEST_F(DevInfoTest, DamagedFileIsKeptAsideBeforeTheTemplateIsWritten)
{
    OpenTestLog();
    // The declaration takes 41 bytes and the device list ends at byte 103, so byte 120 falls
    // inside the opening Group tag, just before its bracket. The device is complete in the text,
    // yet the file as a whole does not parse.
    const std::string damaged = DevFile(Dev({{"DevName", Gb("仓库")}})).substr(0, 120); // cut off mid-way
    Write("DevInfo.xml", damaged);
    // The same -1 as for a missing file. Callers cannot tell the two apart by the result, only by
    // the kept copy and the log.
    EXPECT_EQ(LoadDevInfo(), -1);
    auto kept = cfgtest::FilesWith(m_config, "DevInfo.damaged-");
    // Must be an ASSERT, because kept[0] is read below.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(coretest::MatchMask(kept[0], "DevInfo.damaged-99999999-999999.xml")) << kept[0];
    EXPECT_EQ(coretest::ReadAll(m_config + kept[0]), damaged) << "the damaged bytes are kept";
    EXPECT_EQ(Read("DevInfo.xml"), kDevInfoTemplate);
    EXPECT_NE(LogText().find("AppInit: Get device info..."), std::string::npos);
    EXPECT_NE(LogText().find("DevInfo.xml could not be read, kept as " + m_config + kept[0]), std::string::npos);

    // A second damaged file on the same second gets its own name.
    Write("DevInfo.xml", std::string("<DevInfo>\0</DevInfo>", 20));
    // The 20 is 9 bytes of opening tag, the zero byte and 10 bytes of closing tag; without the
    // length the string would end at the zero byte. That byte makes the file damaged, and the copy
    // kept before must not be overwritten.
    EXPECT_EQ(LoadDevInfo(), -1);
    EXPECT_EQ(cfgtest::FilesWith(m_config, "DevInfo.damaged-").size(), 2u);
}

TEST_F(DevInfoTest, DocumentWithoutRootLoadsNothingAndWritesNothing)
{
    const std::string noRoot = std::string(kDevInfoDecl) + "<!-- only a comment -->";
    Write("DevInfo.xml", noRoot);
    // The file parses but has no root element. It counts neither as missing nor as damaged, so no
    // template replaces it and its text stays as written.
    EXPECT_EQ(LoadDevInfo(), -1);
    EXPECT_EQ(Read("DevInfo.xml"), noRoot);
    // The save needs a root to put its sections under; without one it must leave the file alone
    // rather than invent a root.
    SaveDevInfo();
    EXPECT_EQ(Read("DevInfo.xml"), noRoot);
}

TEST_F(DevInfoTest, SaveWithoutAFileWritesNothingAndLogs)
{
    OpenTestLog();
    // A device in memory gives the save something to write, so a missing file is not explained by
    // an empty list.
    g_lstDevInfo.emplace_back();
    SaveDevInfo();
    struct stat st;
    // A failing stat means the file does not exist. Only a load creates it, from the template.
    EXPECT_NE(stat(Path("DevInfo.xml").c_str(), &st), 0);
    EXPECT_NE(LogText().find("Failed to load file, " + Path("DevInfo.xml")), std::string::npos);

    Write("DevInfo.xml", "<DevInfo><DevList>");
    SaveDevInfo();
    // Load and save treat damage differently: a load moves the file aside and writes the template,
    // while a save touches nothing.
    EXPECT_EQ(Read("DevInfo.xml"), "<DevInfo><DevList>") << "a damaged file is left as it is";
}

// A file that lacks a section (written by hand, or an older copy) must not
// swallow what the operator adds: the device or group survives the save and
// the next start, in the section's usual place, and the rest stays.
TEST_F(DevInfoTest, DevicesAndGroupsAddedToAFileWithoutTheirSectionSurvive)
{
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> sections; // the root's children after the save
    } files[] = {
        {"no device list", std::string(kDevInfoDecl) + "<DevInfo><Custom k=\"v\"/><GroupList><Group><GroupName nType=\"1\">Default</GroupName></Group></GroupList><AlarmAudio AudioInfo=\"1\"/></DevInfo>",
         {"Custom", "DevList", "GroupList", "AlarmAudio"}},
        {"no device or group list", std::string(kDevInfoDecl) + "<DevInfo><AlarmAudio AudioInfo=\"1\"/><Custom k=\"v\"/></DevInfo>",
         {"DevList", "GroupList", "AlarmAudio", "Custom"}},
        {"an empty root", std::string(kDevInfoDecl) + "<DevInfo/>", {"DevList", "GroupList", "AlarmAudio"}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        ResetGlobals();
        Write("DevInfo.xml", f.file);
        ASSERT_EQ(LoadDevInfo(), 0);
        // Only the first file brings a group. The other two get one called Added, so that the save
        // has a reason to create GroupList.
        const bool hadGroups = !g_lstDevGroupInfo.empty();
        if (!hadGroups)
            std::strcpy(g_lstDevGroupInfo.emplace_back().GroupName, "Added");
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        d.DevType = kDevTypeCamera;
        std::strcpy(d.DevName, "mem");
        std::strcpy(d.IPAddr, "127.0.0.9");
        d.VideoPort = 8554;
        SaveDevInfo();
        TiXmlDocument saved;
        ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
        // The order matters as well as the presence. DevList goes in front of GroupList, and both
        // go in front of an AlarmAudio that is already there, while Custom keeps its place
        // relative to the old sections.
        EXPECT_EQ(ChildNames(saved.RootElement()), f.sections);

        // The next start reads them back, and a further save neither loses nor doubles them.
        ResetGlobals();
        ASSERT_EQ(LoadDevInfo(), 0);
        ASSERT_EQ(g_lstDevInfo.size(), 1u);
        EXPECT_STREQ(g_lstDevInfo.front().DevName, "mem");
        EXPECT_STREQ(g_lstDevInfo.front().IPAddr, "127.0.0.9");
        EXPECT_EQ(g_lstDevInfo.front().VideoPort, 8554);
        ASSERT_EQ(g_lstDevGroupInfo.size(), 1u);
        EXPECT_STREQ(g_lstDevGroupInfo.front().GroupName, hadGroups ? "Default" : "Added");
        // The expected switch is read from the case's own text. The empty root has no AlarmAudio,
        // so there the value is the 0 that the reset left and the first save wrote.
        EXPECT_EQ(g_bAlarmAudio, std::strstr(f.file.c_str(), "AudioInfo=\"1\"") ? 1 : 0);
        // This save finds the sections already present. Adding them again would show up as doubled
        // names in the comparison below.
        SaveDevInfo();
        ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
        EXPECT_EQ(ChildNames(saved.RootElement()), f.sections);
        // The empty root has no Custom element, so the check applies to the other two files.
        if (const TiXmlElement* custom = saved.RootElement()->FirstChildElement("Custom")) {
            EXPECT_STREQ(custom->Attribute("k"), "v");
        }
    }
}

// The alarm-sound switch is kept only in this file, so a file that lacks the
// element (hand made, or from an older copy) must not swallow the choice.
TEST_F(DevInfoTest, AlarmSoundChoiceSurvivesAFileWithoutAlarmAudio)
{
    const struct {
        const char* what;
        std::string file;
    } files[] = {
        {"device and group lists only", DevFile(Dev({{"DevType", "1"}, {"DevName", "cam"}}),
                                                "<GroupList><Group><GroupName nType=\"1\">Default</GroupName></Group></GroupList>")},
        {"an empty root", std::string(kDevInfoDecl) + "<DevInfo></DevInfo>"},
    };
    for (const auto& f : files) {
        for (int choice : {1, 0}) {
            SCOPED_TRACE(std::string(f.what) + ", choice " + std::to_string(choice));
            ResetGlobals(); // each file as a fresh start finds it
            Write("DevInfo.xml", f.file);
            // Set to the opposite first, so the later result cannot be the value that was there
            // all along.
            g_bAlarmAudio = 1 - choice;
            ASSERT_EQ(LoadDevInfo(), 0);
            g_bAlarmAudio = choice; // ticked on the time/alarm page
            SaveDevInfo();
            TiXmlDocument saved;
            ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
            const TiXmlElement* audio = saved.RootElement()->FirstChildElement("AlarmAudio");
            ASSERT_NE(audio, nullptr);
            // A second element would leave it open which one the next load obeys.
            EXPECT_EQ(audio->NextSiblingElement("AlarmAudio"), nullptr) << "one element";
            EXPECT_STREQ(audio->Attribute("AudioInfo"), choice ? "1" : "0");
            // The next start reads the choice back, and the next save keeps one element.
            g_bAlarmAudio = 1 - choice;
            ASSERT_EQ(LoadDevInfo(), 0);
            EXPECT_EQ(g_bAlarmAudio, choice);
            SaveDevInfo();
            ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("DevInfo.xml"), saved), qelm::cfg::LoadResult::Ok);
            // Counted after a second save, because that one starts from a file that already has
            // the element and must update it rather than add another.
            int count = 0;
            for (const TiXmlElement* e = saved.RootElement()->FirstChildElement("AlarmAudio"); e;
                 e = e->NextSiblingElement("AlarmAudio"))
                ++count;
            EXPECT_EQ(count, 1);
        }
    }
    // The file on disk is the one from the last pass, the empty root with choice 0. The search
    // text has no closing bracket, so it would find an empty DevList as well as a filled one.
    EXPECT_EQ(Read("DevInfo.xml").find("<DevList"), std::string::npos)
        << "the empty root gains no device list while there are no devices";
}

TEST_F(DevInfoTest, SaveKeepsTheFileMode)
{
    Write("DevInfo.xml", kDevInfoTemplate);
    // A save that swaps in a new file gives it a mode of its own unless it copies the old one, so
    // the test picks a mode and expects it back.
    chmod(Path("DevInfo.xml").c_str(), 0640);
    ASSERT_EQ(LoadDevInfo(), 0);
    SaveDevInfo();
    struct stat st;
    ASSERT_EQ(stat(Path("DevInfo.xml").c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DevInfoTest, FindDevice)
{
    auto add = [](const char* sn, int mode) {
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        std::strcpy(d.DevSN, sn);
        d.VisitMod = mode;
    };
    add("ABC", 3);
    // A record with an empty serial number, to be matched by an empty or null argument.
    add("", 0);
    // A match needs the exact serial number and the same mode in one record: a different mode,
    // other letter case or a mere prefix is not enough. Null counts as the empty serial, so null
    // with mode 0 finds the second record.
    struct {
        const char* sn;
        int mode;
        bool found;
    } cases[] = {
        {"ABC", 3, true}, {"ABC", 2, false}, {"abc", 3, false}, {"AB", 3, false},
        {"", 0, true},    {"", 3, false},    {nullptr, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindDevice(c.sn, c.mode), c.found) << (c.sn ? c.sn : "(null)") << " " << c.mode;
}

} // namespace
