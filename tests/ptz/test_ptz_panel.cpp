// The PTZ panel and its pages on real windows with a recording host: the
// layout, press and release through the mouse, the four back ends (ONVIF on
// the fake camera, the protocol library modules, texts, relay codes), the
// auto toggle, StopPTZ, the call row, the preset answer and the pages' rules.
#include "controls/onvif/onvif.h"
#include "controls/relaylib/ts_relay.h"
#include "media/sink_targets.h"
#include "platform/fixed_field.h"
#include "ptz/ptz_dlg.h"
#include "ptz/ptz_host.h"
#include "ptz/ptz_pages.h"
#include "ptz/ptz_texts.h"
#include "res/strings.h"
#include "tests/peers/fake_onvif_camera.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ptztext;

namespace {

struct RecordingHost : IPtzHost {
    bool haveDev = false;
    DeviceInfo dev{};
    bool relay = false;
    RelayDevItem node{};
    int relayAuto = 0;
    bool libLoaded = false;
    PtzProtocolFn fn = nullptr;
    std::vector<std::string> sent;
    std::vector<std::array<int, 3>> codes;
    std::vector<int> advances;
    std::vector<UINT> mainMsgs;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::vector<PTZPresetItem> onvifPresets;

    int SelPaneDevInfo(DeviceInfo* out) override
    {
        if (!haveDev)
            return -1;
        *out = dev;
        return 0;
    }
    void SetPtzAutoOn(const char*, int on) override { dev.PtzAutoOn = on; }
    std::vector<PtzRefusalNote> notes;
    int SendPtzCmd(const char* text, PtzRefusalNote note) override
    {
        sent.push_back(text ? text : "<null>");
        notes.push_back(note);
        return refuseCommands ? -1 : 0;
    }
    bool refuseCommands = false;
    int SelPanePtzAddr() override { return 7; }
    bool SelPaneRelay(RelayDevItem* out) override
    {
        if (relay && out)
            *out = node;
        return relay;
    }
    int SelPaneRelayAutoPan() override { return relayAuto; }
    void SetSelPaneRelayAutoPan(int on) override { relayAuto = on; }
    void SetRelayPtzDirection(int code, int pan, int tilt) override { codes.push_back({code, pan, tilt}); }
    void SetRelayPtzAdvance(int code) override { advances.push_back(code); }
    int RelayLoginId(const RelayDevItem&) override { return 5; }
    bool PtzLibraryLoaded() override { return libLoaded; }
    PtzProtocolFn PtzLibraryFn() override { return fn; }
    int OnvifPresets(DeviceInfo* d, std::vector<PTZPresetItem>& out) override
    {
        constexpr int kEntries = 256;
        std::vector<char> buffer(size_t(kEntries) * OVF_PRESET_SIZE, 0);
        int count = kEntries;
        OVF_PTZ_GetPresets(&d->OnvifInfo, d->LoginName, d->LoginPsw, buffer.data(), &count);
        out.clear();
        for (int i = 0; i < count; ++i) {
            PTZPresetItem p;
            qelm::CopyZeroFilled(p.text, buffer.data() + size_t(i) * OVF_PRESET_SIZE);
            out.push_back(p);
        }
        return 0;
    }
    std::vector<PtzAnswerPeer> AnswerPeers(int, const char*) override { return {}; }
    void ShowMainMsg(UINT id) override { mainMsgs.push_back(id); }
    void ShowMsgBox(const std::string& text, const std::string& caption) override { boxes.push_back({text, caption}); }
};

// The protocol library modules beside the program.
struct Module {
    void* handle = nullptr;
    PtzProtocolFn fn = nullptr;
    explicit Module(const char* name)
    {
        const std::string path = QCoreApplication::applicationDirPath().toStdString() + "/../../bin/" + name;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle)
            fn = reinterpret_cast<PtzProtocolFn>(dlsym(handle, "GetPtzProtocolData"));
    }
    ~Module()
    {
        if (handle)
            dlclose(handle);
    }
};

class PtzPanelTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetPtzHost(&host);
        panel = std::make_unique<CPTZDlg>(nullptr);
        ASSERT_TRUE(panel->Create(CPTZDlg::IDD, nullptr));
        panel->ShowWindow(SW_SHOW);
        QApplication::processEvents();
    }
    void TearDown() override
    {
        panel.reset();
        SetPtzHost(nullptr);
    }
    void PlainDevice()
    {
        host.haveDev = true;
        std::strcpy(host.dev.DevId, "CAM1");
    }
    QWidget* Item(UINT id) { return panel->GetDlgItem(id); }
    QComboBox* Combo(UINT id) { return panel->GetDlgItemT<QComboBox>(id); }
    void Speeds(int pan, int tilt)
    {
        Combo(CPTZDlg::IDC_COMBO_PAN)->setCurrentIndex(pan - 1);
        Combo(CPTZDlg::IDC_COMBO_TILT)->setCurrentIndex(tilt - 1);
    }
    // The selected pane's device: this fake ONVIF camera, logged in.
    void OnvifDevice(fakeonvif::Camera& cam)
    {
        cam.Start();
        PlainDevice();
        host.dev.OnvifDev = 1;
        std::strcpy(host.dev.LoginName, "admin");
        std::strcpy(host.dev.LoginPsw, "secret");
        ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", &host.dev.OnvifInfo), 0);
    }
    void Press(UINT id) { QTest::mousePress(Item(id), Qt::LeftButton, {}, Item(id)->rect().center()); }
    void Release(UINT id) { QTest::mouseRelease(Item(id), Qt::LeftButton, {}, Item(id)->rect().center()); }
    QPoint Centre(UINT id) { return Item(id)->mapToGlobal(Item(id)->rect().center()); }

    RecordingHost host;
    std::unique_ptr<CPTZDlg> panel;
};

} // namespace

TEST_F(PtzPanelTest, LayoutAsTheTemplateSays)
{
    const struct {
        UINT id;
        QRect place;
        bool visible;
    } cases[] = {
        {CPTZDlg::IDC_BTN_UP, {57, 21, 15, 15}, true},        {CPTZDlg::IDC_BTN_RIGHT, {94, 59, 15, 15}, true},
        {CPTZDlg::IDC_BTN_AUTO, {50, 49, 31, 31}, true},      {CPTZDlg::IDC_BTN_ZOOM_WIDE, {175, 90, 22, 22}, true},
        {CPTZDlg::IDC_BTN_CALL, {193, 178, 23, 23}, true},    {CPTZDlg::IDC_BTN_ADVANCE, {193, 213, 23, 23}, true},
        {CPTZDlg::IDC_BTN_ADD, {193, 169, 23, 23}, false},    {CPTZDlg::IDC_EDIT_ADD, {60, 169, 128, 23}, false},
        {CPTZDlg::IDC_BTN_DEL, {193, 239, 23, 23}, false},    {CPTZDlg::IDC_STATIC_DEL, {6, 238, 54, 26}, false},
    };
    // The call, advanced, add and delete rows make room for their captions:
    // their fields and buttons move right by what the panel grew.
    const int grown = panel->width() - CPTZDlg::kWidth;
    EXPECT_GE(grown, 0);
    for (const auto& c : cases) {
        ASSERT_NE(Item(c.id), nullptr) << c.id;
        const bool rowField = c.place.y() >= 169 && c.place.x() >= 60;
        const bool rowCaption = c.place.y() >= 169 && c.place.x() < 60;
        const QRect place = rowField ? c.place.translated(grown, 0)
                            : rowCaption ? c.place.adjusted(0, 0, grown, 0) : c.place;
        EXPECT_EQ(Item(c.id)->geometry(), place) << c.id;
        EXPECT_EQ(Item(c.id)->isVisible(), c.visible) << c.id;
    }
    for (UINT caption : {CPTZDlg::IDC_STATIC_CALL, CPTZDlg::IDC_STATIC_ADVANCE, CPTZDlg::IDC_STATIC_ADD,
                         CPTZDlg::IDC_STATIC_DEL})
        EXPECT_GE(Item(caption)->width(), qelm::TextWidthNeeded(Item(caption))) << caption;
    EXPECT_EQ(Combo(CPTZDlg::IDC_COMBO_PAN)->count(), 10);
    EXPECT_EQ(Combo(CPTZDlg::IDC_COMBO_PAN)->currentText(), "5");
    EXPECT_EQ(Combo(CPTZDlg::IDC_COMBO_TILT)->currentText(), "5");
    EXPECT_EQ(Combo(CPTZDlg::IDC_COMBO_ADVANCE)->count(), kAdvanceBaseCount);
    auto* tab = panel->findChild<QTabBar*>("id:1366");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->count(), 4);
    EXPECT_TRUE(panel->PresetPage()->isVisible());
    EXPECT_FALSE(panel->HomingPage()->isVisible());
    tab->setCurrentIndex(3);
    EXPECT_TRUE(panel->ScanPage()->isVisible());
    EXPECT_FALSE(panel->PresetPage()->isVisible());
    // Tooltips belong to the first panel of the process only.
    auto second = std::make_unique<CPTZDlg>(nullptr);
    second->Create(CPTZDlg::IDD, nullptr);
    EXPECT_FALSE(second->GetDlgItemT<CGdipButton>(CPTZDlg::IDC_BTN_UP)->IsTooltipActive());
    // The close box hides it and leaves popup mode.
    EXPECT_TRUE(panel->IsPopup());
    panel->OnCancel();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->IsPopup());
}

