// The forwarding service page: its defaults, ForwardInfo.xml as written and
// read, starting once, stopping, the limits and the checks of what is typed.
#include "relay_test_util.h"

#include "relay/forward_dlg.h"
#include "tests/support/test_files.h"
#include "ui/res_msg_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace relaytest;

namespace {

// A port nobody listens on now.
int FreePort()
{
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick an unused port and
    // getsockname reads back which one. Closing the socket releases it for the service under test.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Each test gets its own page, created on the fixture's host, and its own port number, so tests do
// not depend on the default 8899 being unused.
class ForwardDlgTest : public RelayServerTest {
public:
    void SetUp() override
    {
        RelayServerTest::SetUp();
        page = new CForwardDlg(&host);
        // A failure here returns from SetUp and skips the test body, but TearDown still runs; page
        // is already set by then, so its IsRunning call has an object to work on.
        ASSERT_TRUE(page->Create(CForwardDlg::IDD, &host));
        port = std::to_string(FreePort());
    }
    void TearDown() override
    {
        // A test may end with the service on. It has to be stopped while the page can still be
        // asked, so before the delete and before the base class takes its own parts down.
        if (page->IsRunning())
            TS_StopTS();
        delete page;
        RelayServerTest::TearDown();
    }
    // The cast is unchecked, so the id must be that of a line edit.
    QLineEdit* Edit(UINT id) { return static_cast<QLineEdit*>(page->GetDlgItem(id)); }
    void Type(UINT id, const std::string& text)
    {
        // QLineEdit emits textEdited only for changes made by the user, not for setText, so the
        // signal is emitted by hand to make the page react as it does to typing.
        Edit(id)->setText(QString::fromStdString(text));
        emit Edit(id)->textEdited(Edit(id)->text());
    }
    // Only the box changes here, because setChecked emits no clicked signal; the tests call Ok()
    // afterwards to apply it.
    void SetRun(bool on) { static_cast<QCheckBox*>(page->GetDlgItem(CForwardDlg::IDC_CHECK_RUN))->setChecked(on); }
    void Ok() { page->OnBnClickedOk(); }
    std::string Message() { return page->MsgBox()->GetDlgItemText(CResMsgDlg::IDC_TEXT); }
    std::string File() { return qelmtest::ReadAll(CForwardDlg::ForwardInfoPath()); }
    // The whole file as expected after a save, compared byte for byte. The limits are fixed at 100
    // and 10, so it only matches while the page holds those values.
    std::string Saved(const std::string& ip, int running)
    {
        return "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<Forwarded>\n    <Forward IPAddr=\"" + ip +
               "\" Port=\"" + port + "\" ChannelCount=\"100\" UserCount=\"10\" Running=\"" +
               std::to_string(running) + "\" />\n</Forwarded>\n";
    }
    CForwardDlg* page = nullptr;
    std::string port;
};

} // namespace

TEST_F(ForwardDlgTest, StartsWithTheDefaultsOnALoopbackAddress)
{
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_EDIT_PORT), "8899");
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_EDIT_USERS), "10");
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_EDIT_CHANNELS), "100");
    EXPECT_EQ(page->IsDlgButtonChecked(CForwardDlg::IDC_CHECK_RUN), 0u);
    EXPECT_FALSE(page->GetDlgItem(CForwardDlg::IDC_BTN_MODIFY)->isEnabled());
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_STATIC_RUN), "Run The Video Switch Server");
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_BTN_MODIFY), "Modify");
    const auto addrs = CForwardDlg::LocalAddresses();
    // Must stop the test when the list is empty, since front() is called on it below.
    ASSERT_FALSE(addrs.empty());
    for (const std::string& a : addrs)
        EXPECT_EQ(a.rfind("127.", 0), 0u) << a; // this program may not leave the machine
    EXPECT_EQ(page->LocalIp(), addrs.front());
    EXPECT_EQ(Edit(CForwardDlg::IDC_EDIT_PORT)->maxLength(), 5);
    EXPECT_EQ(Edit(CForwardDlg::IDC_EDIT_USERS)->maxLength(), 3);
}

TEST_F(ForwardDlgTest, TheTimerMakesTheFileOrStartsWhatItSays)
{
    page->OnTimer(CForwardDlg::kTimerLoad); // no file yet: made, nothing started
    EXPECT_EQ(File(), "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<Forwarded>\n</Forwarded>");
    EXPECT_EQ(Count("TS_StartTS"), 0u);

    const std::string ip = page->LocalIp();
    struct Case {
        std::string ip;
        int running;
        bool starts;
    } cases[] = {
        {"192.0.2.1", 1, false}, // not an address of this computer
        {ip, 0, false},
        {ip, 1, true},
    };
    for (const Case& c : cases) {
        // The journal is emptied for each case, so the count below covers this read alone.
        ClearJournal();
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the timer reads the file.
        std::ofstream(CForwardDlg::ForwardInfoPath(), std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<Forwarded>\n<Forward IPAddr=\"" << c.ip << "\" Port=\""
            << port << "\" ChannelCount=\"7\" UserCount=\"3\" Running=\"" << c.running << "\" />\n</Forwarded>";
        page->OnTimer(CForwardDlg::kTimerLoad);
        const auto starts = Calls("TS_StartTS");
        ASSERT_EQ(starts.size(), c.starts ? 1u : 0u) << c.ip << c.running;
        if (c.starts) {
            EXPECT_EQ(starts[0], (std::vector<std::string>{ip, port, "7", "3"}));
            EXPECT_EQ(page->IsRunning(), 1);
            EXPECT_EQ(page->IsDlgButtonChecked(CForwardDlg::IDC_CHECK_RUN), 1u);
        }
        // Outside the if on purpose: the limits reach the fields even when nothing is started, as
        // the first case shows by turning the default 100 into 7.
        EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_EDIT_CHANNELS), "7");
    }
}

