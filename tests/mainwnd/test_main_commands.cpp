// The main window's commands: the key filter (Enter, Space, Escape on a
// locked screen, Alt+F4 on key messages only, an open menu's Escape left to
// the menu, Space left to its box's button), the settings menu against
// UserInfo.xml and the registry, the help files' order, the About text, the
// PTZ button's refusals, maximise while a page sits on a monitor, minimise
// and dragging the restored window.
#include "controls/journal.h"
#include "controls/onvif/onvif.h"
#include "controls/onvif/onvif_client.h"
#include "controls/shell_execute.h"
#include "core/app_init.h"
#include "core/config_store.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "devices/first_run.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_globals.h"
#include "platform/registry.h"
#include "platform/wnd.h"
#include "res/strings.h"
#include "tests/core/config_globals.h"
#include "tests/peers/fake_onvif_camera.h"
#include "tests/support/dialog_keys.h"
#include "tests/support/watch_lock.h"
#include "ui/res_msg_dlg.h"
#include "tests/support/wait_for.h"
#include "tests/support/test_files.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The 20-second default is a ceiling, not a delay: the wait ends as soon as done() holds, so the
// full time passes only when a check is about to fail.
bool CommandsWaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return qelmtest::WaitFor(done, ms, 20);
}

using qelmtest::ReadAll;

// Opens the protected pre-translation step for the filter's table.
class OpenDlg : public CIPCClientDlg {
public:
    using CIPCClientDlg::PreTranslateMessage;
};

// Each test gets its own temporary directory for configuration, registry hive and log. The window
// is not made in SetUp: a test first arranges the globals and user records it needs, then calls
// Open(), and TearDown closes that one window.
class MainCommandsTest : public ::testing::Test {
protected:
    // As a member it is held from before SetUp until after TearDown, so it also covers the close
    // of the window.
    qelmtest::WatchLock m_watchLock;

    void SetUp() override
    {
        cfgtest::ResetConfigGlobals();
        g_lstRelayServer.clear();
        g_nCurPage = 0;
        g_nScreenWidth = 1920;
        g_nScreenHeight = 1080;
        // All rights are granted here, so a test has to set only the right it is about.
        for (int& r : g_UserRights)
            r = 1;
        g_DispInfoSetting.MonitorMode = 1;
        g_bAutoRun = 0;
        ASSERT_TRUE(m_dir.isValid());
        // The trailing slash is needed: the tests reach files by plain concatenation, as in
        // m_config + "UserInfo.xml".
        m_config = m_dir.filePath("Config/").toStdString();
        QDir().mkpath(QString::fromStdString(m_config));
        SetConfigDir(m_config);
        setenv("QELM2_DATA", m_dir.path().toUtf8().constData(), 1);
        // The path is set before the reload so that the hive is read anew from this test's
        // directory and no Run value of an earlier test carries over.
        qelm::SetRegistryHivePath(m_dir.filePath("Registry.xml").toStdString());
        qelm::ReloadRegistryHive();
        CloseLog();
        ASSERT_EQ(OpenLog(m_dir.filePath("clientlog.txt").toUtf8().constData()), 0);
    }

    // The window goes first, while the log, the configuration directory and the hive still point
    // into m_dir; the directory itself is removed later, with the fixture. Only then are the
    // process-wide paths and globals put back for the tests that follow.
    void TearDown() override
    {
        // Null for a test that never called Open(), or that stopped before it.
        if (m_dlg) {
            m_dlg->ExitApp();
            // ExitApp() does not promise a finished close on return; the main grid becoming null
            // is the sign that the pages are gone. The check is an EXPECT, so the deletion and the
            // rest of the clean-up run even after a time-out.
            EXPECT_TRUE(CommandsWaitFor([this] { return m_dlg->MainGrid() == nullptr; }));
            delete m_dlg;
            m_dlg = nullptr;
        }
        CloseLog();
        CDevTree::GetInstance()->StopP2PStatusThread();
        // Drops the opener of the help test, whose lambda refers to that test's local vector,
        // already destroyed by now.
        SetShellOpener({});
        unsetenv("QELM2_JOURNAL");
        qelm::SetRegistryHivePath("");
        qelm::ReloadRegistryHive();
        SetConfigDir("");
        unsetenv("QELM2_DATA");
        g_bAutoRun = 0;
        g_nLanguage = 1;
        g_nScreenWidth = 1024;
        g_nScreenHeight = 768;
        g_nLayoutHeight = 768;
        g_nCurPage = 0;
    }

