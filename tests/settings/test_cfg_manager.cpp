// The configuration manager in a test window: children, layout, sub-page
// switches, the tool bar's refusals and the default-plan button.
#include "controls/control_registry.h"
#include "core/config_store.h"
#include "core/helpers.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devconfig/setting_dev_info_dlg.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "mainwnd/empty_page.h"
#include "settings/setting_record_dlg.h"
#include "settings/setting_user_info_dlg.h"
#include "mainwnd/login_globals.h"
#include "res/strings.h"
#include "settings/cfg_manager_dlg.h"
#include "settings/config_tool_dlg.h"
#include "tests/core/config_globals.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A stand-in main window.
class HostWnd : public CWnd {
public:
    // The native handle is made here, before the manager or a page takes this window as its
    // parent.
    HostWnd() { CreateHandle(); }
};

// Takes the place of the main window's services for the default-plan button. SetUp installs it
// through SetDeviceServices, so a click in the manager ends in SetDefaultRecordFlag here.
class Services : public NoDeviceServices {
public:
    // Values are kept in call order, so comparing the whole vector also catches a repeated or
    // superfluous call, which a last-value field would miss.
    std::vector<int> flags;
    void SetDefaultRecordFlag(int f) override { flags.push_back(f); }
};

// SetUp prepares the globals and the two XML files but builds no window, because several tests
// must set plans, language or login type before Build creates the manager. Each test calls Build
// itself, except the factory test, which makes its own page.
class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetBuiltinLanguage(ResLanguage::English);
        cfgtest::ResetConfigGlobals();
        // -1 means that no sub-page has been shown yet; ShowDevicePage treats it as the first time
        // and resets the device panel.
        g_nCfgSubPage = -1;
        g_nLanguage = 1;
        std::strcpy(g_szLoginUser, "admin");
        // All rights are granted at the start, so a refusal in a test comes from what that test
        // takes away, such as kRightRecord.
        for (auto& r : g_UserRights)
            r = 1;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing runs against a
        // missing folder.
        ASSERT_TRUE(dir.isValid());
        SetConfigDir(dir.path().toStdString() + "/");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the manager can read it.
        std::ofstream(dir.filePath("RecInfo.xml").toStdString()) << kRecInfoTemplate;
        std::ofstream(dir.filePath("DevInfo.xml").toStdString()) << kDevInfoTemplate;
        SetDeviceServices(&services);
    }
    void TearDown() override
    {
        // The manager goes before the host it was given as parent. A Qt parent deletes its
        // children, so the other order would leave this pointer to delete the manager a second
        // time.
        manager.reset();
        host.reset();
        // The services object is a member of the fixture and dies with it, so the global pointer
        // to it must be withdrawn here, after the windows that may still call it are gone.
        SetDeviceServices(nullptr);
        DeleteDeviceSinks();
        cfgtest::ResetConfigGlobals();
        g_nCfgSubPage = -1;
        g_nLanguage = 1;
        SetConfigDir("");
    }
    // Builds a manager of w by h at (10, 51) in a host 20 wider and 60 taller; the defaults give a
    // 1026x760 host. A second call replaces the host, so a test that builds twice must reset the
    // manager first, while its old parent still exists.
    void Build(int w = 1006, int h = 700)
    {
        host = std::make_unique<HostWnd>();
        host->resize(w + 20, h + 60);
        manager = std::make_unique<CCfgManagerDlg>(CRect(10, 51, 10 + w, 51 + h), host.get());
        manager->Create(CCfgManagerDlg::IDD, host.get());
        manager->MoveWindow(manager->Placement());
        manager->show();
        // A child counts as visible in Qt once its ancestors are shown too, so without this line
        // Shown would be false for every page.
        host->show();
        // Runs the pending show and layout events, so that tests can read final geometries right
        // after Build.
        QApplication::processEvents();
    }
    // Appends a plan to the global list and returns it so that the test can watch OnOff. Call it
    // before Build when the caption of the default-plan button should reflect it.
    RecScheme* Plan(const char* name, int on)
    {
        auto* p = new RecScheme;
        std::strcpy(p->SchemeName, name);
        p->OnOff = on;
        g_lstRecSchemeInfo.push_back(p);
        return p;
    }
    bool Shown(QWidget* w) const { return w && w->isVisible(); }
    // Reads the text of the device form's message box, where the tool bar's refusals appear.
    // Visibility isn't checked, so text from an earlier refusal stays readable until a test clears
    // it.
    std::string ToolMsg() const
    {
        return manager->DeviceForm()->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT);
    }

    QTemporaryDir dir;
    Services services;
    // Declared before the manager, so that member destruction in reverse order also removes the
    // manager first.
    std::unique_ptr<HostWnd> host;
    std::unique_ptr<CCfgManagerDlg> manager;
};