TEST_F(PtzPanelTest, PressAndReleaseOnAPlainDevice)
{
    PlainDevice();
    host.relay = true; // a relayed view of it: the codes follow the texts
    Speeds(10, 1);
    Press(CPTZDlg::IDC_BTN_UP);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], PanelPressText(kDirUp, 10, 1));
    // A held button's refusal is the main window's to tell, once per device.
    EXPECT_EQ(host.notes[0], PtzRefusalNote::MainWindowOnce);
    EXPECT_TRUE(panel->IsMoving());
    Release(CPTZDlg::IDC_BTN_UP);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], "<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>");
    EXPECT_FALSE(panel->IsMoving());
    EXPECT_EQ(host.codes, (std::vector<std::array<int, 3>>{{1, 10, 1}, {9, 10, 1}}));

    // Diagonals and lens buttons stop with their own group's text.
    host.sent.clear();
    Press(CPTZDlg::IDC_BTN_RIGHT_DOWN);
    Release(CPTZDlg::IDC_BTN_RIGHT_DOWN);
    Press(CPTZDlg::IDC_BTN_ZOOM_TELE);
    Release(CPTZDlg::IDC_BTN_ZOOM_TELE);
    EXPECT_EQ(host.sent, (std::vector<std::string>{PanelPressText(kDirRightDown, 10, 1),
                                                   StopText(StopKind::Diagonals), PanelPressText(kDirZoomTele, 0, 0),
                                                   StopText(StopKind::Lens)}));
}

TEST_F(PtzPanelTest, ReleaseElsewhereStopsWhatThePressStarted)
{
    PlainDevice();
    // Up pressed, released over left: the release is left's.
    EXPECT_EQ(panel->OnMousePTZ(1, Centre(CPTZDlg::IDC_BTN_UP).x(), Centre(CPTZDlg::IDC_BTN_UP).y()), 0);
    EXPECT_EQ(panel->OnMousePTZ(0, Centre(CPTZDlg::IDC_BTN_LEFT).x(), Centre(CPTZDlg::IDC_BTN_LEFT).y()), 0);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], StopText(StopKind::Directions));
    // Up pressed, released off every button: still stopped.
    host.sent.clear();
    panel->OnMousePTZ(1, Centre(CPTZDlg::IDC_BTN_UP).x(), Centre(CPTZDlg::IDC_BTN_UP).y());
    const QPoint away = panel->mapToGlobal(QPoint(5, 290));
    EXPECT_EQ(panel->OnMousePTZ(0, away.x(), away.y()), -1);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], StopText(StopKind::Directions));
    EXPECT_FALSE(panel->IsMoving());
    // A release off the buttons without a running move sends nothing.
    EXPECT_EQ(panel->OnMousePTZ(0, away.x(), away.y()), -1);
    EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(PtzPanelTest, NoTargetDoesNothing)
{
    Press(CPTZDlg::IDC_BTN_UP);
    Release(CPTZDlg::IDC_BTN_UP);
    Press(CPTZDlg::IDC_BTN_AUTO);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.codes.empty());
    EXPECT_FALSE(panel->IsMoving());
}

TEST_F(PtzPanelTest, AutoTogglesOnTheRecordAndOnTheRelayMark)
{
    PlainDevice();
    host.relay = true;
    Press(CPTZDlg::IDC_BTN_AUTO);
    Release(CPTZDlg::IDC_BTN_AUTO);
    EXPECT_EQ(host.dev.PtzAutoOn, 1);
    Press(CPTZDlg::IDC_BTN_AUTO);
    Release(CPTZDlg::IDC_BTN_AUTO);
    EXPECT_EQ(host.dev.PtzAutoOn, 0);
    EXPECT_EQ(host.sent, (std::vector<std::string>{NamedMoveText("auto", 5, 5), NamedMoveText("stop", 5, 5)}));
    EXPECT_EQ(host.codes, (std::vector<std::array<int, 3>>{{16, 5, 5}, {9, 5, 5}}));

    // A relay pane without a record toggles the pane's mark.
    host.haveDev = false;
    host.sent.clear();
    host.codes.clear();
    Press(CPTZDlg::IDC_BTN_AUTO);
    EXPECT_EQ(host.relayAuto, 1);
    Press(CPTZDlg::IDC_BTN_AUTO);
    EXPECT_EQ(host.relayAuto, 0);
    EXPECT_EQ(host.codes, (std::vector<std::array<int, 3>>{{16, 5, 5}, {9, 5, 5}}));
}

