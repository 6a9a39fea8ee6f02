// Cloud devices against the fake cloud server, and ONVIF cameras against
// the fake ONVIF camera, both on 127.0.0.1.
#include "devcfg_host.h"

#include "controls/onvif/onvif.h"
#include "tests/peers/fake_cloud_server.h"
#include "tests/peers/fake_onvif_camera.h"

namespace {

using devcfgtest::JournalCalls;
using devcfgtest::PageTest;
using devcfgtest::Row;
using Dlg = CSettingDevInfoDlg;

// Runs the device page's cloud and ONVIF paths against local fake servers and checks the rows,
// messages, journal and requests they leave behind. A cloud test queues the server's reply first,
// built by wrapping recorder or camera XML in a common envelope, and only then adds, changes or
// deletes the device. An ONVIF test points discovery at a fake camera, or at a port where nobody
// answers, and joins the page's queries before it reads the service address. Both fixtures read
// the outcome from the global device list the page works on.
std::string Nvr(int channels, const std::string& states, const std::string& extra = "")
{
    return "<ls><DevID>DEV1</DevID><devsn>SN1</devsn><devname>Yard NVR</devname><devtype>200</devtype>"
           "<devip>5.6.7.8</devip><devvideoport>9000</devvideoport><devptzport>9001</devptzport>"
           "<devisonline>1</devisonline><devchannelcount>" +
           std::to_string(channels) + "</devchannelcount><devchannelstate>" + states + "</devchannelstate>" +
           extra + "</ls>";
}

fakecloud::Exchange Body(const std::string& inner)
{
    return fakecloud::Reply(fakecloud::Http("<xml><ip>1.2.3.4</ip><p2pserver>127.0.0.1</p2pserver>"
                           "<relaysvrlist>127.0.0.1:8000</relaysvrlist>" +
                           inner + "</xml>"));
}

class CloudTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        page->FillGroupCombo();
        page->SetCloudServicePort(cloud.port());
        Click(Dlg::IDC_RADIO_P2P);
        ChooseGroup("Yard");
        // The part before the first dot is the device id, DEV1, and the rest is the host,
        // 127.0.0.1.
        Type(Dlg::IDC_EDIT_ADDR, "DEV1.127.0.0.1");
    }
    int AddCloud(int reAdd = 0)
    {
        // The journal is switched on just for this call, so what the fixture did before it is not
        // recorded.
        qelmtest::ScopedEnv env("QELM2_JOURNAL", Journal().c_str());
        return page->AddCloudDevice(reAdd);
    }
    fakecloud::FakeCloudServer cloud;
};

TEST_F(CloudTest, RecorderRowsFromTheDescription)
{
    cloud.Script({Body("<err>0</err>" + Nvr(4, "1011"))});
    EXPECT_EQ(AddCloud(), 0);
    EXPECT_EQ(LastMsg(), Str(609));
    ASSERT_EQ(Names(), (std::vector<std::string>{"Yard NVR", "Channel-1", "Channel-2", "Channel-3", "Channel-4"}));
    // Index 0 is the recorder, expected as 0 although the reply says devisonline 1. The digits of
    // "1011" follow for channels 1 to 4.
    const int online[] = {0, 1, 0, 1, 1};
    int i = 0;
    for (const DeviceInfo& d : g_lstDevInfo) {
        SCOPED_TRACE(d.DevName);
        EXPECT_EQ(d.Online, online[i]);
        // The reply's ports move for a recorder: devptzport 9001 becomes CfgPort, devvideoport
        // 9000 becomes PtzPort, and VideoPort is one below that, 8999.
        EXPECT_EQ(d.CfgPort, 9001);
        EXPECT_EQ(d.PtzPort, 9000);
        EXPECT_EQ(d.VideoPort, 8999);
        EXPECT_EQ(d.VisitMod, 3);
        EXPECT_EQ(d.nPltDev, 1);
        EXPECT_EQ(d.RtpOverRtsp, 2);
        EXPECT_STREQ(d.GroupName, "Yard");
        EXPECT_STREQ(d.LoginPsw, "580317");
        EXPECT_STREQ(d.DevDomainName, "DEV1.127.0.0.1");
        EXPECT_EQ(d.CurNVRChannel, i);
        EXPECT_EQ(d.P2pLoginId > 0, i == 0); // only the recorder logs in
        EXPECT_NE(d.pRtspEvent1, nullptr);
        ++i;
    }
    // Five rows, but a single AddStream: the channels share the recorder's log-in. The recorder's
    // URL ends in "-0" after the relay address, which the camera's URL below does not have.
    EXPECT_EQ(JournalCalls(Journal(), {"StreamPullControl::AddStream\t"}),
              std::vector<std::string>{"StreamPullControl::AddStream\tp2p://DEV1@127.0.0.1/mpeg4cif#127.0.0.1:8000-0"
                                       "\\r\\nonlylogin=true\tadmin\t***\t2"});
    const auto requests = cloud.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("/client/getdevinfo.php"), std::string::npos);
    EXPECT_NE(devcfgtest::ReadFile(DevInfoPath()).find(">Channel-4</DevName>"), std::string::npos);
}