    // Creates and shows the window, with the password question replaced by a recorder before
    // Create() runs, so no login dialog can wait for a person. Globals the start-up depends on
    // must be set before this call. TearDown owns the deletion, and a second call in one test
    // would lose the first window.
    OpenDlg* Open()
    {
        m_dlg = new OpenDlg;
        // m_verifyAnswer is read at each question through the captured fixture, so a test can
        // switch between IDCANCEL and IDOK without reinstalling the hook.
        m_dlg->m_fnVerifyLogin = [this](int unlock) {
            m_verifies.push_back(unlock);
            return m_verifyAnswer;
        };
        m_dlg->Create(CIPCClientDlg::IDD, nullptr);
        m_dlg->show();
        QApplication::processEvents();
        return m_dlg;
    }

    // Finds the label by its object name, which carries the control number. Without such a label
    // the result is empty, so a comparison fails instead of dereferencing null. The text can be
    // read even while the box is hidden; visibility has to be checked separately.
    std::string MsgText() const
    {
        auto* label = m_dlg->MsgDlg()->findChild<QLabel*>(QStringLiteral("id:1284"));
        return label ? label->text().toStdString() : std::string();
    }

    // Tests for the presence of the auto-start value, not its content. A missing key and a missing
    // value both give false.
    static bool AutoRunValueStored()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return false;
        char data[1024] = {};
        DWORD size = sizeof data;
        const bool found = RegQueryValueExA(key, kRunValue, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) ==
                           ERROR_SUCCESS;
        RegCloseKey(key);
        return found;
    }

    QTemporaryDir m_dir;
    std::string m_config;
    OpenDlg* m_dlg = nullptr;
    std::vector<int> m_verifies;
    int m_verifyAnswer = IDOK;
};

// The messages are handed straight to the filter and never dispatched, so the return value is the
// filter's decision alone: TRUE means the key goes no further.
TEST_F(MainCommandsTest, KeyFilterConsumesOnlyTheClosingKeys)
{
    Open();
    auto* edit = new QLineEdit(m_dlg);
    qelm::SetControlId(edit, 4711);
    const HWND main = m_dlg->m_hWnd;
    const HWND field = qelm::HandleOf(edit);
    const HWND page = m_dlg->MainGrid()->m_hWnd;
    // Bit 29 of a key message's lParam is set while Alt is held. It has that meaning in key
    // messages only; elsewhere lParam may be a pointer or any number.
    const LPARAM alt = LPARAM(1) << 29;
    // VK_F4 is 0x73, which is 115, so the last two rows match Alt+F4 in both parameters and differ
    // in the message number alone. A filter that did not look at the message first would swallow
    // them.
    struct Case {
        const char* what;
        HWND hwnd;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        BOOL consumed;
    } cases[] = {
        {"Enter", main, WM_KEYDOWN, VK_RETURN, 0, TRUE},
        {"Space on a button", main, WM_KEYDOWN, VK_SPACE, 0, TRUE},
        {"Space typed into a text field", field, WM_KEYDOWN, VK_SPACE, 0, FALSE},
        {"Alt+F4", main, WM_KEYDOWN, VK_F4, alt, TRUE},
        {"Alt+F4 as a system key", main, WM_SYSKEYDOWN, VK_F4, alt, TRUE},
        {"F4 alone", main, WM_KEYDOWN, VK_F4, 0, FALSE},
        // A page's own message whose numbers look like Alt+F4: device handle 115 and
        // a heap text whose address has bit 29.
        {"posted message with 115 and bit 29", page, WM_USER + 5202, 115, alt | 0x1000, FALSE},
        {"main-window message with 115 and bit 29", main, WM_USER + 7777, 115, alt, FALSE},
    };
    for (const Case& c : cases) {
        MSG msg{};
        msg.hwnd = c.hwnd;
        msg.message = c.message;
        msg.wParam = c.wParam;
        msg.lParam = c.lParam;
        EXPECT_EQ(m_dlg->PreTranslateMessage(&msg), c.consumed) << c.what;
    }
    // A real Alt+F4 through the window layer leaves the window as it is.
    QTest::keyClick(m_dlg, Qt::Key_F4, Qt::AltModifier);
    QApplication::processEvents();
    EXPECT_TRUE(m_dlg->isVisible());
    EXPECT_NE(m_dlg->MainGrid(), nullptr);
}