TEST_F(PtzPanelTest, StopPTZ)
{
    // Nothing moves: nothing sent.
    PlainDevice();
    panel->StopPTZ();
    EXPECT_TRUE(host.sent.empty());
    Press(CPTZDlg::IDC_BTN_DOWN);
    panel->StopPTZ();
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], StopText(StopKind::StopPtz));
    EXPECT_FALSE(panel->IsMoving());
    // A relay pane has no record, yet its move stops too.
    host.haveDev = false;
    host.relay = true;
    host.codes.clear();
    Press(CPTZDlg::IDC_BTN_DOWN);
    EXPECT_TRUE(panel->IsMoving());
    panel->StopPTZ();
    EXPECT_FALSE(panel->IsMoving());
    ASSERT_FALSE(host.codes.empty());
    EXPECT_EQ(host.codes.back(), (std::array<int, 3>{9, 0, 0}));
}

TEST_F(PtzPanelTest, ProtocolLibraryModules)
{
    Module lib("305PTZ.so"), bare("305PTZ_NoExport.so");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.fn, nullptr);
    ASSERT_NE(bare.handle, nullptr);
    ASSERT_EQ(bare.fn, nullptr);
    PlainDevice();
    host.relay = true;
    host.libLoaded = true;
    host.fn = lib.fn;
    Speeds(3, 4);
    Press(CPTZDlg::IDC_BTN_ZOOM_TELE);
    Release(CPTZDlg::IDC_BTN_ZOOM_TELE);
    Press(CPTZDlg::IDC_BTN_ZOOM_WIDE);
    // The stand-in library writes what the devices take: the panel's own texts.
    EXPECT_EQ(host.sent, (std::vector<std::string>{PanelPressText(kDirZoomTele, 3, 4), StopText(StopKind::StopPtz),
                                                    PanelPressText(kDirZoomWide, 3, 4)}));
    panel->StopPTZ();
    EXPECT_EQ(host.sent.back(), StopText(StopKind::StopPtz));
    // The call row hands the number to the library, "@" texts start scans
    // (the library's own scan points, which no device command carries).
    Combo(CPTZDlg::IDC_COMBO_PRESET)->setEditText("12");
    host.relay = false;
    panel->OnBnClickedBtnCallPreset();
    EXPECT_EQ(host.sent.back(), CallPresetText(Sender::Panel, "12"));
    Combo(CPTZDlg::IDC_COMBO_PRESET)->setEditText("o3@act");
    panel->OnBnClickedBtnCallPreset();
    EXPECT_EQ(host.sent.back(), "");
    Combo(CPTZDlg::IDC_COMBO_PRESET)->setEditText("s3@act");
    panel->OnBnClickedBtnCallPreset();
    EXPECT_EQ(host.mainMsgs, (std::vector<UINT>{384}));

    // Without its function: no text and no relay code; StopPTZ sends the empty text.
    host.relay = true;
    host.fn = bare.fn;
    host.sent.clear();
    host.codes.clear();
    Press(CPTZDlg::IDC_BTN_UP);
    Release(CPTZDlg::IDC_BTN_UP);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.codes.empty());
    Press(CPTZDlg::IDC_BTN_UP);
    panel->StopPTZ();
    EXPECT_EQ(host.sent, (std::vector<std::string>{""}));
}

TEST_F(PtzPanelTest, AdvancedFunctions)
{
    PlainDevice();
    host.relay = true;
    QComboBox* adv = Combo(CPTZDlg::IDC_COMBO_ADVANCE);
    adv->setCurrentIndex(0);
    panel->OnBnClickedBtnAdvancePtz();
    adv->setCurrentIndex(39);
    panel->OnBnClickedBtnAdvancePtz();
    EXPECT_EQ(host.sent, (std::vector<std::string>{AdvanceText(0), AdvanceText(39)}));
    EXPECT_EQ(host.advances, (std::vector<int>{1, 40}));

    Module lib("305PTZ.so");
    host.libLoaded = true;
    host.fn = lib.fn;
    panel->AddLibraryAdvanceEntries();
    ASSERT_EQ(adv->count(), kAdvanceLibCount);
    adv->setCurrentIndex(27);
    panel->OnBnClickedBtnAdvancePtz();
    EXPECT_EQ(host.sent.back(), BareText("ScanOn"));
    EXPECT_EQ(host.advances.back(), 28);
    adv->setCurrentIndex(41);
    panel->OnBnClickedBtnAdvancePtz();
    EXPECT_EQ(host.sent.back(), ""); // an auxiliary switch: no device command
    // Found later without its function: nothing sent.
    host.fn = nullptr;
    const size_t before = host.sent.size();
    panel->OnBnClickedBtnAdvancePtz();
    EXPECT_EQ(host.sent.size(), before);
    panel->FillAdvancePtzCombo();
    EXPECT_EQ(adv->count(), kAdvanceBaseCount);
}