TEST_F(ManagerTest, ChildrenAreCreatedOnceAndLaidOutByTheTable)
{
    Build(1006, 700);
    using M = CCfgManagerDlg;
    // The checks below dereference these pages, hence ASSERT: a missing page ends the test instead
    // of crashing it.
    for (M::SubPage k : {M::kUserTree, M::kUserForm, M::kRecordForm, M::kRemoteConfig, M::kMaintenance,
                         M::kRecordConfig})
        ASSERT_NE(manager->Page(k), nullptr) << k;
    EXPECT_NE(dynamic_cast<CSettingRecordDlg*>(manager->Page(M::kRecordForm)), nullptr);
    EXPECT_NE(dynamic_cast<CSettingUserInfoDlg*>(manager->Page(M::kUserForm)), nullptr);
    EXPECT_TRUE(manager->HasRecordPage());
    EXPECT_EQ(PageClassName(manager->Page(M::kMaintenance)), "CSettingMaintDlg");
    EXPECT_FALSE(manager->DevicePanel()->GetDlgItem(CDeviceListDlg::IDC_BTN_MAP_LIST)->isEnabled());
    struct Case {
        QWidget* w;
        QRect r;
    };
    // With a client area of 1006x700 the bar takes the top 40, leaving 660. The left panel is 220
    // wide and the pages start at 225, so they are 1006 - 225 = 781 wide. The record form starts
    // 40 lower to leave room for the plan buttons and is 660 - 50 = 610 high, ending 10 above the
    // bottom.
    const Case cases[] = {
        {manager->ToolBar(), QRect(0, 0, 1006, 40)},
        {manager->DevicePanel(), QRect(0, 40, 220, 660)},
        {manager->Page(M::kUserTree), QRect(0, 40, 220, 660)},
        {manager->Page(M::kRecordForm), QRect(225, 80, 781, 610)},
        {manager->DeviceForm(), QRect(225, 40, 781, 660)},
        {manager->Page(M::kMaintenance), QRect(225, 40, 781, 660)},
        {manager->Page(M::kRecordConfig), QRect(225, 40, 781, 660)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.w->geometry(), c.r) << c.w->metaObject()->className();
    // CRect takes edges where QRect takes a size: right 1006 and bottom 700 describe the same area
    // as 781x660 at (225, 40).
    EXPECT_EQ(manager->PageArea(), CRect(225, 40, 1006, 700));
    // The record plan's buttons at their places, each as wide as the face or
    // its captions (start and stop share the first), side by side.
    const QRect start = manager->DefaultRecordButton()->geometry();
    // QRect::right() is the last pixel inside, left + width - 1, so right() + 3 leaves a gap of
    // two. A start button 77 wide covers 230 to 306 and the detail button then begins at 309.
    const QRect detail = manager->RecordDetailButton()->geometry();
    EXPECT_EQ(start.topLeft(), QPoint(230, 45));
    EXPECT_EQ(detail.topLeft(), QPoint(start.right() + 3, 45));
    EXPECT_EQ(start.height(), 28);
    // The one button shows 252 while the default plan is off and 253 while it is on, so its width
    // must hold either text or a toggle would cut the caption.
    for (unsigned caption : {252u, 253u})
        EXPECT_GE(start.width(), std::max(77, qelm::TextWidthNeeded(manager->DefaultRecordButton(),
                                                                    QString::fromStdString(LoadResString(caption)))));
    EXPECT_GE(detail.width(), std::max(77, qelm::TextWidthNeeded(manager->RecordDetailButton())));

    // A move while it sits in the main window puts it back.
    manager->MoveWindow(50, 50, 400, 300);
    QApplication::processEvents();
    EXPECT_EQ(manager->geometry(), manager->Placement().ToQ());

    // Placement is now worked out from the host, 1026x760 here: right edge 1026 - 10 = 1016 and
    // bottom 760 - 2 = 758, where Build had asked for a bottom of 751.
    manager->ResizeForMainWindow(0);
    EXPECT_EQ(manager->Placement(), CRect(10, CCfgManagerDlg::PlacementTop(host->height()), 1016, 758));
    EXPECT_EQ(CCfgManagerDlg::PlacementTop(768), 51);
}

TEST_F(ManagerTest, SwitchesShowAndHideByTheTable)
{
    Build();
    using M = CCfgManagerDlg;
    struct Case {
        // The switch is held as a member function pointer, so a single loop can call them all on
        // the same manager.
        void (M::*sw)();
        int sub;
        bool panel, userTree, devForm, userForm, remote, maint, buttons;
    };
    // Each row starts from the state the row before it left, so the table checks hiding as well as
    // showing. The last row repeats the first to prove that the device page comes back after
    // maintenance. The user tree and the device panel share one rectangle, so exactly one of them
    // is shown in each row.
    const Case cases[] = {
        {&M::ShowDevicePage, 0, true, false, true, false, false, false, false},
        {&M::ShowUserPage, 1, false, true, false, true, false, false, false},
        {&M::ShowRecordPage, 2, true, false, false, false, false, false, true},
        {&M::ShowRemoteConfigPage, 3, true, false, false, false, true, false, false},
        {&M::ShowMaintenancePage, 4, true, false, false, false, false, true, false},
        {&M::ShowDevicePage, 0, true, false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        (manager.get()->*c.sw)();
        EXPECT_EQ(g_nCfgSubPage, c.sub);
        EXPECT_EQ(Shown(manager->DevicePanel()), c.panel);
        EXPECT_EQ(Shown(manager->Page(M::kUserTree)), c.userTree);
        EXPECT_EQ(Shown(manager->DeviceForm()), c.devForm);
        EXPECT_EQ(Shown(manager->Page(M::kUserForm)), c.userForm);
        EXPECT_EQ(Shown(manager->Page(M::kRemoteConfig)), c.remote);
        EXPECT_EQ(Shown(manager->Page(M::kMaintenance)), c.maint);
        EXPECT_EQ(Shown(manager->DefaultRecordButton()), c.buttons);
        EXPECT_EQ(Shown(manager->RecordDetailButton()), c.buttons);
        EXPECT_FALSE(Shown(manager->Page(M::kRecordForm))); // only Detail shows it
        EXPECT_FALSE(Shown(manager->Page(M::kRecordConfig)));
    }
    manager->ShowRecordPage();
    // The record page alone shows just the two plan buttons; the form appears below them after
    // this click, with the same top of 80 as in the layout test.
    manager->OnBnClickedBtnRecordDetail();
    EXPECT_TRUE(Shown(manager->Page(M::kRecordForm)));
    EXPECT_EQ(manager->Page(M::kRecordForm)->geometry(), QRect(225, 80, manager->PageArea().Width(),
                                                               manager->PageArea().Height() - 50));
}

TEST_F(ManagerTest, DevicePageResetsThePanelOnlyAfterUsersPlansOrTheFirstTime)
{
    Build();
    struct Case {
        int previous;
        int viewAfter;
    };
    // Previous pages -1, 1 and 2 bring the panel back to view 1, while coming from 3 or 4 keeps
    // the view the user chose.
    for (const Case& c : {Case{-1, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 2}}) {
        SCOPED_TRACE(c.previous);
        // Puts the panel in view 2 first, since a panel already in view 1 couldn't show whether a
        // reset took place.
        manager->DevicePanel()->OnBnClickedBtnOnlineGroup();
        ASSERT_EQ(manager->DevicePanel()->m_nViewMode, 2);
        // The index is written directly instead of through a switch, because ShowDevicePage judges
        // by this global where the user came from.
        g_nCfgSubPage = c.previous;
        manager->ShowDevicePage();
        EXPECT_EQ(manager->DevicePanel()->m_nViewMode, c.viewAfter);
    }
}

TEST_F(ManagerTest, ToolBarRefusalsAndMarks)
{
    Build();
    CConfigToolDlg* bar = manager->ToolBar();
    manager->ShowDevicePage();
    struct Case {
        const char* user;
        int recordRight;
        UINT button;
        unsigned msg; // 0: switched
        int sub;
    };
    // The rows build on one another: a refused click leaves the sub-page as it was, so the first
    // two stay at 0. The alarm link row expects 4 because the maintenance row before it went there
    // and the link itself switches nothing.
    const Case cases[] = {
        {"Admin", 1, CConfigToolDlg::IDC_BTN_USER, 556, 0}, // exactly "admin"
        {"admin", 0, CConfigToolDlg::IDC_BTN_RECORD, 285, 0},
        {"admin", 1, CConfigToolDlg::IDC_BTN_RECORD, 0, 2},
        {"admin", 1, CConfigToolDlg::IDC_BTN_USER, 0, 1},
        {"guest", 1, CConfigToolDlg::IDC_BTN_MAINT, 0, 4},
        {"guest", 1, CConfigToolDlg::IDC_BTN_ALARM_LINK, 0, 4},
        {"guest", 1, CConfigToolDlg::IDC_BTN_DEVICE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        std::strcpy(g_szLoginUser, c.user);
        g_UserRights[kRightRecord] = c.recordRight;
        // Clears the text of the previous row, or an old refusal would pass for a new one.
        manager->DeviceForm()->MsgDlg()->SetDlgItemText(CResMsgDlg::IDC_TEXT, "");
        bar->Button(c.button)->click();
        EXPECT_EQ(ToolMsg(), c.msg ? LoadResString(c.msg) : "");
        EXPECT_EQ(g_nCfgSubPage, c.sub);
    }
    // The last row pressed the device button, so it carries the mark, and the maintenance button,
    // pressed two rows earlier, must have lost its own.
    EXPECT_EQ(bar->Button(CConfigToolDlg::IDC_BTN_DEVICE)->GetTextColor(), 0x2171F7u);
    EXPECT_EQ(bar->Button(CConfigToolDlg::IDC_BTN_MAINT)->GetTextColor(), 0u);
}

TEST_F(ManagerTest, ToolBarButtonsByLanguageAndLoginType)
{
    struct Case {
        int language, loginType;
        int width;
        bool deviceEnabled;
    };
    for (const Case& c : {Case{1, 0, 80, true}, Case{3, 1, 160, false}}) {
        SCOPED_TRACE(c.language);
        // Language and login type are set before Build because the bar is created there with its
        // widths and enabled states.
        g_nLanguage = c.language;
        g_DispInfoSetting.LoginType = c.loginType;
        // Build replaces the host, so the manager of the previous round has to be gone before
        // that.
        manager.reset();
        Build();
        CConfigToolDlg* bar = manager->ToolBar();
        // The expected order from left to right; the position i in this array gives the x
        // coordinate below.
        const UINT order[] = {CConfigToolDlg::IDC_BTN_DEVICE, CConfigToolDlg::IDC_BTN_USER,
                              CConfigToolDlg::IDC_BTN_RECORD, CConfigToolDlg::IDC_BTN_REMOTE,
                              CConfigToolDlg::IDC_BTN_MAINT,  CConfigToolDlg::IDC_BTN_ALARM_LINK};
        // One width for all, at least the face's, and every caption whole.
        const int width = bar->Button(order[0])->width();
        EXPECT_GE(width, c.width);
        for (int i = 0; i < 6; ++i) {
            // Buttons start at 20 with a gap of 5. For a width of 80 that gives x = 20, 105, 190,
            // 275, 360 and 445.
            EXPECT_EQ(bar->Button(order[i])->geometry(), QRect(20 + i * (width + 5), 5, width, 28)) << i;
            EXPECT_GE(width, qelm::TextWidthNeeded(bar->Button(order[i]))) << i;
        }
        for (UINT id : {CConfigToolDlg::IDC_BTN_DEVICE, CConfigToolDlg::IDC_BTN_USER, CConfigToolDlg::IDC_BTN_REMOTE,
                        CConfigToolDlg::IDC_BTN_MAINT})
            EXPECT_EQ(bar->Button(id)->isEnabled(), c.deviceEnabled);
        EXPECT_TRUE(bar->Button(CConfigToolDlg::IDC_BTN_RECORD)->isEnabled());
        EXPECT_TRUE(bar->Button(CConfigToolDlg::IDC_BTN_ALARM_LINK)->isEnabled());
    }
}

TEST_F(ManagerTest, DefaultPlanButtonTogglesAndSaves)
{
    // Another plan comes first in the list, so the button has to find the default plan by
    // something other than its position.
    Plan("Night", 1);
    RecScheme* def = Plan("Default Strategy", 1);
    Build();
    EXPECT_EQ(manager->DefaultRecordButton()->GetButtonTextW(), LoadResStringW(253));
    manager->DefaultRecordButton()->click();
    EXPECT_EQ(def->OnOff, 0);
    EXPECT_EQ(manager->DefaultRecordButton()->GetButtonTextW(), LoadResStringW(252));
    // Exactly one call with the new state, 0, is expected for one click.
    EXPECT_EQ(services.flags, std::vector<int>{0});
    // Kept on disk at once, not only at exit.
    std::ifstream in(dir.filePath("RecInfo.xml").toStdString());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Default Strategy"), std::string::npos);

    manager->DefaultRecordButton()->click();
    EXPECT_EQ(def->OnOff, 1);
    EXPECT_EQ(services.flags, (std::vector<int>{0, 1}));
}

TEST_F(ManagerTest, WithoutADefaultPlanOnlyTheFlagIsRecomputed)
{
    // This plan is off and isn't the default one, so the click must neither switch it on nor
    // change the caption, yet the services still receive a flag of 0.
    RecScheme* other = Plan("Night", 0);
    Build();
    EXPECT_EQ(manager->DefaultRecordButton()->GetButtonTextW(), LoadResStringW(252));
    manager->DefaultRecordButton()->click();
    EXPECT_EQ(other->OnOff, 0);
    EXPECT_EQ(manager->DefaultRecordButton()->GetButtonTextW(), LoadResStringW(252));
    EXPECT_EQ(services.flags, std::vector<int>{0});
}

TEST_F(ManagerTest, PageFactoryBuildsTheManager)
{
    RegisterCfgManagerPage();
    HostWnd parent;
    parent.resize(1280, 768);
    // The factory returns a raw pointer that the caller owns. The parent is declared earlier and
    // so outlives the page.
    std::unique_ptr<CDialog> page(CreateRegisteredPage("CCfgManagerDlg", &parent));
    ASSERT_NE(dynamic_cast<CCfgManagerDlg*>(page.get()), nullptr);
    EXPECT_EQ(static_cast<CCfgManagerDlg*>(page.get())->Placement().top, 51);
    // The registry is global and outlasts this test, so the factory is replaced with null at the
    // end.
    RegisterPageFactory("CCfgManagerDlg", nullptr);
}

} // namespace

namespace {

// At both screen sizes the device form's controls stay inside the page and
// do not cover one another. QELM2_SHOT_DIR keeps the pictures for a look.
TEST_F(ManagerTest, DeviceFormFitsAtBothScreenSizes)
{
    struct Case {
        int screenW, screenH;
    };
    for (const Case& c : {Case{1920, 1080}, Case{1024, 768}}) {
        SCOPED_TRACE(c.screenW);
        manager.reset();
        const int top = CCfgManagerDlg::PlacementTop(c.screenH);
        // The manager is 18 narrower than the screen and ends 10 above its bottom. For 1024x768
        // with a top of 51 that gives 1006x707.
        Build(c.screenW - 8 - 10, c.screenH - 10 - top);
        manager->ShowDevicePage();
        QApplication::processEvents();
        CSettingDevInfoDlg* form = manager->DeviceForm();
        const QRect inside = form->rect();
        std::vector<QWidget*> controls;
        // Direct children share the form's coordinates, so their rectangles can be compared;
        // deeper ones would be relative to another parent. Group boxes are left out because they
        // frame other controls and overlap them by design.
        for (QWidget* w : form->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->isVisible() && !qobject_cast<QGroupBox*>(w))
                controls.push_back(w);
        // Keeps the loops below from passing on an empty or half-built form.
        ASSERT_GT(controls.size(), 50u);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            EXPECT_TRUE(inside.contains(controls[i]->geometry())) << controls[i]->objectName().toStdString();
            // Starting at i + 1 compares each pair once and never a control with itself.
            for (std::size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                    << controls[i]->objectName().toStdString() << " " << controls[j]->objectName().toStdString();
        }
        if (const char* shots = std::getenv("QELM2_SHOT_DIR")) {
            const QString base = QString("%1/cfg_%2x%3").arg(shots).arg(c.screenW).arg(c.screenH);
            manager->grab().save(base + "_manager.png");
            form->grab().save(base + "_devform.png");
        }
    }
}

} // namespace