TEST_F(ForwardDlgTest, OkStartsOnceSavesAndStops)
{
    const std::string ip = page->LocalIp();
    Type(CForwardDlg::IDC_EDIT_PORT, port);
    SetRun(true);
    Ok(); // before the file exists: the save makes it
    Ok();
    EXPECT_EQ(Count("TS_StartTS"), 1u);
    EXPECT_EQ(page->IsRunning(), 1);
    EXPECT_EQ(Message(), "Forward Service Runed");
    EXPECT_EQ(File(), Saved(ip, 1));

    // The start-up read coming late leaves a running service alone.
    Type(CForwardDlg::IDC_EDIT_USERS, "30");
    // The file still says 10 users, so a read that was not ignored would overwrite the typed 30.
    page->OnTimer(CForwardDlg::kTimerLoad);
    EXPECT_EQ(Count("TS_StartTS"), 1u);
    EXPECT_EQ(page->GetDlgItemText(CForwardDlg::IDC_EDIT_USERS), "30");
    // Back to 10, which Saved() expects in the file written by the next Ok.
    Type(CForwardDlg::IDC_EDIT_USERS, "10");

    SetRun(false);
    Ok();
    EXPECT_EQ(Count("TS_StopTS"), 1u);
    EXPECT_EQ(page->IsRunning(), 0);
    EXPECT_EQ(Message(), "Forward Service Stoped");
    EXPECT_EQ(File(), Saved(ip, 0));
    Ok(); // stopped already: nothing
    EXPECT_EQ(Count("TS_StopTS"), 1u);
}

TEST_F(ForwardDlgTest, TypedValuesOutOfRangeAreRefusedWithAMessage)
{
    struct Case {
        const char* port;
        const char* channels;
        const char* users;
        const char* message;
    } cases[] = {
        {"0", "100", "10", "The port must be a number from 1 to 65535!"},
        {"65536", "100", "10", "The port must be a number from 1 to 65535!"},
        {"8a", "100", "10", "The port must be a number from 1 to 65535!"},
        {"", "100", "10", "The port must be a number from 1 to 65535!"},
        {"9000", "0", "10", "The number of forwarded videos and the user count must be numbers from 1 to 999!"},
        {"9000", "100", "", "The number of forwarded videos and the user count must be numbers from 1 to 999!"},
        {"9000", "-1", "10", "The number of forwarded videos and the user count must be numbers from 1 to 999!"},
    };
    // With the box checked, Ok would start the service if the values passed, which gives the zero
    // start count below its meaning.
    SetRun(true);
    for (const Case& c : cases) {
        Type(CForwardDlg::IDC_EDIT_PORT, c.port);
        Type(CForwardDlg::IDC_EDIT_CHANNELS, c.channels);
        Type(CForwardDlg::IDC_EDIT_USERS, c.users);
        Ok();
        EXPECT_EQ(Message(), c.message) << c.port << "/" << c.channels << "/" << c.users;
    }
    EXPECT_EQ(Count("TS_StartTS"), 0u);
    EXPECT_EQ(page->IsRunning(), 0);
}

TEST_F(ForwardDlgTest, ModifyChangesTheLimitsOfARunningService)
{
    Type(CForwardDlg::IDC_EDIT_PORT, port);
    Type(CForwardDlg::IDC_EDIT_CHANNELS, "100");
    // Typing alone does not enable the button; the number has to differ from the current one, here
    // the default 100.
    EXPECT_FALSE(page->GetDlgItem(CForwardDlg::IDC_BTN_MODIFY)->isEnabled()); // the same number
    Type(CForwardDlg::IDC_EDIT_CHANNELS, "50");
    EXPECT_TRUE(page->GetDlgItem(CForwardDlg::IDC_BTN_MODIFY)->isEnabled());
    page->OnBnClickedModify(); // nothing runs: the library refuses
    EXPECT_EQ(Message(), "Modify Failed");

    SetRun(true);
    Ok();
    ASSERT_EQ(page->IsRunning(), 1);
    Type(CForwardDlg::IDC_EDIT_USERS, "20");
    page->OnBnClickedModify();
    EXPECT_EQ(Message(), "Modify Successfull");
    EXPECT_FALSE(page->GetDlgItem(CForwardDlg::IDC_BTN_MODIFY)->isEnabled());
    const auto mods = Calls("TS_ModifyChannelCount");
    // The refused attempt was journaled too, so the successful one is the second entry, holding
    // the channel count and then the user count.
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[1], (std::vector<std::string>{"50", "20"}));
    // A successful change is also written to the file, with the service still marked as running.
    EXPECT_NE(File().find("ChannelCount=\"50\" UserCount=\"20\" Running=\"1\""), std::string::npos);
}