TEST_F(PtzPanelTest, CallRowChecksTypedTexts)
{
    PlainDevice();
    const struct {
        const char* typed;
        UINT msg;       // 0: none
        const char* sent; // nullptr: nothing sent
    } cases[] = {
        {"0", 388, nullptr},
        {"256", 388, nullptr},
        {"99999999999999999999", 388, nullptr},
        {"12", 0, "<xml>\t\t\t\t\t\t\t   <cmd>callpreset</cmd>\t\t\t\t\t\t\t   <preset>12</preset>\t\t\t\t\t\t\t   </xml>"},
        {"3#08:00-09:00", 0, ""},
        {"o3@act", 0, ""},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        host.sent.clear();
        host.mainMsgs.clear();
        Combo(CPTZDlg::IDC_COMBO_PRESET)->setEditText(c.typed);
        panel->OnBnClickedBtnCallPreset();
        EXPECT_EQ(host.mainMsgs, c.msg ? std::vector<UINT>{c.msg} : std::vector<UINT>{}) << c.typed;
        EXPECT_EQ(host.sent, c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{}) << c.typed;
    }
    // A typed text is bounded by the field.
    Combo(CPTZDlg::IDC_COMBO_PRESET)->setEditText(QString(500, '1'));
    EXPECT_LE(Combo(CPTZDlg::IDC_COMBO_PRESET)->currentText().size(), 63);
}

TEST_F(PtzPanelTest, AnswerFillsCombosAndPages)
{
    PtzAnswerSource who;
    who.kind = PtzAnswerSource::kRelay;
    ASSERT_TRUE(qelm::PostPtzAnswer(panel->GetSafeHwnd(), who, " 4^1^5^s2#08:00-09:00^o1#10:00-11:00^"));
    QApplication::processEvents();
    QComboBox* presets = Combo(CPTZDlg::IDC_COMBO_PRESET);
    ASSERT_EQ(presets->count(), 2);
    EXPECT_EQ(presets->itemText(0), "1");
    EXPECT_EQ(presets->itemText(1), "5");
    EXPECT_EQ(Combo(CPTZDlg::IDC_COMBO_ENTRIES)->count(), 4);
    EXPECT_EQ(panel->PresetPage()->List()->GetItemCount(), 2);
    EXPECT_EQ(panel->PresetPage()->List()->GetItemText(1, 0), " 5");
    EXPECT_EQ(panel->PatrolPage()->List()->GetItemCount(), 1);
    EXPECT_EQ(panel->ScanPage()->List()->GetItemCount(), 1);
    EXPECT_EQ(panel->HomingPage()->List()->GetItemCount(), 0);

    // An answer without "^" changes nothing; the combos empty on request.
    ASSERT_TRUE(qelm::PostPtzAnswer(panel->GetSafeHwnd(), who, "garbage"));
    QApplication::processEvents();
    EXPECT_EQ(presets->count(), 2);
    panel->ClearPresetCombos();
    EXPECT_EQ(presets->count(), 0);
    EXPECT_EQ(panel->PresetList().size(), 2u);
}

TEST_F(PtzPanelTest, PresetPageOnALocalDevice)
{
    PlainDevice();
    CPTZPresetDlg* page = panel->PresetPage();
    // Nothing listed: GO and Remove do nothing, Add proposes 1.
    page->OnBnClickedGo();
    page->OnBnClickedRemove();
    page->OnBnClickedAdd();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], SetPresetText(Sender::Page, "1"));

    PtzAnswerSource who;
    who.kind = PtzAnswerSource::kRelay;
    qelm::PostPtzAnswer(panel->GetSafeHwnd(), who, " 3^1^2^4^");
    QApplication::processEvents();
    host.sent.clear();
    page->OnBnClickedAdd();
    page->List()->setCurrentItem(page->List()->topLevelItem(1));
    page->OnBnClickedGo();
    page->OnBnClickedRemove();
    EXPECT_EQ(host.sent, (std::vector<std::string>{SetPresetText(Sender::Page, "3"), CallPresetText(Sender::Page, " 2"),
                                                   ClearPresetText(" 2")}));
    // A full list is refused.
    std::string full = " 255^";
    for (int i = 1; i <= 255; ++i)
        full += std::to_string(i) + "^";
    qelm::PostPtzAnswer(panel->GetSafeHwnd(), who, full.c_str());
    QApplication::processEvents();
    host.sent.clear();
    page->OnBnClickedAdd();
    EXPECT_TRUE(host.sent.empty());
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, LoadResString(1491));
}