// Escape is consumed in all three states, so the return value cannot tell them apart; the lock and
// the list of questions do. After cancel: locked, one question. After OK: unlocked, two. After the
// third Escape: still two.
TEST_F(MainCommandsTest, EscapeOnALockedScreenAsksForThePassword)
{
    Open();
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    grid->LockScreen();
    MSG esc{};
    esc.hwnd = m_dlg->m_hWnd;
    esc.message = WM_KEYDOWN;
    esc.wParam = VK_ESCAPE;
    m_verifyAnswer = IDCANCEL;
    EXPECT_TRUE(m_dlg->PreTranslateMessage(&esc));
    EXPECT_EQ(grid->IsScreenLocked(), 1) << "cancelling keeps the lock";
    m_verifyAnswer = IDOK;
    EXPECT_TRUE(m_dlg->PreTranslateMessage(&esc));
    EXPECT_EQ(grid->IsScreenLocked(), 0);
    // Both questions came with unlock = 1, the argument the window passes when it asks in order to
    // release the lock.
    EXPECT_EQ(m_verifies, (std::vector<int>{1, 1}));
    // Unlocked: Escape goes to the grid and asks nothing.
    EXPECT_TRUE(m_dlg->PreTranslateMessage(&esc));
    EXPECT_EQ(m_verifies.size(), 2u);
}

TEST_F(MainCommandsTest, EscapeClosesTheSettingsMenuBeforeTheWindowSeesIt)
{
    // Loaded before the list is replaced below, so that the single prepared user stands whatever
    // the file contains.
    LoadUserInfo();
    _LOGIN_INFO last{};
    std::snprintf(last.UserName, sizeof last.UserName, "%s", "admin");
    last.LastUsingFlg = 1;
    g_lstLoginInfo = {last};
    g_bAutoLogin = 0;
    Open();
    // Activation and a modal window close popups: the activation comes first,
    // and the first run's search (no devices here) with its countdown never.
    m_dlg->KillTimer(CFirstRunDiscovery::kTimerSearch);
    m_dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg));
    // A locked screen makes the window's own Escape handling show: it asks for the password.
    m_dlg->MainGrid()->LockScreen();
    m_verifyAnswer = IDCANCEL;
    // The second round shows that a menu closed by Escape can be opened again and that Escape
    // still reaches it first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_dlg->OnBnClickedSetting();
        // A QPointer turns null if the menu is deleted on closing, so the wait below can accept
        // either a deleted or a hidden menu without touching a dead object.
        QPointer<QWidget> menu;
        ASSERT_TRUE(CommandsWaitFor([&] { return (menu = QApplication::activePopupWidget()) != nullptr; }));
        // Sent to the window's handle, not to the menu widget: the choice between popup and window
        // is what is being tested, and addressing the menu directly would bypass it.
        QTest::keyClick(m_dlg->windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(CommandsWaitFor([&] { return !menu || !menu->isVisible(); })) << "the menu stayed under the pointer";
        EXPECT_TRUE(m_verifies.empty()) << "the window took the menu's Escape";
    }
    // Closing the menu must not count as choosing an entry: the automatic login and the user's
    // save flag keep their starting values.
    EXPECT_EQ(g_bAutoLogin, 0);
    EXPECT_EQ(g_lstLoginInfo.front().SaveFlg, 0);
    // With no menu open Escape is the window's again.
    QTest::keyClick(m_dlg->windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(m_verifies, std::vector<int>{1});
}

