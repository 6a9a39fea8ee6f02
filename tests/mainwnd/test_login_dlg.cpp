// The login dialog driven as an operator would: typed input and its
// messages, stored digests, automatic login, the verify and unlock modes,
// the watchdog on cancel, and a cloud login against a fake service.
#include "mainwnd/login_dlg.h"

#include "core/app_init.h"
#include "core/cloud_client.h"
#include "core/helpers.h"
#include "mainwnd/login_globals.h"
#include "res/strings.h"
#include "tests/core/config_test_util.h"
#include "tests/peers/fake_cloud_server.h"
#include "ui/res_msg_dlg.h"
#include "tests/support/watch_lock.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// Run closes a dialog with this value when act leaves it open. It has to differ from IDOK and
// IDCANCEL, so that a test can tell a refused login from a finished or cancelled one.
constexpr int kStillOpen = 77;

std::string Digest(const char* text)
{
    char d[33];
    Md5HexUpper(text, d);
    return d;
}

User MakeUser(const char* name, const char* password, const char* role)
{
    User u{};
    std::strcpy(u.UserName, name);
    std::strcpy(u.Password, Digest(password).c_str());
    std::strcpy(u.RoleName, role);
    u.PwdIsDigest = 1;
    return u;
}

Role MakeRole(const char* name, int surPtz, int alarm)
{
    Role r{};
    std::strcpy(r.RoleName, name);
    r.SurPTZ = surPtz;
    r.Alarm = alarm;
    return r;
}

// The password goes in as given, so callers pass a digest for a saved password and an empty text
// for one that was not saved.
_LOGIN_INFO Entry(const char* name, int last, int save, const std::string& password)
{
    _LOGIN_INFO e{};
    std::strcpy(e.UserName, name);
    std::strcpy(e.Password, password.c_str());
    e.LastUsingFlg = last;
    e.SaveFlg = save;
    return e;
}

// The dialog takes users, roles, history and switches from globals and leaves its result there.
// SetUp fills the lists, a test hands Run a function that types and logs in, and afterwards it
// checks the end code, m_shown and the globals. Reset stands between two dialogs when the first
// login must not show through.
class LoginDlgTest : public cfgtest::ConfigTest {
protected:
    qelmtest::WatchLock m_watchLock; // closing ends the watchdog by name
    void SetUp() override
    {
        ConfigTest::SetUp();
        LoadUserInfo(); // the template file, so saves have a file to rewrite
        g_lstRoleInfo = {MakeRole("viewer", 1, 0), MakeRole("alarm", 0, 1)};
        // "lost" names a role that is not in the role list, so its password is right and the login
        // still has no rights to give.
        g_lstUserInfo = {MakeUser("admin", "admin", "viewer"), MakeUser("al", "pw", "alarm"),
                         MakeUser("lost", "pw", "missing"), MakeUser("op", "opw", "viewer")};
        g_lstLoginInfo.clear();
        Reset();
    }
    void TearDown() override
    {
        Reset();
        ConfigTest::TearDown();
    }
    // Clears the login switches and the traces of an earlier login. The user, role and history
    // lists stay as they are, and so does g_szLoginUser, which a later check may therefore still
    // find filled.
    static void Reset()
    {
        g_bAutoLoginArg = 0;
        g_bAutoRun = 0;
        g_bUseLoginSvr = 0;
        g_szLoginPsw[0] = '\0';
        g_szUserName[0] = '\0';
        std::memset(g_UserRights, 0, sizeof g_UserRights);
    }