// The page's buttons share ids 1049 and 1053 with the panel's own preset
// buttons; a click on the page's must reach the page alone.
TEST_F(PtzPanelTest, PageButtonsDoNotReachThePanelsOwn)
{
    PlainDevice();
    CPTZPresetDlg* page = panel->PresetPage();
    for (UINT id : {UINT(CPTZPresetDlg::IDC_BTN_ADD), UINT(CPTZPresetDlg::IDC_BTN_REMOVE)}) {
        auto* button = qobject_cast<QAbstractButton*>(page->GetDlgItem(id));
        ASSERT_NE(button, nullptr) << id;
        button->click();
    }
    EXPECT_EQ(host.sent, std::vector<std::string>{SetPresetText(Sender::Page, "1")});
    EXPECT_TRUE(host.mainMsgs.empty()) << host.mainMsgs.front();
}

// A command the camera does not offer (a timed tour over ONVIF) is refused by
// the pane: the page says so rather than doing nothing.
TEST_F(PtzPanelTest, RefusedPageCommandIsShown)
{
    PlainDevice();
    host.refuseCommands = true;
    panel->PresetPage()->OnBnClickedAdd();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, LoadResString(1771));
    // The page's box is the only one: the main window says nothing more.
    ASSERT_EQ(host.notes.size(), 1u);
    EXPECT_EQ(host.notes[0], PtzRefusalNote::Caller);
    host.refuseCommands = false;
    host.boxes.clear();
    panel->PresetPage()->OnBnClickedAdd();
    EXPECT_TRUE(host.boxes.empty());
}

// A camera slow to answer holds the panel's worker, not the UI thread: the
// press and the release return at once, and the stop follows the move.
TEST_F(PtzPanelTest, OnvifCameraSlowToAnswerHoldsNoButton)
{
    fakeonvif::Camera cam;
    ASSERT_NO_FATAL_FAILURE(OnvifDevice(cam));
    cam.Clear();
    cam.Hold("ContinuousMove");
    Press(CPTZDlg::IDC_BTN_UP);
    Release(CPTZDlg::IDC_BTN_UP);
    EXPECT_EQ(cam.Count("Stop"), 0);
    cam.Release();
    panel->OnvifCalls().Drain();
    const std::vector<fakeonvif::Request> calls = cam.AllRequests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "ContinuousMove");
    EXPECT_EQ(calls[1].op, "Stop");
    EXPECT_EQ(cam.Abandoned("ContinuousMove"), 0); // the move was still awaited
    cam.Stop();
}

TEST_F(PtzPanelTest, OnvifCameraMovesAndPresets)
{
    fakeonvif::Camera cam;
    ASSERT_NO_FATAL_FAILURE(OnvifDevice(cam));
    host.relay = true;
    cam.Clear();
    Speeds(10, 1);
    Press(CPTZDlg::IDC_BTN_UP);
    Release(CPTZDlg::IDC_BTN_UP);
    Press(CPTZDlg::IDC_BTN_ZOOM_TELE);
    // A zoom released over a move button (one release: the window layer may
    // offer a release the button ignored to the panel a second time).
    panel->OnMousePTZ(0, Centre(CPTZDlg::IDC_BTN_UP).x(), Centre(CPTZDlg::IDC_BTN_UP).y());
    Press(CPTZDlg::IDC_BTN_IRIS_OPEN);
    // The calls are made off the UI thread, in the order pressed.
    panel->OnvifCalls().Drain();
    auto moves = cam.Requests("ContinuousMove");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_NE(moves[0].body.find("PanTilt x=\"0.000\" y=\"0.100\""), std::string::npos) << moves[0].body;
    EXPECT_NE(moves[1].body.find("Zoom x=\"1.000\""), std::string::npos) << moves[1].body;
    auto stops = cam.Requests("Stop");
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(fakeonvif::Element(stops[2].body, "Zoom"), "true") << stops[2].body;
    // Iris goes through the pane as text, and nothing reaches the relay.
    EXPECT_EQ(host.sent, (std::vector<std::string>{PanelPressText(kDirIrisOpen, 0, 0)}));
    EXPECT_EQ(host.codes.size(), 1u); // the iris text's code only

    // The preset page adds under the smallest free number and re-reads.
    panel->PresetList().clear();
    CPTZPresetDlg* page = panel->PresetPage();
    page->OnBnClickedAdd();
    // The page's calls run on the panel's worker; the list comes back queued.
    panel->OnvifCalls().Drain();
    QApplication::processEvents();
    ASSERT_EQ(cam.Requests("SetPreset").size(), 1u);
    EXPECT_EQ(fakeonvif::Element(cam.Requests("SetPreset")[0].body, "PresetName"), "1");
    ASSERT_EQ(page->List()->GetItemCount(), 3);
    EXPECT_EQ(page->List()->GetItemText(2, 0), "PresetA");
    page->List()->setCurrentItem(page->List()->topLevelItem(2));
    page->OnBnClickedRemove();
    panel->OnvifCalls().Drain();
    QApplication::processEvents();
    EXPECT_EQ(cam.PresetTokens(), (std::vector<std::string>{"1", "2", std::string(70, 'x')}));
    EXPECT_EQ(page->List()->GetItemCount(), 2);
    cam.Stop();
}

