// The joystick settings page on a real window: what its init reads from
// KeyboardParams.txt (and the keyboard switch it sets), the switch enabling
// the line controls, and Save: the range check, the line written whole, the
// keyboard mode, and a failed write that keeps the old file and says so.
#include "core/helpers.h"
#include "core/userinfo.h"
#include "mainwnd/main_hooks.h"
#include "ptz/kb_config.h"
#include "ptz/ptz_keyboard_text.h"
#include "ptz/ptz_keyboard.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/test_files.h"

namespace {

// Fixture for the page: a test starts with no parameter file, the keyboard switch at 0 and the
// keyboard mode at 0, in a folder of its own. Make writes the file and builds the page on it; the
// small helpers below then read and set controls by their id, so the tests compare plain numbers
// and strings.
class KbConfigPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder of this process: test programs run side by side.
        SetKeyboardParamsDir(m_dir.path().toStdString());
        m_file = CKbConfig::ParamsFilePath();
        // remove_all and not remove: one test turns this path into a directory with a file in it,
        // which remove would refuse to delete.
        std::filesystem::remove_all(m_file);
        g_nKeyboardSwitch = 0;
        g_DispInfoSetting.KbConfigMode = 0;
    }
    void TearDown() override
    {
        // The page goes first, so it never lives on while its file, the folder setting and the
        // globals are put back.
        m_page.reset();
        std::filesystem::remove_all(m_file);
        SetKeyboardParamsDir({});
        g_nKeyboardSwitch = 0;
        g_DispInfoSetting.KbConfigMode = 0;
    }
    // A null text writes nothing, so a file that is already there stays; a test that wants no file
    // must remove it first. The ASSERT leaves only this helper, not the calling test.
    void Make(const char* text)
    {
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before Create reads it. Binary mode keeps the bytes as given.
        if (text)
            std::ofstream(m_file, std::ios::binary | std::ios::trunc) << text;
        m_page = std::make_unique<CKbConfig>();
        ASSERT_TRUE(m_page->Create(CKbConfig::IDD, nullptr));
    }
    // Gives -1 when nothing is selected, which is how the tests see a value that was not read or
    // not recognised.
    int Sel(unsigned id) { return m_page->GetDlgItemT<QComboBox>(id)->currentIndex(); }
    // An index of -1 clears the selection; the save test uses that for values left unset.
    void Select(unsigned id, int i) { m_page->GetDlgItemT<QComboBox>(id)->setCurrentIndex(i); }
    bool Enabled(unsigned id) { return m_page->GetDlgItem(id)->isEnabled(); }
    std::string Port() { return m_page->GetDlgItemText(CKbConfig::IDC_EDIT_PORT); }
    // The text of the message box shown last, which is then hidden.
    std::string Message()
    {
        // Takes the first visible box among all widgets, whatever its parent. Hiding it matters:
        // otherwise the next call would find the same box and report its text again.
        for (QWidget* w : QApplication::allWidgets())
            if (auto* box = dynamic_cast<CResMsgDlg*>(w); box && box->isVisible()) {
                const std::string text = box->GetDlgItemText(1284);
                box->hide();
                return text;
            }
        return {};
    }

    QTemporaryDir m_dir;
    std::string m_file;
    std::unique_ptr<CKbConfig> m_page;
};