TEST_F(CloudTest, CameraOnTheClientsNetworkUsesItsLanAddress)
{
    const std::string reg = "&lt;r&gt;&lt;network&gt;&lt;ip&gt;192.168.1.5&lt;/ip&gt;&lt;video&gt;554&lt;/video&gt;"
                            "&lt;ptz&gt;8091&lt;/ptz&gt;&lt;/network&gt;&lt;/r&gt;";
    cloud.Script({Body("<ls><DevID>DEV1</DevID><devtype>100</devtype><devip>1.2.3.4</devip>"
                       "<devvideoport>7000</devvideoport><devreginfo>" +
                       reg + "</devreginfo></ls>")});
    EXPECT_EQ(AddCloud(), 0);
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    const DeviceInfo& d = g_lstDevInfo.front();
    EXPECT_STREQ(d.IPAddr, "192.168.1.5");
    EXPECT_EQ(d.VideoPort, 554);
    EXPECT_EQ(d.PtzPort, 8091);
    EXPECT_STREQ(d.DevName, "DEV1"); // no name: the id
    EXPECT_EQ(JournalCalls(Journal(), {"StreamPullControl::AddStream\t"}),
              std::vector<std::string>{"StreamPullControl::AddStream\tp2p://DEV1@127.0.0.1/mpeg4cif#127.0.0.1:8000"
                                       "\\r\\nonlylogin=true\tadmin\t***\t1"});
}

TEST_F(CloudTest, RefusedOrBrokenRepliesAddNothing)
{
    struct Case {
        const char* label;
        fakecloud::Exchange reply;
        std::string msg;
    };
    // The failures come at different points: err after the rows, err before them, no reply at all,
    // and XML that breaks after a complete recorder. All return -7, and only the code -8378952
    // adds string 1505 to the message.
    const Case cases[] = {
        // Rows read before the error must not stay.
        {"wrong password", Body(Nvr(2, "11") + "<err>-8378952</err>"), Str(1444) + "," + Str(1505) + "!"},
        {"other error", Body("<err>7</err>" + Nvr(2, "11")), Str(1444)},
        {"connection closed", fakecloud::Exchange{fakecloud::Exchange::Close, "", false, 0, 0}, Str(1444)},
        {"broken midway", Body("<err>0</err>" + Nvr(2, "11") + "<ls><DevID>X</DevID><devip>1.1.1.1</ls>"), Str(1444)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Three cases expect the same text, so a message left from the previous pass could hide a
        // missing one.
        ClearMsg();
        cloud.Script({c.reply});
        EXPECT_EQ(AddCloud(), -7);
        EXPECT_EQ(LastMsg(), c.msg);
        EXPECT_TRUE(g_lstDevInfo.empty());
    }
}

TEST_F(CloudTest, HugeChannelCountIsBounded)
{
    // The state string has one digit for 100000 channels, so the add must also cope with channels
    // that have no state.
    cloud.Script({Body("<err>0</err>" + Nvr(100000, "1"))});
    EXPECT_EQ(AddCloud(), 0);
    // 64 channels at most, plus the recorder's own row.
    EXPECT_EQ(g_lstDevInfo.size(), 65u);
    EXPECT_STREQ(g_lstDevInfo.back().DevName, "Channel-64");
}

TEST_F(CloudTest, FormChecksComeBeforeAnyRequest)
{
    struct Case {
        const char* domain;
        const char* login;
        const char* psw;
        int result;
    };
    // The result names the check that failed: no address -2, a login of blanks only -3, no
    // password -4, nothing before the dot -4 as well, nothing after it -5.
    const Case cases[] = {
        {"", "admin", "pw", -2}, {"DEV1.x", "  ", "pw", -3}, {"DEV1.x", "admin", "", -4},
        {".x", "admin", "pw", -4}, {"DEV1.", "admin", "pw", -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        Type(Dlg::IDC_EDIT_ADDR, c.domain);
        Type(Dlg::IDC_EDIT_LOGIN, c.login);
        Type(Dlg::IDC_EDIT_PSW, c.psw);
        EXPECT_EQ(AddCloud(), c.result);
    }
    // The form is valid this time, but DEV1 is already listed: the add asks with string 1476 and
    // returns -6, still without a request.
    g_lstDevInfo.push_back(Row("Yard", "DEV1", "Old"));
    Type(Dlg::IDC_EDIT_ADDR, "DEV1.127.0.0.1");
    Type(Dlg::IDC_EDIT_LOGIN, "admin");
    Type(Dlg::IDC_EDIT_PSW, "pw");
    AnswerBox(IDOK);
    EXPECT_EQ(AddCloud(), -6);
    EXPECT_EQ(boxText, Str(1476));
    EXPECT_TRUE(cloud.Requests().empty());
}

// Old rows may go only once a usable reply is in. The closed connection leaves "Old NVR" alone,
// and the good reply then swaps it for the recorder and its one channel.
TEST_F(CloudTest, ChangeKeepsTheOldRowsUntilTheServiceAnswers)
{
    DeviceInfo old = Row("Yard", "DEV1", "Old NVR", 4);
    old.nPltDev = 1;
    g_lstDevInfo.push_back(old);
    cloud.Script({fakecloud::Exchange{fakecloud::Exchange::Close, "", false, 0, 0}});
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(1444));
    EXPECT_EQ(Names(), std::vector<std::string>{"Old NVR"});

    cloud.Script({Body("<err>0</err>" + Nvr(1, "1"))});
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Yard NVR", "Channel-1"}));
}

TEST_F(CloudTest, DeleteTakesTheRecorderWithItsChannels)
{
    cloud.Script({Body("<err>0</err>" + Nvr(2, "11"))});
    ASSERT_EQ(AddCloud(), 0);
    // Has another id, so it shows that the delete takes the rows of DEV1 and no others.
    g_lstDevInfo.push_back(Row("Yard", "KEEP", "Keep"));
    Click(Dlg::IDC_BTN_DEV_DEL);
    EXPECT_EQ(LastMsg(), Str(610));
    EXPECT_EQ(Names(), std::vector<std::string>{"Keep"});
    Click(Dlg::IDC_BTN_DEV_DEL);
    EXPECT_EQ(LastMsg(), Str(611));

    ClearMsg();
    g_lstDevInfo.push_back(Row("Yard", "DEV2", "Quiet"));
    g_lstDevInfo.back().nPltDev = 1;
    page->DeleteCloudDevice("DEV2", 0); // a notice: removed, nothing shown
    EXPECT_EQ(Names(), std::vector<std::string>{"Keep"});
    EXPECT_EQ(LastMsg(), "");
}

class OnvifAddTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        page->FillGroupCombo();
        Click(Dlg::IDC_RADIO_ONVIF);
        ChooseGroup("Yard");
        Type(Dlg::IDC_EDIT_DEVNAME, "Door");
        Type(Dlg::IDC_EDIT_ADDR, "127.0.0.1");
        OVF_SetSearchWaitMs(1500);
    }
    void TearDown() override
    {
        // Queries may still be using the page and the probe target, so they are joined before
        // either is reset.
        page->JoinOnvifQueries();
        OVF_SetProbeTarget("");
        PageTest::TearDown();
    }
};