TEST_F(PtzPanelTest, TimedPagesRefuseAndNumber)
{
    PlainDevice();
    PtzAnswerSource who;
    who.kind = PtzAnswerSource::kRelay;
    qelm::PostPtzAnswer(panel->GetSafeHwnd(), who,
                        " 5^1^3#08:00-09:00^1#12:00-13:00^s2#10:00-11:00^o4#14:00-15:00^");
    QApplication::processEvents();
    CPTZScheduleDlg* homing = panel->HomingPage();
    struct Case {
        CPTZScheduleDlg* page;
        int bh, bm, eh, em;
        std::string box;  // "" accepted
        std::string sent; // when accepted
    };
    const std::vector<Case> cases = {
        {homing, 8, 0, 8, 0, LoadResString(1492), ""},
        {homing, 23, 59, 0, 0, LoadResString(1492), ""},
        {homing, 8, 30, 8, 45, LoadResString(1511), ""},
        {homing, 7, 0, 10, 0, LoadResString(1511), ""},
        {homing, 8, 0, 8, 10, LoadResString(1511), ""},
        {homing, 9, 0, 10, 0, "", TimedSetText(Sender::Page, "setpreset", "2", "09:00", "10:00")},
        // A patrol over a scan, and a scan over a patrol, name the other entry.
        {panel->PatrolPage(), 14, 30, 16, 0, LoadResString(1494) + ":  o4#14:00-15:00", ""},
        {panel->ScanPage(), 10, 30, 12, 0, LoadResString(1495) + ":  s2#10:00-11:00", ""},
        {panel->ScanPage(), 11, 0, 12, 0, "", TimedSetText(Sender::Page, "SetScan", "1", "11:00", "12:00")},
    };
    for (const Case& c : cases) {
        host.boxes.clear();
        host.sent.clear();
        c.page->SetTimes(c.bh, c.bm, c.eh, c.em);
        c.page->OnBnClickedAdd();
        if (c.box.empty()) {
            EXPECT_TRUE(host.boxes.empty()) << c.bh;
            EXPECT_EQ(host.sent, std::vector<std::string>{c.sent}) << c.bh;
        } else {
            ASSERT_EQ(host.boxes.size(), 1u) << c.bh;
            EXPECT_EQ(host.boxes[0].first, c.box);
            EXPECT_TRUE(host.sent.empty());
        }
    }
    // Patrol needs two presets: the homing entries name presets too.
    host.sent.clear();
    panel->PatrolPage()->OnBnClickedGo();
    panel->PatrolPage()->OnBnClickedStop();
    EXPECT_EQ(host.sent, (std::vector<std::string>{"<xml><cmd>Orbit</cmd></xml>", "<xml><cmd>OrbitStop</cmd></xml>"}));
    // Remove sends the entry's number.
    host.sent.clear();
    panel->PatrolPage()->List()->setCurrentItem(panel->PatrolPage()->List()->topLevelItem(0));
    panel->PatrolPage()->OnBnClickedRemove();
    EXPECT_EQ(host.sent, std::vector<std::string>{DelOrbitText(2)});

    // Eight entries: full even when the range is free.
    std::string eight = " 8^";
    for (int i = 1; i <= 8; ++i)
        eight += "o" + std::to_string(i) + "#0" + std::to_string(i) + ":00-0" + std::to_string(i) + ":30^";
    qelm::PostPtzAnswer(panel->GetSafeHwnd(), who, eight.c_str());
    QApplication::processEvents();
    host.boxes.clear();
    panel->ScanPage()->SetTimes(20, 0, 21, 0);
    panel->ScanPage()->OnBnClickedAdd();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, LoadResString(1491));
    // Patrol with fewer than two presets is refused on Add and GO; Stop is sent.
    host.boxes.clear();
    host.sent.clear();
    panel->PatrolPage()->OnBnClickedGo();
    panel->PatrolPage()->OnBnClickedStop();
    EXPECT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.sent, std::vector<std::string>{"<xml><cmd>OrbitStop</cmd></xml>"});
}