// Each row is checked against the same freshly built menu order. For {1, 0, 0}, automatic login is
// ticked, auto-start is not, and the user management entry is greyed.
TEST_F(MainCommandsTest, SettingsMenuFollowsTheSwitchesAndTheRights)
{
    struct Case {
        int autoLogin, autoRun, userManager;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}};
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.autoLogin << c.autoRun << c.userManager);
        g_bAutoLogin = c.autoLogin;
        g_bAutoRun = c.autoRun;
        g_UserRights[kRightUserManager] = c.userManager;
        QMenu* menu = m_dlg->BuildSettingsMenu(m_dlg);
        // Called by hand because the menu is never popped up here; ticks and enabled states are
        // read after this step.
        m_dlg->OnInitMenuPopup(menu);
        // Separators are dropped so that index i lines up with the tables below. The command
        // number is taken from the action's data.
        std::vector<std::pair<UINT, QAction*>> items;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                items.emplace_back(a->data().toUInt(), a);
        // Fatal on purpose: the loop and the checks below index five entries.
        ASSERT_EQ(items.size(), 5u);
        const UINT order[] = {32776, 32774, 32882, 32778, 32772};
        const UINT strings[] = {860, 861, 1050, 863, 862};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(items[i].first, order[i]);
            EXPECT_EQ(items[i].second->text().toStdString(), LoadResString(strings[i]));
        }
        EXPECT_EQ(items[0].second->isChecked(), c.autoLogin == 1);
        EXPECT_EQ(items[1].second->isChecked(), c.autoRun == 1);
        EXPECT_EQ(items[2].second->isEnabled(), c.userManager == 1);
        EXPECT_TRUE(items[3].second->isEnabled());
        delete menu;
    }
}

// The coupling runs one way in each direction. As (login, start): (0,0), auto-start gives (1,1),
// automatic login off gives (0,0); then login on, auto-start on gives (1,1), and auto-start off
// leaves (1,0).
TEST_F(MainCommandsTest, AutoStartAndAutoLoginAreCoupled)
{
    LoadUserInfo(); // the file the switches are saved into (the template)
    _LOGIN_INFO older{}, last{};
    std::snprintf(older.UserName, sizeof older.UserName, "%s", "guard");
    std::snprintf(last.UserName, sizeof last.UserName, "%s", "admin");
    std::snprintf(last.Password, sizeof last.Password, "%s", "218F60A4646382DF68F2993D74C3FB8C");
    last.LastUsingFlg = 1;
    // The last-used user stands second, so code that simply took the first record would set the
    // save flag on the wrong one.
    g_lstLoginInfo = {older, last};
    g_bAutoLogin = 0;
    Open();

    m_dlg->OnAutoStart();
    EXPECT_EQ(g_bAutoRun, 1);
    EXPECT_EQ(g_bAutoLogin, 1);
    EXPECT_EQ(g_lstLoginInfo.back().SaveFlg, 1);
    EXPECT_EQ(g_lstLoginInfo.front().SaveFlg, 0);
    EXPECT_TRUE(AutoRunValueStored());
    // Read back from disk, because the globals alone would not show that the switch was saved.
    std::string file = ReadAll(m_config + "UserInfo.xml");
    EXPECT_NE(file.find("<AutoLogin>1</AutoLogin>"), std::string::npos) << file;
    EXPECT_NE(file.find("218F60A4646382DF68F2993D74C3FB8C"), std::string::npos) << "the last user's password is kept";

    m_dlg->OnAutoLogin();
    EXPECT_EQ(g_bAutoLogin, 0);
    EXPECT_EQ(g_bAutoRun, 0);
    EXPECT_FALSE(AutoRunValueStored());
    file = ReadAll(m_config + "UserInfo.xml");
    EXPECT_NE(file.find("<AutoLogin>0</AutoLogin>"), std::string::npos) << file;

    // Auto-start off leaves the automatic login alone.
    m_dlg->OnAutoLogin();
    m_dlg->OnAutoStart();
    // Fatal, since the next call could not prove that auto-start switches off if it were not on.
    ASSERT_EQ(g_bAutoRun, 1);
    m_dlg->OnAutoStart();
    EXPECT_EQ(g_bAutoRun, 0);
    EXPECT_EQ(g_bAutoLogin, 1);
    EXPECT_FALSE(AutoRunValueStored());
}