TEST_F(KbConfigPage, InitShowsTheFileAndSetsTheSwitch)
{
    // The numbers are list positions, not file values. The switch list runs the other way from the
    // file: Switch=1 is position 0 and Switch=0 is position 1. BandRate=9600 is position 2,
    // DataBits=8 position 3, StopBits=15 position 1 and Verify=EVEN position 2.
    struct Case {
        const char* text; // nullptr: no file
        int sw, baud, data, stop, parity, flow;
        const char* port;
        // The two ways of having no usable switch differ: the unreadable "Swi" counts as off and
        // disables the line controls, while a missing file selects nothing in the switch list and
        // leaves them enabled, though the global switch is 0 in both.
        bool enabled;
        int keyboardSwitch;
    } cases[] = {
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE", 0, 2, 3, 2, 2, 0, "3",
         true, 1},
        {"Switch=0,COMPort=12,BandRate=2400,DataBits=5,StopBits=15,Verify=ODD,FlowControl=SOFTWARE", 1, 0, 0, 1, 1, 2,
         "12", false, 0},
        // The port typed as 3abc: the read stops there, the rest unset.
        {"Switch=1,COMPort=3abc,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE", 0, -1, -1, -1, -1,
         -1, "3", true, 1},
        {"Switch=1", 0, -1, -1, -1, -1, -1, "", true, 1},
        {"Swi", 1, -1, -1, -1, -1, -1, "", false, 0},
        {"Switch=1,COMPort=3,BandRate=1200,DataBits=9,StopBits=25,Verify=MARK,FlowControl=XONXOFF", 0, -1, -1, -1, -1,
         -1, "3", true, 1},
        {nullptr, -1, -1, -1, -1, -1, -1, "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        std::filesystem::remove_all(m_file);
        g_nKeyboardSwitch = 7; // the file's value replaces it, 0 without a file
        Make(c.text);
        EXPECT_EQ(g_nKeyboardSwitch, c.keyboardSwitch);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_SWITCH), c.sw);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_BAUD), c.baud);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_DATABITS), c.data);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_STOPBITS), c.stop);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_PARITY), c.parity);
        EXPECT_EQ(Sel(CKbConfig::IDC_COMBO_FLOW), c.flow);
        EXPECT_EQ(Port(), c.port);
        // A sample of the line controls, with both mode buttons among them, since they follow the
        // switch too.
        for (unsigned id : {CKbConfig::IDC_COMBO_BAUD, CKbConfig::IDC_EDIT_PORT, CKbConfig::IDC_COMBO_FLOW,
                            CKbConfig::IDC_RADIO_FOCUS, CKbConfig::IDC_RADIO_ALL})
            EXPECT_EQ(Enabled(id), c.enabled) << id;
        // The switch list itself must stay usable in all cases, or a page that is switched off
        // could not be switched on again.
        EXPECT_TRUE(Enabled(CKbConfig::IDC_COMBO_SWITCH));
        EXPECT_TRUE(m_page->IsDlgButtonChecked(CKbConfig::IDC_RADIO_FOCUS));
    }
    // The page of the last case is still there; its captions are compared with the string table.
    EXPECT_EQ(m_page->GetDlgItemText(CKbConfig::IDC_STATIC_SWITCH), LoadResString(262));
    EXPECT_EQ(m_page->GetDlgItemText(CKbConfig::IDC_RADIO_ALL), LoadResString(1418));
    // The mode is read while the page is created, so it is set before Make. The last case left no
    // file, which shows that the button depends on this global and not on the file.
    g_DispInfoSetting.KbConfigMode = 1;
    Make(nullptr);
    EXPECT_TRUE(m_page->IsDlgButtonChecked(CKbConfig::IDC_RADIO_ALL));
}

TEST_F(KbConfigPage, TheSwitchEnablesTheLineControls)
{
    Make("Switch=0,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE");
    EXPECT_FALSE(Enabled(CKbConfig::IDC_COMBO_PARITY));
    // Position 0 is on. QComboBox signals a change made in code as it does one made by the user,
    // as long as the index really changes, here from 1 to 0.
    Select(CKbConfig::IDC_COMBO_SWITCH, 0);
    EXPECT_TRUE(Enabled(CKbConfig::IDC_COMBO_PARITY));
    EXPECT_TRUE(Enabled(CKbConfig::IDC_RADIO_ALL));
    Select(CKbConfig::IDC_COMBO_SWITCH, 1);
    EXPECT_FALSE(Enabled(CKbConfig::IDC_EDIT_PORT));
}

