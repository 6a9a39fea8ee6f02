// The device form's reactions to source, type and access mode, and what the
// display operations show for each kind of record.
#include "devcfg_host.h"
#include "devconfig/dev_form_checks.h"

namespace {

using devcfgtest::PageTest;
using devcfgtest::Row;
using Dlg = CSettingDevInfoDlg;

using FormTest = PageTest;

// Every row starts from the same baseline of local source, camera type and PTZ port 8091, then
// applies its own radio and type. The expected fields therefore describe one transition and do not
// depend on the order of the rows.
TEST_F(FormTest, TypeChoiceBySource)
{
    struct Case {
        UINT radio;
        int type;
        const char* videoPort;
        const char* ptzPort;
        bool videoEnabled, visitEnabled, groupEnabled, streamEnabled;
        // Holds a string table id, compared through Str(). Types 4 and 5 expect a different PTZ
        // port label (1445) from the other types (574).
        unsigned ptzLabel;
        int streamCount;
    };
    // The source matters as well as the type: type 4 puts 555 in the video port under the local
    // radio but 556 under P2P. Type 3 is the only row with an empty stream list, and type 2 the
    // only one whose video port is blank and disabled.
    const Case cases[] = {
        {Dlg::IDC_RADIO_LOCAL, 1, "554", "8091", true, true, true, true, 574, 2},
        {Dlg::IDC_RADIO_LOCAL, 0, "554", "8091", true, true, true, false, 574, 6},
        {Dlg::IDC_RADIO_LOCAL, 2, "", "8091", false, true, true, false, 574, 2},
        {Dlg::IDC_RADIO_LOCAL, 3, "8899", "8091", true, false, false, false, 574, 0},
        {Dlg::IDC_RADIO_LOCAL, 4, "555", "556", true, false, true, true, 1445, 2},
        {Dlg::IDC_RADIO_LOCAL, 5, "555", "556", true, false, true, true, 1445, 2},
        {Dlg::IDC_RADIO_P2P, 4, "556", "556", true, false, true, true, 1445, 2},
        {Dlg::IDC_RADIO_ONVIF, 5, "556", "556", true, false, true, true, 1445, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.radio) + " type " + std::to_string(c.type));
        Click(Dlg::IDC_RADIO_LOCAL);
        Choose(Dlg::IDC_COMBO_DEVTYPE, 1); // from a camera each time
        // Recorder rows leave 556 in this box. Typing 8091 first means an expected 556 must come
        // from the row's own type choice, not from the row before.
        Type(Dlg::IDC_EDIT_PTZPORT, "8091");
        Click(c.radio);
        Choose(Dlg::IDC_COMBO_DEVTYPE, c.type);
        EXPECT_EQ(Field(Dlg::IDC_EDIT_VIDEOPORT), c.videoPort);
        EXPECT_EQ(Field(Dlg::IDC_EDIT_PTZPORT), c.ptzPort);
        EXPECT_EQ(Enabled(Dlg::IDC_EDIT_VIDEOPORT), c.videoEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_COMBO_VISITMOD), c.visitEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_COMBO_GROUP), c.groupEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_COMBO_STREAM), c.streamEnabled);
        EXPECT_EQ(Field(Dlg::IDC_STATIC_PTZPORT), Str(c.ptzLabel));
        EXPECT_EQ(Combo(Dlg::IDC_COMBO_STREAM)->count(), c.streamCount);
        // Both recorder types force access mode entry 1 and fix the protocol to TCP, so the
        // protocol box has to be disabled as well as hold the right text.
        if (c.type == 4 || c.type == 5) {
            EXPECT_EQ(Combo(Dlg::IDC_COMBO_VISITMOD)->currentIndex(), 1);
            EXPECT_EQ(Combo(Dlg::IDC_COMBO_PROTOCOL)->currentText().toStdString(), "TCP");
            EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_PROTOCOL));
        }
    }
}