TEST_F(MainCommandsTest, HelpTriesChmThenPdfThenDoc)
{
    // Indices 4 and 6 have no suffix of their own and get the EN names.
    struct Lang {
        int index;
        const char* suffix;
    } langs[] = {{0, "CH"}, {1, "EN"}, {2, "TC"}, {3, "RS"}, {4, "EN"}, {6, "EN"}};
    for (const Lang& l : langs) {
        const std::vector<std::string> names = CIPCClientDlg::HelpFiles(l.index);
        const std::string dir = GetAppDir();
        EXPECT_EQ(names, (std::vector<std::string>{dir + l.suffix + ".chm", dir + l.suffix + ".pdf",
                                                   dir + l.suffix + ".doc"}))
            << l.index;
    }

    const std::string journal = m_dir.filePath("journal.txt").toStdString();
    setenv("QELM2_JOURNAL", journal.c_str(), 1);
    std::vector<std::string> opened;
    // ShellExecute reports success with a value above 32, so 42 stands for an opened file and is
    // easy to recognise as "=42" in the journal. The opener sees only files that exist; attempts
    // at missing ones appear in the journal alone.
    SetShellOpener([&](const std::string& file, const std::string&) {
        opened.push_back(file);
        return intptr_t(42);
    });
    Open();
    g_nLanguage = 3;
    const std::vector<std::string> names = CIPCClientDlg::HelpFiles(3);
    // Returns the (file, result) pairs journalled since the last call. The size check protects the
    // access to fields[3], and deleting the journal afterwards keeps the first round's attempts
    // out of the second.
    auto tried = [&] {
        std::vector<std::pair<std::string, std::string>> calls;
        std::ifstream f(journal);
        for (std::string line; std::getline(f, line);) {
            const std::vector<std::string> fields = qelm::Journal::ParseLine(line);
            if (fields.size() >= 4 && fields[1] == "ShellExecuteA")
                calls.emplace_back(fields[3], fields.back());
        }
        std::remove(journal.c_str());
        return calls;
    };

    // None of the three: each is tried, nothing opens, the message says so
    // and the window is left as it was.
    m_dlg->OnHelp();
    QApplication::processEvents();
    EXPECT_EQ(tried(), (std::vector<std::pair<std::string, std::string>>{
                           {names[0], "=2"}, {names[1], "=2"}, {names[2], "=2"}}));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 0);
    EXPECT_FALSE(m_dlg->isMinimized());
    EXPECT_TRUE(m_dlg->MsgDlg()->isVisible());
    EXPECT_EQ(MsgText(), LoadResString(1570));
    m_dlg->MsgDlg()->hide();

    // Only the .pdf exists: the .doc is never tried; the window makes room
    // for the viewer and no message shows.
    { std::ofstream(names[1]) << "%PDF-1.4\n"; }
    m_dlg->OnHelp();
    // The file lies in the application directory, not in m_dir, so it is not cleaned up with the
    // fixture; left behind, it would change what a later run finds.
    std::remove(names[1].c_str());
    // The missing .chm gives 2, file not found; the .pdf gives 42 and ends the search.
    EXPECT_EQ(tried(), (std::vector<std::pair<std::string, std::string>>{{names[0], "=2"}, {names[1], "=42"}}));
    EXPECT_EQ(opened, std::vector<std::string>{names[1]});
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 1);
    EXPECT_FALSE(m_dlg->MsgDlg()->isVisible());
}

TEST_F(MainCommandsTest, AboutShowsTheVersion)
{
    const std::string label = LoadResString(259);
    struct Case {
        const char* fileVersion;
        std::string text;
    } cases[] = {
        {"5.2.0.7", label + ":5.2.0.7"},
        {nullptr, label + ":1.0.0"}, // no version information in the program file
        {"", label + ":5.0.0.3"},    // an empty version text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIPCClientDlg::AboutText(c.fileVersion), c.text);
        // Null and empty differ: null stores 1.0.0 in g_strVersion, while an empty version stays
        // empty there and only the shown text falls back to 5.0.0.3.
        EXPECT_EQ(g_strVersion, c.fileVersion ? c.fileVersion : "1.0.0");
    }
    Open();
    m_dlg->OnAbout();
    // rfind() from position 0 is a starts-with test. The number after the colon depends on the
    // program file, so it is not compared.
    EXPECT_EQ(MsgText().rfind(label + ":", 0), 0u) << MsgText();
    EXPECT_TRUE(m_dlg->MsgDlg()->isVisible());
}