    // Runs the dialog modally; act runs inside its loop. A dialog act leaves
    // open ends with kStillOpen. m_shown: the message box's text, when shown.
    INT_PTR Run(CLoginDlg& dlg, const std::function<void(CLoginDlg&)>& act)
    {
        m_ran = false;
        m_shown.clear();
        QTimer timer, still;
        timer.setSingleShot(true);
        still.setSingleShot(true);
        // Runs only while the dialog's loop still runs.
        QObject::connect(&still, &QTimer::timeout, [&] { dlg.EndDialog(kStillOpen); });
        QObject::connect(&timer, &QTimer::timeout, [&] {
            m_ran = true;
            act(dlg);
            ReadMessage(dlg);
            // Started instead of calling EndDialog at once: if act has ended the dialog, its loop
            // is over and the timer does not fire, so the real result is kept. After a refused
            // login the loop goes on and the dialog ends with 77.
            still.start(0);
        });
        timer.start(0);
        const INT_PTR result = dlg.DoModal();
        // When the login finished before the loop, the first timer is still waiting. Stopping it
        // keeps act from running on a dialog that has already ended.
        timer.stop();
        still.stop();
        if (!m_ran)
            ReadMessage(dlg);
        return result;
    }
    void ReadMessage(CLoginDlg& dlg)
    {
        CResMsgDlg* box = dlg.GetMsgDlg();
        if (box && box->isVisible())
            m_shown = qelm::ControlText(box->GetDlgItem(CResMsgDlg::IDC_TEXT));
    }
    // Sends key events, as an operator's input would arrive. In the verify modes the name box is
    // disabled, so the password alone is typed there.
    static void Type(CLoginDlg& dlg, const std::string& name, const std::string& password)
    {
        auto* combo = dlg.GetDlgItemT<QComboBox>(CLoginDlg::IDC_COMBO_USER);
        if (combo->isEnabled()) {
            combo->setEditText(QString());
            QTest::keyClicks(combo->lineEdit(), QString::fromStdString(name));
        }
        auto* edit = dlg.GetDlgItemT<QLineEdit>(CLoginDlg::IDC_EDIT_PSW);
        // With the old text selected, the first key replaces it. An empty password has no first
        // key, so Backspace removes the selection, which may be a password filled in from the
        // history.
        edit->selectAll();
        if (password.empty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClicks(edit, QString::fromStdString(password));
    }
    static void Login(CLoginDlg& dlg) { dlg.OnBnClickedOk(); }

    // Stays false when DoModal returns before its loop has run act, as it does after a successful
    // automatic login.
    bool m_ran = false;
    std::string m_shown;
};

// The rows fail on an empty or too long name, an empty or too long password, an unknown user, a
// wrong password and a missing role. 33 characters are one over the limit. The last row has blanks
// around both texts and still gives user "admin" and the digest of "admin", so both are trimmed
// before they are used.
TEST_F(LoginDlgTest, EachCheckMessageByTypedInput)
{
    const std::string n33(33, 'n'), p33(33, 'p');
    struct Case {
        std::string name, password;
        UINT msg; // 0: logged in
    } cases[] = {
        {"", "x", 223},       {n33, "x", 233},      {"admin", "", 224}, {"admin", p33, 234},
        {"nobody", "x", 227}, {"admin", "bad", 226}, {"lost", "pw", 225}, {"  admin ", " admin ", 0},
    };
    for (const Case& c : cases) {
        Reset();
        CLoginDlg dlg(nullptr, 0, 0);
        const INT_PTR r = Run(dlg, [&](CLoginDlg& d) {
            Type(d, c.name, c.password);
            Login(d);
        });
        if (c.msg == 0) {
            EXPECT_EQ(r, IDOK) << c.name;
            EXPECT_STREQ(g_szLoginUser, "admin");
            EXPECT_EQ(std::string(g_szLoginPsw), Digest("admin"));
        } else {
            EXPECT_EQ(r, kStillOpen) << c.name;
            EXPECT_EQ(m_shown, LoadResString(c.msg)) << c.name << " / " << c.password;
        }
    }
}

TEST_F(LoginDlgTest, UserWithOnlyTheAlarmRightHasThoseRightsAndEnterLogsIn)
{
    CLoginDlg dlg(nullptr, 0, 0);
    const INT_PTR r = Run(dlg, [&](CLoginDlg& d) {
        Type(d, "al", "pw");
        QTest::keyClick(d.GetDlgItem(CLoginDlg::IDC_COMBO_USER), Qt::Key_Escape); // never closes
        ASSERT_TRUE(d.isVisible());
        QTest::keyClick(d.GetDlgItem(CLoginDlg::IDC_EDIT_PSW), Qt::Key_Return);
    });
    EXPECT_EQ(r, IDOK);
    // The alarm right has index 1. The role sets SurPTZ to 0 and Alarm to 1 and leaves the rest
    // zeroed, which gives 0, 1 and five zeros.
    EXPECT_EQ(std::vector<int>(g_UserRights, g_UserRights + 7), (std::vector<int>{0, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(g_lstLoginInfo.size(), 1u);
    EXPECT_STREQ(g_lstLoginInfo.front().UserName, "al");
    EXPECT_NE(Read("UserInfo.xml").find("<UserName>al</UserName>"), std::string::npos) << "history saved";
}

// A digest filled in from the history and left untouched is used as it is. The same 32 characters
// typed by hand are hashed once more, so they no longer match the user's digest and give message
// 226.
TEST_F(LoginDlgTest, StoredDigestLogsInButTheSameTextTypedIsAPassword)
{
    g_lstLoginInfo = {Entry("op", 1, 1, Digest("opw"))};
    {
        CLoginDlg dlg(nullptr, 0, 0);
        EXPECT_EQ(Run(dlg, [](CLoginDlg& d) {
                      EXPECT_TRUE(d.IsDlgButtonChecked(CLoginDlg::IDC_CHECK_SAVE_PSW));
                      Login(d);
                  }),
                  IDOK);
    }
    Reset();
    CLoginDlg dlg(nullptr, 0, 0);
    EXPECT_EQ(Run(dlg, [](CLoginDlg& d) {
                  Type(d, "op", Digest("opw"));
                  Login(d);
              }),
              kStillOpen);
    EXPECT_EQ(m_shown, LoadResString(226));
}

// With the argument set and a saved password, the login is done before the loop starts. Without a
// saved password the argument must not lead to an error: the dialog waits for input like a normal
// one.
TEST_F(LoginDlgTest, AutologinArgument)
{
    g_bAutoLoginArg = 1;
    // a saved entry: logged in before the dialog shows
    g_lstLoginInfo = {Entry("op", 1, 1, Digest("opw"))};
    {
        CLoginDlg dlg(nullptr, 0, 0);
        EXPECT_EQ(Run(dlg, [](CLoginDlg&) {}), IDOK);
        EXPECT_FALSE(m_ran);
        EXPECT_STREQ(g_szLoginUser, "op");
    }
    // an entry without a saved password (a restart by the watchdog after a
    // login that did not save it), and no history at all: the dialog shows
    // without an error box, waiting in the empty field; a password then
    // typed is hashed like any other
    struct Case {
        const char* name;
        std::list<_LOGIN_INFO> history;
        UINT waitsIn;
    } cases[] = {
        {"no saved password", {Entry("op", 1, 0, "")}, CLoginDlg::IDC_EDIT_PSW},
        {"no history", {}, CLoginDlg::IDC_COMBO_USER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        g_bAutoLoginArg = 1;
        g_lstLoginInfo = c.history;
        CLoginDlg dlg(nullptr, 0, 0);
        // Differs from the empty text expected below, so the check fails if act was not run at
        // all.
        std::string first = "not read";
        QWidget* focus = nullptr;
        EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                      ReadMessage(d);
                      first = m_shown;
                      focus = d.focusWidget();
                      Type(d, "op", "opw");
                      Login(d);
                  }),
                  IDOK);
        EXPECT_EQ(first, "") << "no message box";
        QWidget* field = dlg.GetDlgItem(c.waitsIn);
        // An editable combo box can give the focus to the line edit inside it, so a child of the
        // expected field counts as well.
        EXPECT_TRUE(focus == field || (focus && field->isAncestorOf(focus)));
        EXPECT_EQ(std::string(g_szLoginPsw), Digest("opw"));
    }
}

// Uses the setting g_bAutoLogin, not the argument. The stored digest belongs to "old" while the
// user's password is "opw", so the attempt fails. Act reads the box before typing anything, so the
// message comes from the automatic attempt.
TEST_F(LoginDlgTest, AutomaticLoginWithAWrongStoredDigestShowsTheMessage)
{
    g_bAutoLogin = 1;
    g_lstLoginInfo = {Entry("op", 1, 1, Digest("old"))};
    CLoginDlg dlg(nullptr, 0, 0);
    std::string first;
    EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                  ReadMessage(d);
                  first = m_shown;
                  EXPECT_TRUE(d.IsDlgButtonChecked(CLoginDlg::IDC_CHECK_AUTO_LOGIN));
              }),
              kStillOpen);
    EXPECT_EQ(first, LoadResString(226));
}