// The rows share one page and run in order, P2P, ONVIF, then local. The last row thus also tests
// the way back: it must re-enable the name, port and type boxes that the earlier clicks disabled.
TEST_F(FormTest, SourceRadios)
{
    struct Case {
        UINT radio;
        int source;
        // portEnabled covers two controls, the video port and the device type box, which are
        // expected to change together.
        bool nameEnabled, portEnabled;
        unsigned addrLabel;
        const char* login;
    };
    const Case cases[] = {
        {Dlg::IDC_RADIO_P2P, 1, false, false, 1430, "admin"},
        {Dlg::IDC_RADIO_ONVIF, 2, true, false, 1430, "admin"},
        {Dlg::IDC_RADIO_LOCAL, 0, true, true, 572, "admin"}, // login left as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Click(c.radio);
        EXPECT_EQ(page->GetDevSource(), c.source);
        EXPECT_EQ(Enabled(Dlg::IDC_EDIT_DEVNAME), c.nameEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_EDIT_VIDEOPORT), c.portEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_COMBO_DEVTYPE), c.portEnabled);
        EXPECT_EQ(Field(Dlg::IDC_STATIC_ADDR), Str(c.addrLabel));
        EXPECT_EQ(Field(Dlg::IDC_EDIT_LOGIN), c.login);
        EXPECT_EQ(page->IsDlgButtonChecked(c.radio), 1u);
    }
    // Checked once after all three clicks, so it covers what the whole sequence leaves in the
    // password box.
    EXPECT_EQ(Field(Dlg::IDC_EDIT_PSW), "580317");
}

// TCP sits at entry 2 in the list of mode 1 and at entry 1 in the list of mode 0. The choice must
// therefore be carried over by its text: keeping the index would turn TCP into "multicast" in the
// first row.
TEST_F(FormTest, AccessModeKeepsTcpElseFirstEntry)
{
    struct Case {
        int before; // protocol entry chosen before
        int mode;
        std::vector<std::string> entries;
        const char* chosen;
    };
    const Case cases[] = {
        {1, 1, {"unicast", "multicast", "TCP"}, "TCP"},
        {0, 1, {"unicast", "multicast", "TCP"}, "unicast"},
        {2, 0, {"UDP", "TCP"}, "TCP"},
        {0, 0, {"UDP", "TCP"}, "UDP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // The row's `before` index refers to the list of the opposite mode. For {2, 0} mode 1 is
        // chosen first, entry 2 there is TCP, and switching to mode 0 must end on TCP at entry 1.
        Choose(Dlg::IDC_COMBO_VISITMOD, c.mode == 1 ? 0 : 1); // the other list first
        Combo(Dlg::IDC_COMBO_PROTOCOL)->setCurrentIndex(c.before);
        Choose(Dlg::IDC_COMBO_VISITMOD, c.mode);
        std::vector<std::string> entries;
        for (int i = 0; i < Combo(Dlg::IDC_COMBO_PROTOCOL)->count(); ++i)
            entries.push_back(Combo(Dlg::IDC_COMBO_PROTOCOL)->itemText(i).toStdString());
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(Combo(Dlg::IDC_COMBO_PROTOCOL)->currentText().toStdString(), c.chosen);
    }
}

// Each record differs from a plain one in the few members that decide how it is shown, so a
// failing row points to the member whose handling changed.
TEST_F(FormTest, DisplayDevInfoPerKind)
{
    struct Case {
        const char* label;
        DeviceInfo dev;
        // -2 marks records whose type box must be disabled. The loop stops early for them, so
        // their null port strings and zero label are never compared.
        int typeIndex;
        const char* addr;
        const char* videoPort;
        const char* ptzPort;
        unsigned ptzLabel;
        std::string streamText;
        bool streamEnabled, videoEnabled;
        UINT radio;
    };
    DeviceInfo dvs = Row("Yard", "D", "D-Stream1", 0);
    DeviceInfo nvr = Row("Yard", "N", "N", 4, "127.0.0.4", 9000, 9001);
    // The row itself carries 9001 as its last port, yet the form is expected to show 8000: for a
    // recorder the PTZ box holds CfgPort, under label 1445.
    nvr.CfgPort = 8000;
    // Moves a record of type 4 from combo entry 4 to entry 5.
    nvr.DovraNvr = 1;
    nvr.VisitMod = 1;
    nvr.RtpOverRtsp = 2;
    DeviceInfo decoder = Row("Yard", "X", "X", 2);
    // Type 5 also lands on combo entry 5, like the DOVRA recorder, but is expected to look like a
    // decoder, with a blank video port and label 574. The combo index alone does not tell the two
    // apart.
    DeviceInfo multi = Row("Yard", "M", "M", 5);
    DeviceInfo serial = Row("Yard", "S", "S", 1);
    // With mode 2 the address box shows DevSN in place of the record's IP address.
    serial.VisitMod = 2;
    std::strcpy(serial.DevSN, "SN-77");
    DeviceInfo mainStream = Row("Yard", "C", "C", 1);
    // A zero first DefRes entry selects "Main Stream". The zero video port is expected to appear
    // as 554, not as "0".
    mainStream.DefRes[0] = 0;
    mainStream.VideoPort = 0;
    DeviceInfo cloud = Row("Yard", "P1", "P1", 1);
    // This flag selects the P2P radio and makes the address box show DevDomainName.
    cloud.nPltDev = 1;
    std::strcpy(cloud.DevDomainName, "P1.cloud.test");
    DeviceInfo onvif = Row("Yard", "127.0.0.8", "Cam", 1, "127.0.0.8");
    onvif.OnvifDev = 1;
    const Case cases[] = {
        {"video server", dvs, 0, "127.0.0.1", "554", "8091", 574, "All", false, true, Dlg::IDC_RADIO_LOCAL},
        {"DOVRA recorder", nvr, 5, "127.0.0.4", "9000", "8000", 1445, "Sub Stream", true, true, Dlg::IDC_RADIO_LOCAL},
        {"decoder", decoder, 2, "127.0.0.1", "", "8091", 574, "Sub Stream", false, false, Dlg::IDC_RADIO_LOCAL},
        {"multi decoder", multi, 5, "127.0.0.1", "", "8091", 574, "Sub Stream", false, false, Dlg::IDC_RADIO_LOCAL},
        {"by serial", serial, 1, "SN-77", "554", "8091", 574, "Sub Stream", true, true, Dlg::IDC_RADIO_LOCAL},
        {"main stream", mainStream, 1, "127.0.0.1", "554", "8091", 574, "Main Stream", true, true,
         Dlg::IDC_RADIO_LOCAL},
        {"cloud", cloud, -2, "P1.cloud.test", nullptr, nullptr, 0, "", false, false, Dlg::IDC_RADIO_P2P},
        {"onvif", onvif, -2, "127.0.0.8", nullptr, nullptr, 0, "", false, false, Dlg::IDC_RADIO_ONVIF},
    };
    page->FillGroupCombo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Showing a null record between rows keeps one kind from being displayed directly on top
        // of another, so leftovers of the previous row do not decide the result.
        page->DisplayDevInfo(nullptr);
        page->DisplayDevInfo(&c.dev);
        EXPECT_EQ(Field(Dlg::IDC_EDIT_ADDR), c.addr);
        EXPECT_EQ(page->IsDlgButtonChecked(c.radio), 1u);
        EXPECT_EQ(Combo(Dlg::IDC_COMBO_GROUP)->currentText().toStdString(), "Yard");
        if (c.typeIndex == -2) {
            EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_DEVTYPE));
            continue;
        }
        EXPECT_EQ(Combo(Dlg::IDC_COMBO_DEVTYPE)->currentIndex(), c.typeIndex);
        EXPECT_EQ(Field(Dlg::IDC_EDIT_VIDEOPORT), c.videoPort);
        EXPECT_EQ(Field(Dlg::IDC_EDIT_PTZPORT), c.ptzPort);
        EXPECT_EQ(Field(Dlg::IDC_STATIC_PTZPORT), Str(c.ptzLabel));
        EXPECT_EQ(Combo(Dlg::IDC_COMBO_STREAM)->currentText().toStdString(), c.streamText);
        EXPECT_EQ(Enabled(Dlg::IDC_COMBO_STREAM), c.streamEnabled);
        EXPECT_EQ(Enabled(Dlg::IDC_EDIT_VIDEOPORT), c.videoEnabled);
    }
    // The recorder shown in the relay protocol's list.
    page->DisplayDevInfo(&nvr);
    // VisitMod 1 brings the three-entry protocol list, and RtpOverRtsp 2 must end up on its TCP
    // entry.
    EXPECT_EQ(Combo(Dlg::IDC_COMBO_PROTOCOL)->currentText().toStdString(), "TCP");
    EXPECT_EQ(Combo(Dlg::IDC_COMBO_PROTOCOL)->count(), 3);
    EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_VISITMOD));
}