// The main window takes Space for its own sake; on its box's button Space
// presses the button all the same, as Tab reaches it.
TEST_F(MainCommandsTest, SpaceOnTheAboutBoxsButtonClosesIt)
{
    Open();
    // With 0 the key goes to whatever has the focus when the box opens; with 1 the focus is moved
    // by Tab first. KeyTarget() is asked again for each key because Tab may change the answer.
    for (int tabs : {0, 1}) {
        SCOPED_TRACE(tabs);
        m_dlg->OnAbout();
        CResMsgDlg* box = m_dlg->MsgDlg();
        ASSERT_TRUE(box->isVisible());
        for (int i = 0; i < tabs; ++i)
            qelmtest::PressKey(qelmtest::KeyTarget(box), Qt::Key_Tab);
        qelmtest::ClickKey(qelmtest::KeyTarget(box), Qt::Key_Space, QStringLiteral(" "));
        EXPECT_FALSE(box->isVisible());
    }
}

TEST_F(MainCommandsTest, PtzButtonRefusals)
{
    Open();
    QWidget* ptz = m_dlg->Page("CPTZDlg");
    ASSERT_NE(ptz, nullptr);
    // Hidden beforehand, so that a pane still hidden after the click means the command refused to
    // show it.
    ptz->hide();
    struct Case {
        int right;
        UINT message;
    } cases[] = {{0, 284}, {1, 1497}}; // no PTZ right; a pane that shows nothing
    for (const Case& c : cases) {
        g_UserRights[kRightPTZ] = c.right;
        m_dlg->MsgDlg()->hide();
        m_dlg->OnBnClickedPtz();
        EXPECT_EQ(MsgText(), QString::fromStdWString(LoadResStringW(c.message)).toStdString()) << c.message;
        EXPECT_FALSE(ptz->isVisible()) << c.message;
    }
    // Neither refusal may leave presets behind.
    EXPECT_TRUE(m_dlg->PtzPresets().empty());
}

TEST_F(MainCommandsTest, OnvifPresetsFillTheListInOrder)
{
    // An earlier test's window close cancelled ONVIF calls for the process.
    qelm::onvif::ResumeCalls();
    fakeonvif::Camera cam;
    cam.Start();
    ASSERT_GT(cam.Port(), 0);
    DeviceInfo dev{};
    dev.OnvifDev = 1;
    std::snprintf(dev.LoginName, sizeof dev.LoginName, "%s", "admin");
    std::snprintf(dev.LoginPsw, sizeof dev.LoginPsw, "%s", "secret");
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", &dev.OnvifInfo), 0);
    Open();
    // The old entry shows two things: a null device returns -1 without touching the list, and a
    // successful read replaces the content rather than adding to it.
    std::list<std::string> presets = {"stale"};
    EXPECT_EQ(m_dlg->GetOnvifPresets(nullptr, presets), -1);
    EXPECT_EQ(presets, std::list<std::string>{"stale"});
    EXPECT_EQ(m_dlg->GetOnvifPresets(&dev, presets), 0);
    // The camera's third token does not fit an entry and is left out.
    EXPECT_EQ(presets, (std::list<std::string>{"1", "2"}));
    // Exactly one request, so the call with the null device never reached the camera.
    EXPECT_EQ(cam.Requests("GetPresets").size(), 1u);
}