TEST_F(LoginDlgTest, UnsavedPasswordIsNotStoredInTheHistory)
{
    CLoginDlg dlg(nullptr, 0, 0);
    EXPECT_EQ(Run(dlg, [](CLoginDlg& d) {
                  Type(d, "admin", "admin");
                  d.CheckDlgButton(CLoginDlg::IDC_CHECK_SAVE_PSW, 0);
                  Login(d);
              }),
              IDOK);
    ASSERT_EQ(g_lstLoginInfo.size(), 1u);
    EXPECT_STREQ(g_lstLoginInfo.front().Password, "");
    const std::string file = Read("UserInfo.xml");
    const std::size_t list = file.find("<LoginList>");
    ASSERT_NE(list, std::string::npos);
    // Searches the login list alone, because the user's own record in the same file may rightly
    // hold this digest. Without an end tag substr would take the rest of the file, so the search
    // would cover more, not less.
    EXPECT_EQ(file.substr(list, file.find("</LoginList>") - list).find(Digest("admin")), std::string::npos);
}

// A stand-in watchdog: a copy of sleep named "Watch" in the program folder.
class Watchdog {
public:
    // Right after fork the child is still the test program, and a search for "Watch" by name would
    // miss it. The loop therefore waits until the exec has happened, for at most 500 times 10 ms,
    // that is 5 seconds.
    Watchdog()
    {
        m_path = GetAppDir() + "Watch";
        std::filesystem::copy_file("/bin/sleep", m_path, std::filesystem::copy_options::overwrite_existing);
        m_pid = fork();
        if (m_pid == 0) {
            execl(m_path.c_str(), "Watch", "60", static_cast<char*>(nullptr));
            // Reached when exec fails. _exit ends the child without running the parent's exit
            // handlers or writing its buffered output a second time.
            _exit(127);
        }
        // running once /proc shows our copy as its program
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", ec) == m_path)
                break;
            usleep(10000);
        }
    }
    // Kills the process if it still runs, reaps it, then deletes the copy. When Running has
    // already reaped it, this waitpid just fails at once.
    ~Watchdog()
    {
        if (Running())
            kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        std::filesystem::remove(m_path);
    }
    // Polls up to 200 times with 5 ms between. An ended watchdog is noticed within one pause,
    // while the answer true costs the full second. The call also reaps the child, so m_ended keeps
    // the answer for later calls, when waitpid would find no child any more.
    bool Running()
    {
        if (m_ended)
            return false;
        int status = 0;
        for (int i = 0; i < 200; ++i) { // a signal is delivered soon, not at once
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                return false;
            }
            usleep(5000);
        }
        return true;
    }