// The three calls build on each other: an unknown parent leaves the form editable, a known one
// fills it and locks the address, and clearing has to undo that lock.
TEST_F(FormTest, VssAndClearKeepOrEmptyTheFields)
{
    Qelm2Node s;
    std::strcpy(s.DevName, "Parent");
    std::strcpy(s.IPAddr, "relay.test");
    std::strcpy(s.LoginName, "op");
    std::strcpy(s.Password, "ABCDEF");
    s.nPort = 8899;
    g_lstRelayServer.push_back(s);
    Type(Dlg::IDC_EDIT_DEVNAME, "typed");
    // No server has this name. The type still changes to entry 3 and locks the access mode, but
    // the typed name stays and the address can be edited.
    page->DisplayVssInfo("nobody");
    EXPECT_EQ(Combo(Dlg::IDC_COMBO_DEVTYPE)->currentIndex(), 3);
    EXPECT_EQ(Field(Dlg::IDC_EDIT_DEVNAME), "typed");
    EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_VISITMOD));
    EXPECT_TRUE(Enabled(Dlg::IDC_EDIT_ADDR));

    page->DisplayVssInfo("Parent");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_ADDR), "relay.test");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_VIDEOPORT), "8899");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_PSW), "ABCDEF");
    EXPECT_FALSE(Enabled(Dlg::IDC_EDIT_ADDR));

    page->ClearDevInfo();
    for (UINT id : {Dlg::IDC_EDIT_DEVNAME, Dlg::IDC_EDIT_ADDR, Dlg::IDC_EDIT_VIDEOPORT, Dlg::IDC_EDIT_LOGIN})
        EXPECT_EQ(Field(id), "");
    // The address box was disabled by the lookup just before, so this proves that clearing
    // releases it.
    EXPECT_TRUE(Enabled(Dlg::IDC_EDIT_ADDR));
    EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_GROUP));
}