TEST_F(OnvifAddTest, CameraUpGetsItsServiceAddressOnTheSupervisionList)
{
    fakeonvif::Camera cam;
    cam.Start();
    OVF_SetProbeTarget(cam.StartDiscovery().c_str());
    Click(Dlg::IDC_BTN_DEV_ADD);
    EXPECT_EQ(LastMsg(), Str(609));
    // Message 609 appears before the query has ended. The service address and the supervision
    // entry can be relied on only after the join.
    page->JoinOnvifQueries();
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    const DeviceInfo& d = g_lstDevInfo.front();
    EXPECT_EQ(d.OnvifDev, 1);
    EXPECT_STREQ(d.DevId, "127.0.0.1");
    EXPECT_EQ(d.PtzAddr, 1);
    EXPECT_GT(d.AuxPtzId, 0); // registered with the device control for PTZ and maintenance
    EXPECT_EQ(std::string(d.OnvifSerAddr), cam.DeviceUrl());
    EXPECT_EQ(host->onvifEntries, std::vector<std::string>{"127.0.0.1 " + cam.DeviceUrl()});
    EXPECT_FALSE(host->Called("TS_NotifyUpdateDeviceList"));

    Type(Dlg::IDC_EDIT_DEVNAME, "Other");
    Click(Dlg::IDC_BTN_DEV_ADD); // same address
    EXPECT_EQ(LastMsg(), Str(608));
}

TEST_F(OnvifAddTest, CameraDownStaysListedWithoutServiceAddress)
{
    OVF_SetProbeTarget("127.0.0.1:9"); // nobody answers
    OVF_SetSearchWaitMs(100);
    Click(Dlg::IDC_BTN_DEV_ADD);
    page->JoinOnvifQueries();
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_STREQ(g_lstDevInfo.front().OnvifSerAddr, "");
    EXPECT_TRUE(host->onvifEntries.empty());
    // The address is already listed, yet the answer is 613 and not 608: the empty login is refused
    // before duplicates are looked for.
    Type(Dlg::IDC_EDIT_LOGIN, "");
    Type(Dlg::IDC_EDIT_DEVNAME, "Other");
    Click(Dlg::IDC_BTN_DEV_ADD);
    EXPECT_EQ(LastMsg(), Str(613));
}

} // namespace