// The PTZ button's and the pane click's preset read waits for the camera off
// the UI thread: the request returns while the camera holds its answer.
TEST_F(MainCommandsTest, OnvifPresetsAreReadOffTheUiThread)
{
    qelm::onvif::ResumeCalls();
    fakeonvif::Camera cam;
    cam.Start();
    ASSERT_GT(cam.Port(), 0);
    DeviceInfo dev{};
    dev.OnvifDev = 1;
    std::snprintf(dev.DevName, sizeof dev.DevName, "%s", "Dome");
    std::snprintf(dev.LoginName, sizeof dev.LoginName, "%s", "admin");
    std::snprintf(dev.LoginPsw, sizeof dev.LoginPsw, "%s", "secret");
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", &dev.OnvifInfo), 0);
    Open();
    // Held only now, after the device information has been read and the window opened. From here
    // the camera counts a preset request but keeps back its answer.
    cam.Hold("GetPresets");
    m_dlg->RequestOnvifPresets(dev);
    // Back on the UI thread while the camera still holds the read.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return cam.Count("GetPresets") == 1; }, 10000, 20));
    // Count 1 with accepted 0 means the request has arrived and is unanswered. A read on the UI
    // thread would still be stuck in RequestOnvifPresets() at this point.
    EXPECT_EQ(cam.Accepted("GetPresets"), 0);
    EXPECT_TRUE(m_dlg->PtzPresets().empty());
    cam.Release();
    // The result comes back to the window after the worker's read, so the list has to be waited
    // for rather than read right after the release.
    EXPECT_TRUE(qelmtest::WaitFor([&] { return m_dlg->PtzPresets() == std::list<std::string>{"1", "2"}; }, 10000,
                                  20));
}

TEST_F(MainCommandsTest, MaximiseIsIgnoredWhileAPageIsOnAMonitor)
{
    Open();
    // Read rather than assumed, so the test holds for either start. From 1 the states run 1
    // (ignored), 0, 1.
    const int before = m_dlg->IsMaximized();
    m_dlg->m_bPageOnMonitor = 1;
    m_dlg->OnBnClickedMaximize();
    EXPECT_EQ(m_dlg->IsMaximized(), before);
    m_dlg->m_bPageOnMonitor = 0;
    m_dlg->OnBnClickedMaximize();
    EXPECT_EQ(m_dlg->IsMaximized(), before ? 0 : 1);
    m_dlg->OnBnClickedMaximize();
    EXPECT_EQ(m_dlg->IsMaximized(), before);
}

TEST_F(MainCommandsTest, MinimiseAndRestoreSetTheFlag)
{
    Open();
    m_dlg->OnBnClickedMinimize();
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 1);
    m_dlg->showNormal();
    // The flag follows the window's state change, so pending events are handled before it is read.
    QApplication::processEvents();
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 0);
    // 0xF020 and 0xF120 are the Win32 commands SC_MINIMIZE and SC_RESTORE, the route the system
    // menu and the taskbar take instead of the window's own button.
    m_dlg->OnSysCommand(0xF020);
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 1);
    m_dlg->OnSysCommand(0xF120);
    EXPECT_EQ(m_dlg->IsMinimizedFlag(), 0);
}

TEST_F(MainCommandsTest, TheRestoredWindowMovesWithADragOnItsBackground)
{
    Open();
    // An empty spot of the caption area, left of the title buttons.
    const QPoint spot(600, 10);
    // Presses, moves by (40, 30), releases, and returns how far the window itself travelled. In
    // the restored layout the leftmost title button begins at x = 914, so x = 600 hits none of
    // them.
    auto drag = [this, spot] {
        const QPoint start = m_dlg->pos();
        QTest::mousePress(m_dlg, Qt::LeftButton, Qt::NoModifier, spot);
        const QPoint to = spot + QPoint(40, 30);
        // A move changes no button, hence NoButton, but the left one must be listed as held or the
        // event would not describe a drag. The global position is worked out before the window can
        // move.
        QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(m_dlg->mapToGlobal(to)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_dlg, &move);
        QTest::mouseRelease(m_dlg, Qt::LeftButton, Qt::NoModifier, spot + QPoint(40, 30));
        return m_dlg->pos() - start;
    };
    // The first drag means something only if the window starts maximised.
    ASSERT_EQ(m_dlg->IsMaximized(), 1);
    EXPECT_EQ(drag(), QPoint(0, 0)) << "the maximised window stays";
    m_dlg->LayoutForWindowState(0);
    QApplication::processEvents();
    // Any movement counts; the exact distance is left open.
    EXPECT_NE(drag(), QPoint(0, 0)) << "the restored window follows the drag";
}

} // namespace