TEST_F(FormTest, EnterEscAndAltF4CloseNothing)
{
    // 0x73 is the virtual key code of F4. With Alt held, Windows sends it as WM_SYSKEYDOWN, which
    // is why that entry uses another message.
    for (auto key : {std::pair<UINT, WPARAM>{WM_KEYDOWN, VK_RETURN}, {WM_KEYDOWN, VK_ESCAPE}, {WM_SYSKEYDOWN, 0x73}}) {
        MSG m{};
        m.message = key.first;
        m.wParam = key.second;
        m.hwnd = qelm::HandleOf(page->GetDlgItem(Dlg::IDC_EDIT_DEVNAME));
        // A true result means the message is consumed and not dispatched, so the default handling
        // that would close a dialog is not reached.
        EXPECT_TRUE(page->PreTranslateMessage(&m));
    }
    EXPECT_TRUE(page->isVisible());
}

} // namespace

// An output port of 0 means that none was typed, which is why an explicit ":0" must be refused.
// Accepted ports run from 1 to 65535, and a colon has to be followed by digits alone, so "+80"
// fails too.
TEST(OnvifAddressField, AddressWithOrWithoutItsServicePort)
{
    struct Case {
        const char* typed;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.2", true, "127.0.0.2", 0},
        {"127.0.0.2:8090", true, "127.0.0.2", 8090},
        {"127.0.0.2:65535", true, "127.0.0.2", 65535},
        {"127.0.0.2:0", false, "", 0},
        {"127.0.0.2:99999", false, "", 0},
        {"127.0.0.2:", false, "", 0},
        {"127.0.0.2:80:81", false, "", 0},
        {"127.0.0.2:+80", false, "", 0},
        {"camera.local:80", false, "", 0},
        {":8090", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starting at -1 shows that the function itself writes the 0 for an address without a
        // port.
        int port = -1;
        EXPECT_EQ(devform::SplitOnvifAddress(c.typed, &host, &port), c.ok) << c.typed;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.typed;
            EXPECT_EQ(port, c.port) << c.typed;
        }
    }
    EXPECT_EQ(devform::OnvifServiceUrl("127.0.0.2", 8090), "http://127.0.0.2:8090/onvif/device_service");
}

// The port appears only when the saved service is plain http at the camera's own address and uses
// a port other than 80. Anything else falls back to the bare address.
TEST(OnvifAddressField, ShowsThePortOfTheSavedServiceAtTheCamerasAddress)
{
    struct Case {
        const char* service;
        const char* shown;
    } cases[] = {
        {"", "127.0.0.2"},
        {"http://127.0.0.2:8090/onvif/device_service", "127.0.0.2:8090"},
        {"http://127.0.0.2/onvif/device_service", "127.0.0.2"},
        {"http://127.0.0.2:80/onvif/device_service", "127.0.0.2"},
        // Found by discovery elsewhere: the field cannot say it, the address alone.
        {"http://127.0.0.3:8090/onvif/device_service", "127.0.0.2"},
        {"https://127.0.0.2:8443/onvif/device_service", "127.0.0.2"},
        {"not a url", "127.0.0.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(devform::OnvifAddressField("127.0.0.2", c.service), c.shown) << c.service;
        // What the field shows is read back as the same address and port.
        std::string host;
        int port = -1;
        ASSERT_TRUE(devform::SplitOnvifAddress(c.shown, &host, &port)) << c.service;
        // Ties the two directions together. For the ":80" service the field shows the bare
        // address, which reads back as 0, so OnvifFieldPort must also give 0 there and not 80.
        EXPECT_EQ(port, devform::OnvifFieldPort("127.0.0.2", c.service)) << c.service;
    }
}