// --- the compact panel, hosted by a test (nothing in the program opens it) ---

#include "ptz/ptz_dlg_mini.h"

namespace {

class PtzMiniTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetPtzHost(&host);
        mini = std::make_unique<CPTZDlgMini>(nullptr);
        ASSERT_TRUE(mini->Create(CPTZDlgMini::IDD, nullptr));
        mini->ShowWindow(SW_SHOW);
        QApplication::processEvents();
    }
    void TearDown() override
    {
        mini.reset();
        SetPtzHost(nullptr);
    }
    QWidget* Item(UINT id) { return mini->GetDlgItem(id); }
    void Click(UINT id)
    {
        QTest::mousePress(Item(id), Qt::LeftButton, {}, Item(id)->rect().center());
        QTest::mouseRelease(Item(id), Qt::LeftButton, {}, Item(id)->rect().center());
    }
    void Answer(const std::string& text)
    {
        PtzAnswerSource who;
        who.kind = PtzAnswerSource::kRelay;
        qelm::PostPtzAnswer(mini->GetSafeHwnd(), who, text.c_str());
        QApplication::processEvents();
    }
    RecordingHost host;
    std::unique_ptr<CPTZDlgMini> mini;
};

} // namespace

TEST_F(PtzMiniTest, DirectionsAndAuto)
{
    host.relay = true;
    // Directions need no record: press sends the move, release the stop.
    Click(CPTZDlgMini::IDC_BTN_LEFT);
    EXPECT_EQ(host.sent, (std::vector<std::string>{PanelPressText(kDirLeft, 5, 5), StopText(StopKind::StopPtz)}));
    EXPECT_EQ(host.codes, (std::vector<std::array<int, 3>>{{3, 5, 5}, {9, 0, 0}}));
    // Auto without a record sends nothing; with one it toggles, and its
    // release sends nothing.
    host.sent.clear();
    Click(CPTZDlgMini::IDC_BTN_AUTO);
    EXPECT_TRUE(host.sent.empty());
    host.haveDev = true;
    Click(CPTZDlgMini::IDC_BTN_AUTO);
    EXPECT_EQ(host.dev.PtzAutoOn, 1);
    Click(CPTZDlgMini::IDC_BTN_AUTO);
    EXPECT_EQ(host.dev.PtzAutoOn, 0);
    EXPECT_EQ(host.sent, (std::vector<std::string>{NamedMoveText("auto", 5, 5), NamedMoveText("stop", 5, 5)}));
}

TEST_F(PtzMiniTest, PresetsFromItsOwnAnswer)
{
    Answer(" 3^1^2^4^");
    ASSERT_EQ(mini->List()->GetItemCount(), 3);
    // Nothing in the program opens it: its picture comes from here.
    if (const char* dir = std::getenv("QELM2_PICTURES"))
        mini->grab().save(QString::fromUtf8(dir) + "/ptz-mini.png");
    mini->OnBnClickedAdd();
    mini->List()->setCurrentItem(mini->List()->topLevelItem(0));
    mini->OnBnClickedGo();
    mini->OnBnClickedRemove();
    EXPECT_EQ(host.sent, (std::vector<std::string>{SetPresetText(Sender::Mini, "3"), CallPresetText(Sender::Mini, " 1"),
                                                   ClearPresetText(" 1")}));
    // A selection at row 64 or beyond does nothing.
    std::string many = " 70^";
    for (int i = 1; i <= 70; ++i)
        many += std::to_string(i) + "^";
    Answer(many);
    host.sent.clear();
    mini->List()->setCurrentItem(mini->List()->topLevelItem(64));
    mini->OnBnClickedGo();
    mini->OnBnClickedRemove();
    EXPECT_TRUE(host.sent.empty());
    mini->List()->setCurrentItem(mini->List()->topLevelItem(63));
    mini->OnBnClickedGo();
    EXPECT_EQ(host.sent.size(), 1u);
}