private:
    std::string m_path;
    pid_t m_pid = -1;
    bool m_ended = false;
};

// Both verify modes compare the typed password with the digest of the operator who is logged in,
// and the name cannot be changed. Each mode opens three dialogs: the typed digest is refused, the
// password is accepted, and cancel leaves the watchdog alone. One watchdog process serves both
// rounds, until the cancel of a plain login ends it.
TEST_F(LoginDlgTest, VerifyModesCheckOnlyTheOperatorsTypedPasswordAndKeepTheWatchdog)
{
    std::strcpy(g_szLoginUser, "op");
    // Reset would empty this digest, so it is not called between the dialogs.
    std::strcpy(g_szLoginPsw, Digest("opw").c_str());
    Watchdog watch;
    for (int unlock : {0, 1}) {
        SCOPED_TRACE(unlock);
        CLoginDlg dlg(nullptr, 1, unlock);
        EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                      auto* combo = d.GetDlgItemT<QComboBox>(CLoginDlg::IDC_COMBO_USER);
                      EXPECT_EQ(combo->currentText(), QStringLiteral("op"));
                      EXPECT_FALSE(combo->isEnabled());
                      EXPECT_EQ(d.GetDlgItem(CLoginDlg::IDC_CHECK_NO_PROMPT)->isVisible(), unlock == 0);
                      EXPECT_EQ(qelm::ControlText(d.GetDlgItem(CLoginDlg::IDC_BTN_LOGIN)),
                                LoadResString(unlock ? 291 : 271));
                      Type(d, "op", Digest("opw")); // the digest typed is a password
                      Login(d);
                  }),
                  kStillOpen);
        EXPECT_EQ(m_shown, LoadResString(226));
        CLoginDlg ok(nullptr, 1, unlock);
        EXPECT_EQ(Run(ok, [](CLoginDlg& d) {
                      Type(d, "op", "opw");
                      Login(d);
                  }),
                  IDOK);
        CLoginDlg cancel(nullptr, 1, unlock);
        EXPECT_EQ(Run(cancel, [](CLoginDlg& d) { d.OnBnClickedCancel(); }), IDCANCEL);
        EXPECT_TRUE(watch.Running()) << "the client keeps running, so does its watchdog";
    }
    CLoginDlg login(nullptr, 0, 0);
    EXPECT_EQ(Run(login, [](CLoginDlg& d) { d.OnBnClickedCancel(); }), IDCANCEL);
    EXPECT_FALSE(watch.Running()) << "giving up the login ends the watchdog";
}