TEST_F(KbConfigPage, SaveChecksThePortAndWritesTheLine)
{
    const std::string old = "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE";
    Make(old.c_str());
    // Both ends just outside 1..255, then text without a leading number, no text, a negative
    // number, one too large for an int, and one holding the comma that separates the fields of the
    // line.
    for (const char* bad : {"0", "256", "abc", "", "-3", "99999999999", "3,4"}) {
        SCOPED_TRACE(bad);
        m_page->SetDlgItemText(CKbConfig::IDC_EDIT_PORT, bad);
        m_page->OnBnClickedSave();
        EXPECT_EQ(Message(), LoadResString(277));
        // A refused port is replaced by 1 in the edit, so the loop has to type its bad text anew
        // in each round.
        EXPECT_EQ(Port(), "1");
        // The refusal comes before any writing: the file still holds the line the page was opened
        // with.
        EXPECT_EQ(qelmtest::ReadAll(m_file), old);
    }
    // The first case shows what Save does with unset values: the port passes the check by its
    // leading 3 but is written as typed, "3abc", and lists without a selection give 0 for the
    // numbers and nothing for the texts.
    struct Case {
        const char* port;
        int sw, baud, data, stop, parity, flow;
        bool all;
        const char* line;
    } cases[] = {
        {"3abc", 0, -1, -1, -1, -1, -1, false,
         "Switch=1,COMPort=3abc,BandRate=0,DataBits=0,StopBits=0,Verify=,FlowControl="},
        {"255", 1, 3, 2, 1, 1, 1, true,
         "Switch=0,COMPort=255,BandRate=19200,DataBits=7,StopBits=15,Verify=ODD,FlowControl=HARDWARE"},
        {"7", 0, 0, 3, 2, 0, 2, false,
         "Switch=1,COMPort=7,BandRate=2400,DataBits=8,StopBits=20,Verify=NONE,FlowControl=SOFTWARE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        m_page->SetDlgItemText(CKbConfig::IDC_EDIT_PORT, c.port);
        // The second case switches off and so disables the line controls. Their values can still
        // be set in code and are still written, as its expected line shows.
        Select(CKbConfig::IDC_COMBO_SWITCH, c.sw);
        Select(CKbConfig::IDC_COMBO_BAUD, c.baud);
        Select(CKbConfig::IDC_COMBO_DATABITS, c.data);
        Select(CKbConfig::IDC_COMBO_STOPBITS, c.stop);
        Select(CKbConfig::IDC_COMBO_PARITY, c.parity);
        Select(CKbConfig::IDC_COMBO_FLOW, c.flow);
        m_page->GetDlgItemT<QRadioButton>(c.all ? CKbConfig::IDC_RADIO_ALL : CKbConfig::IDC_RADIO_FOCUS)
            ->setChecked(true);
        m_page->OnBnClickedSave();
        EXPECT_EQ(Message(), LoadResString(261));
        EXPECT_EQ(qelmtest::ReadAll(m_file), c.line);
        // Save is what carries the mode over to the global: 1 after the second case and back to 0
        // after the third.
        EXPECT_EQ(g_DispInfoSetting.KbConfigMode, c.all ? 1 : 0);
    }
    // The port edit is bounded, so is the line.
    m_page->GetDlgItemT<QLineEdit>(CKbConfig::IDC_EDIT_PORT)->setText(QString(600, '5'));
    // 600 digits are put in, and at most kKbPortTextMax of them may remain.
    EXPECT_LE(Port().size(), std::size_t(kKbPortTextMax));
}

TEST_F(KbConfigPage, AFailedWriteKeepsTheOldFileAndSaysSo)
{
    Make(nullptr);
    // A directory that is not empty cannot be replaced by or opened as a file, whatever rights the
    // test runs with, so the write is sure to fail. It is made after the page, whose init then
    // found no file.
    std::filesystem::create_directory(m_file);
    std::ofstream(m_file + "/keep") << "x";
    // A valid port, so that Save gets past the range check and reaches the write.
    m_page->SetDlgItemText(CKbConfig::IDC_EDIT_PORT, "3");
    m_page->GetDlgItemT<QRadioButton>(CKbConfig::IDC_RADIO_ALL)->setChecked(true);
    m_page->OnBnClickedSave();
    EXPECT_EQ(Message(), LoadResString(CKbConfig::kStrSaveFailed));
    EXPECT_TRUE(std::filesystem::exists(m_file + "/keep"));
    // The other mode was chosen above, yet the global stays 0: a save that fails must not change
    // the running mode either.
    EXPECT_EQ(g_DispInfoSetting.KbConfigMode, 0);
}

TEST_F(KbConfigPage, EnterAndEscapeAreSwallowed)
{
    Make(nullptr);
    // Shown first, so that the visibility check at the end can prove that neither key closed the
    // page.
    m_page->show();
    for (WPARAM key : {WPARAM(VK_RETURN), WPARAM(VK_ESCAPE)}) {
        MSG msg;
        msg.hwnd = m_page->GetSafeHwnd();
        msg.message = WM_KEYDOWN;
        msg.wParam = key;
        // True means the message is used up and goes no further; this is what keeps Enter and
        // Escape from acting as a dialog's OK and Cancel.
        EXPECT_TRUE(m_page->PreTranslateMessage(&msg));
    }
    MSG other;
    other.message = WM_KEYDOWN;
    other.wParam = 'A';
    // Other keys have to pass, or nothing could be typed into the page.
    EXPECT_FALSE(m_page->PreTranslateMessage(&other));
    EXPECT_TRUE(m_page->isVisible());
}

} // namespace