// The exit confirmation takes the passwords the login takes: 32 characters
// are a password like any other, 33 are refused as too long, as at login.
TEST_F(LoginDlgTest, VerifyModeTakesTheLoginsPasswordLengths)
{
    const std::string p32(32, 'p'), p33(33, 'p');
    std::strcpy(g_szLoginUser, "op");
    struct Case {
        std::string stored, typed;
        int result;
        UINT msg; // shown when the dialog stays open
    } cases[] = {
        {p32, p32, IDOK, 0},
        {p32, p33, kStillOpen, 234},
        {p33, p33, kStillOpen, 234}, // never a password: the users page does not save it
    };
    // In the third row the stored and the typed text have the same digest, so the refusal with 234
    // can come from the length check alone, not from the comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.size());
        std::strcpy(g_szLoginPsw, Digest(c.stored.c_str()).c_str());
        m_shown.clear();
        CLoginDlg dlg(nullptr, 1, 0);
        EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                      Type(d, "op", c.typed);
                      Login(d);
                  }),
                  c.result);
        if (c.msg) {
            EXPECT_EQ(m_shown, LoadResString(c.msg));
        }
    }
}

// A click takes effect at once, without a login: ticking the box sets ExitConfirm to 0, and
// clearing it sets 1 again.
TEST_F(LoginDlgTest, NoPromptBoxSwitchesTheExitConfirmation)
{
    std::strcpy(g_szLoginUser, "op");
    CLoginDlg dlg(nullptr, 1, 0);
    Run(dlg, [](CLoginDlg& d) {
        d.GetDlgItemT<QCheckBox>(CLoginDlg::IDC_CHECK_NO_PROMPT)->click();
        EXPECT_EQ(g_DispInfoSetting.ExitConfirm, 0);
        d.GetDlgItemT<QCheckBox>(CLoginDlg::IDC_CHECK_NO_PROMPT)->click();
        EXPECT_EQ(g_DispInfoSetting.ExitConfirm, 1);
    });
}

// A cloud login needs no local user: "acct" is in no user list here, yet all seven rights are
// granted. In the second part an empty host shows no message and leaves the dialog usable, and the
// failed exchange leaves the first right at 0.
TEST_F(LoginDlgTest, CloudLoginGrantsAllRightsAndAFailedExchangeShowsItsCode)
{
    fakecloud::FakeCloudServer server;
    SetCloudTimeout(2000);
    g_DispInfoSetting.LoginType = 1;
    server.Script({fakecloud::Reply(fakecloud::Http("<xml><rnd>15</rnd></xml>", "Set-Cookie: s=1\r\n")),
                   fakecloud::Reply(fakecloud::Http("<xml><err>0</err><ls><DevID>c1</DevID><devip>2.2.2.2</devip>"
                                                    "</ls></xml>"))});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    {
        CLoginDlg dlg(nullptr, 0, 0);
        EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                      EXPECT_TRUE(d.GetDlgItem(CLoginDlg::IDC_EDIT_CLOUD_SVR)->isEnabled());
                      d.SetDlgItemText(CLoginDlg::IDC_EDIT_CLOUD_SVR, host.c_str());
                      Type(d, "acct", "secret");
                      Login(d);
                  }),
                  IDOK);
    }
    EXPECT_STREQ(g_szCloudServer, "127.0.0.1");
    EXPECT_EQ(g_nCloudPort, server.port());
    EXPECT_STREQ(g_szCloudUser, "acct");
    EXPECT_EQ(std::string(g_szCloudPsw), Digest("secret"));
    EXPECT_EQ(std::vector<int>(g_UserRights, g_UserRights + 7), std::vector<int>(7, 1));
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_STREQ(g_lstDevInfo.front().DevDomainName, "c1.127.0.0.1");
    ASSERT_FALSE(g_lstLoginInfo.empty());
    EXPECT_EQ(std::string(g_lstLoginInfo.back().SvrIp), host);

    // empty host: nothing happens; a failed exchange: "Login Failed" and the code
    Reset();
    server.Script({fakecloud::Exchange{fakecloud::Exchange::Close, {}, false}});
    const int language = g_nLanguage;
    for (int lang : {1, 0}) {
        g_nLanguage = lang;
        CLoginDlg dlg(nullptr, 0, 0);
        std::string empty;
        EXPECT_EQ(Run(dlg, [&](CLoginDlg& d) {
                      d.SetDlgItemText(CLoginDlg::IDC_EDIT_CLOUD_SVR, "");
                      Type(d, "acct", "secret");
                      Login(d);
                      ReadMessage(d);
                      empty = m_shown;
                      d.SetDlgItemText(CLoginDlg::IDC_EDIT_CLOUD_SVR, "127.0.0.1:1");
                      Login(d);
                  }),
                  kStillOpen);
        EXPECT_EQ(empty, "");
        // Of the two languages tried, 0 gets the error code added to the message, while 1 shows
        // the message alone.
        EXPECT_EQ(m_shown, LoadResString(1443) + (lang == 0 ? ",错误代码5" : ""));
    }
    g_nLanguage = language;
    EXPECT_EQ(g_UserRights[0], 0);
    SetCloudTimeout(0);
}

} // namespace

namespace {

// Each mode's picture: the background, the controls of the mode, and in
// verify mode the rounded window. QELM2_PICTURES names a folder to keep them.
TEST_F(LoginDlgTest, PictureOfEachMode)
{
    std::strcpy(g_szLoginUser, "op");
    const char* folder = std::getenv("QELM2_PICTURES");
    struct Mode {
        int verify, unlock;
        const char* name;
    } modes[] = {{0, 0, "login"}, {1, 0, "exit"}, {1, 1, "unlock"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        CLoginDlg dlg(nullptr, m.verify, m.unlock);
        Run(dlg, [&](CLoginDlg& d) {
            QCoreApplication::processEvents(); // the posted layout
            const QImage picture = d.grab().toImage();
            EXPECT_EQ(picture.size(), d.size());
            if (m.verify == 0) {
                EXPECT_TRUE(d.mask().isEmpty());
            } else {
                EXPECT_FALSE(d.mask().contains(QPoint(0, 0))); // the rounded corner
                EXPECT_TRUE(d.mask().contains(d.rect().center()));
            }
            const bool verify = m.verify == 1;
            for (UINT id : {CLoginDlg::IDC_CHECK_AUTO_LOGIN, CLoginDlg::IDC_CHECK_SAVE_PSW, CLoginDlg::IDC_CHECK_CLOUD,
                            CLoginDlg::IDC_EDIT_CLOUD_SVR})
                EXPECT_EQ(d.GetDlgItem(id)->isVisible(), !verify) << id;
            if (verify) {
                // the password field sits below the middle, 140 pixels wide
                const QRect psw = d.GetDlgItem(CLoginDlg::IDC_EDIT_PSW)->geometry();
                EXPECT_EQ(psw.width(), 140);
                // The place that VerifyLayout gives as well: a height of 207 leads to 103 - 35 +
                // 32 = 100.
                EXPECT_EQ(psw.top(), d.height() / 2 - 35 + 32);
            }
            if (folder)
                picture.save(QString::fromUtf8(folder) + "/login-mode-" + m.name + ".png");
        });
    }
}

} // namespace
