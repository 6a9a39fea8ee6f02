// The remote configuration page and the panes' window: which device gets
// which configuration screen, with what, and how the screens close.
#include "controls/journal.h"
#include "controls/remote_config.h"
#include "core/helpers.h"
#include "res/strings.h"
#include "settings/dlg_remote_config.h"
#include "tests/settings/settings_test_util.h"
#include "tests/support/scoped_env.h"

namespace {

using RemotePage = CDlgRemoteConfig;

// The tests judge the page by the calls written to a journal file, so the fixture points the
// journal at a temporary file before the page exists and keeps it there until the page is gone.
class RemoteConfigTest : public settest::PageTest {
protected:
    void SetUp() override
    {
        settest::PageTest::SetUp();
        SetBuiltinLanguage(ResLanguage::English);
        // Index 1 maps to the tag "en", which is why the expected CFG_QELM_Init calls carry that
        // word.
        g_nLanguage = 1;
        journalPath = m_tmp.path().toStdString() + "/journal.txt";
        journalEnv = std::make_unique<qelmtest::ScopedEnv>("QELM2_JOURNAL", journalPath.c_str());
        // Handles are compared by number: the first test expects 1 for its first camera and 2 for
        // its second, so panels left by an earlier test must not count.
        qelm::remotecfg::Reset();
        page = new RemotePage(host.get());
        page->Create(RemotePage::IDD, host.get());
        page->setGeometry(225, 40, 781, 660);
        host->show();
        page->show();
    }
    void TearDown() override
    {
        // The page was built on host, so it is deleted by hand while host still stands; Qt then
        // takes it off its parent and it is not deleted a second time.
        delete page;
        g_nLanguage = 1;
        journalEnv.reset();
        settest::PageTest::TearDown();
    }
    // The journaled calls into the configuration libraries, one text each:
    // name and arguments, host windows and rectangles left out.
    std::vector<std::string> Calls()
    {
        std::vector<std::string> out;
        std::ifstream in(journalPath);
        std::string line;
        while (std::getline(in, line)) {
            auto f = qelm::Journal::ParseLine(line);
            // A record needs a kind and a name before either is looked at; other kinds and names
            // without one of the two prefixes are skipped.
            if (f.size() < 2 || f[0] != "call" || (f[1].rfind("NC_", 0) != 0 && f[1].rfind("CFG_QELM_", 0) != 0))
                continue;
            std::string text = f[1];
            // A dialog call whose fields 3 to 6 are all 0 is an empty rectangle and reads as
            // "hide"; one nonzero value makes it "show".
            if (f[1] == "CFG_QELM_ShowModelessDlg")
                text += f[3] == "0" && f[4] == "0" && f[5] == "0" && f[6] == "0" ? " hide" : " show";
            else
                for (size_t i = 2; i < f.size(); ++i)
                    if (f[i] != "ptr")
                        text += " " + f[i];
            out.push_back(text);
        }
        // Emptying the file makes each call report only what came after the previous one. A bare
        // Calls() therefore throws away whatever the preparation journaled.
        std::ofstream(journalPath, std::ios::trunc);
        return out;
    }
    static DeviceInfo Dev(int type, const char* ip, int online = 1)
    {
        DeviceInfo d = settest::MakeDevice("D1", "Dev");
        d.DevType = type;
        d.Online = online;
        std::strcpy(d.IPAddr, ip);
        std::strcpy(d.LoginName, "admin");
        std::strcpy(d.LoginPsw, "secret");
        std::strcpy(d.DevDomainName, "cloud-7");
        d.PtzPort = 5000;
        return d;
    }
    // This overload hides the base's Msg, so the using line below it is needed for the call in its
    // body to compile.
    std::string Msg() const { return Msg(page->MsgDlg()); }
    using settest::PageTest::Msg;

    std::string journalPath;
    std::unique_ptr<qelmtest::ScopedEnv> journalEnv;
    RemotePage* page = nullptr;
};

// One page goes through the cases in order, so an expected list also holds the closing of the
// screen opened before. The NVR's list, for instance, starts by closing handle 1 of the camera.
TEST_F(RemoteConfigTest, EachKindOfDeviceGetsItsScreenOrItsMessage)
{
    DeviceInfo camera = Dev(1, "127.0.0.11");
    DeviceInfo nvr = Dev(4, "127.0.0.12");
    nvr.DovraNvr = 1;
    DeviceInfo v4 = nvr;
    v4.V4Device = 1;
    DeviceInfo plainNvr = Dev(4, "127.0.0.13");
    DeviceInfo dvs = Dev(0, "127.0.0.14");
    DeviceInfo onvif = Dev(1, "127.0.0.15");
    onvif.OnvifDev = 1;
    DeviceInfo cloud = Dev(1, "127.0.0.16");
    cloud.nPltDev = 1;
    DeviceInfo offline = Dev(1, "127.0.0.17", 0);
    // The first case must start from an empty journal.
    Calls();

    const struct {
        const char* what;
        DeviceInfo* dev;
        std::vector<std::string> calls;
        // Zero means that no message may be showing.
        unsigned message;
    } cases[] = {
        {"camera", &camera, {"CFG_QELM_Init 127.0.0.11 5000 admin *** en =1", "CFG_QELM_ShowModelessDlg show"}, 0},
        // Showing another device closes the open screen in two steps first.
        {"NVR", &nvr,
         {"CFG_QELM_ShowModelessDlg hide", "CFG_QELM_UnInit 1 =", "NC_ShowConfigByQelm admin 127.0.0.12 40001 ="}, 0},
        {"V4 recorder", &v4, {"NC_HideConfigByQelm ="}, 0},
        {"DVS-like NVR", &plainNvr, {"NC_HideConfigByQelm ="}, 1408},
        {"DVS", &dvs, {}, 1408},
        {"ONVIF camera", &onvif, {}, 1506},
        {"platform camera", &cloud, {"CFG_QELM_Init p2p://cloud-7 0 admin *** en =2", "CFG_QELM_ShowModelessDlg show"},
         0},
        // Offline: a message, and the open screen stays.
        {"offline", &offline, {}, 821},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A message from the case before would otherwise still be read: the platform camera
        // expects none and follows the ONVIF camera's 1506.
        page->MsgDlg()->hide();
        page->ShowDeviceConfig(c.dev);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(Msg(), c.message ? LoadResString(c.message) : "");
    }
    // The first camera had handle 1 and the platform camera got 2; the offline device after it
    // left that screen open.
    EXPECT_EQ(page->CameraHandle(), 2);
    EXPECT_TRUE(qelm::remotecfg::PanelVisible(2));

    // Leaving the page closes the screen; a second hide has nothing to do.
    page->HideDeviceConfig();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"CFG_QELM_ShowModelessDlg hide", "CFG_QELM_UnInit 2 ="}));
    EXPECT_EQ(qelm::remotecfg::OpenPanels(), 0);
    page->HideDeviceConfig();
    EXPECT_TRUE(Calls().empty());
    page->ShowDeviceConfig(nullptr);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(RemoteConfigTest, ALibraryThatOpensNothingLeavesNoHandle)
{
    DeviceInfo empty = Dev(1, "");
    Calls();
    page->ShowDeviceConfig(&empty);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The two blanks are the empty address between its separators. The library answers -1, and no
    // show call follows.
    EXPECT_EQ(calls[0], "CFG_QELM_Init  5000 admin *** en =-1");
    EXPECT_EQ(page->CameraHandle(), -1);
    page->HideDeviceConfig();
    EXPECT_TRUE(Calls().empty());
}

TEST_F(RemoteConfigTest, LanguageTagsAndCodes)
{
    // The tag and the recorder code fall back separately: index 3 has its own tag "rs" but shares
    // code 1 with English, while 5 and 6 get the English value for both.
    const struct {
        int index;
        const char* tag;
        int nvr;
    } cases[] = {{0, "zh-cn", 0}, {1, "en", 1}, {2, "zh-tw", 2}, {3, "rs", 1}, {5, "en", 1}, {6, "en", 1}};
    for (const auto& c : cases) {
        EXPECT_STREQ(remotecfg::LanguageTag(c.index), c.tag) << c.index;
        EXPECT_EQ(remotecfg::NvrLanguageCode(c.index), c.nvr) << c.index;
    }
}

TEST_F(RemoteConfigTest, PaneWindowOpensEveryRecorderAndHidesOnCancel)
{
    RegisterRemoteConfigModel();
    std::unique_ptr<IRemoteConfigWindow> window(CreateRemoteConfigWindow(host.get()));
    ASSERT_TRUE(window);
    auto* model = dynamic_cast<CRemoteConfigModel*>(window->Window());
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->isVisible());
    EXPECT_TRUE(model->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(model->windowTitle().toStdString(), LoadResString(553));
    // Calls made while the window was being built are dropped.
    Calls();

    DeviceInfo plainNvr = Dev(4, "127.0.0.31");  // DovraNvr 0: the page refuses it, the window does not
    window->ShowDeviceConfig(&plainNvr);
    EXPECT_TRUE(model->isVisible());
    // The window sends the recorder hide call before its first screen too, where the page makes no
    // closing call with nothing open.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"NC_HideConfigByQelm =", "NC_ShowConfigByQelm admin 127.0.0.31 40001 ="}));
    model->OnCancel();
    EXPECT_FALSE(model->isVisible());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"NC_HideConfigByQelm ="}));

    DeviceInfo camera = Dev(1, "127.0.0.32");
    window->ShowDeviceConfig(&camera);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    // Only the part before the handle is compared here; the UnInit further down names it as 1.
    EXPECT_EQ(calls[1].rfind("CFG_QELM_Init 127.0.0.32 5000 admin *** en =", 0), 0u) << calls[1];
    EXPECT_GT(model->CameraHandle(), 0);

    DeviceInfo v4 = Dev(4, "127.0.0.33");
    v4.V4Device = 1;
    window->ShowDeviceConfig(&v4);
    // Going from a camera to a V4 recorder closes both kinds of screen, the recorder library's
    // first and then the camera's in its two steps.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"NC_HideConfigByQelm =", "CFG_QELM_ShowModelessDlg hide",
                                                 "CFG_QELM_UnInit 1 ="}));
    EXPECT_EQ(model->size(), QSize(900, 611));
    model->OnCancel();
    // With the V4 recorder showing, cancelling reaches neither library; destroying the window
    // still sends one last recorder hide.
    EXPECT_TRUE(Calls().empty());
    window.reset();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"NC_HideConfigByQelm ="}));
}

} // namespace

namespace {

TEST_F(RemoteConfigTest, PicturesAtTwoScreenSizes)
{
    DeviceInfo camera = Dev(1, "127.0.0.41");
    const struct {
        // The screen size only names the picture files; the page size is what gets applied.
        int screenW, screenH, pageW, pageH;
    } sizes[] = {{1920, 1080, 1677, 958}, {1024, 768, 781, 667}};
    for (const auto& s : sizes) {
        // The host grows by the page's offset of 225 and 40 so that the whole page fits: 1677 by
        // 958 needs 1902 by 998.
        host->resize(s.pageW + 225, s.pageH + 40);
        page->setGeometry(225, 40, s.pageW, s.pageH);
        // On the second pass the camera screen of the first is still open and would spoil the
        // empty picture.
        page->HideDeviceConfig();
        QApplication::processEvents();
        const std::string tag = std::to_string(s.screenW) + "x" + std::to_string(s.screenH);
        // Without this variable the pictures are still grabbed and the checks still run, but
        // nothing is saved.
        const char* dir = std::getenv("QELM2_SETTINGS_SHOTS");
        QImage empty = page->grab().toImage();
        EXPECT_FALSE(empty.isNull());
        page->ShowDeviceConfig(&camera);
        QApplication::processEvents();
        ASSERT_TRUE(qelm::remotecfg::PanelVisible(page->CameraHandle()));
        QImage shown = page->grab().toImage();
        if (dir) {
            empty.save(QString::fromStdString(std::string(dir) + "/remote_config_empty_" + tag + ".png"));
            shown.save(QString::fromStdString(std::string(dir) + "/remote_config_camera_" + tag + ".png"));
        }
    }
    RegisterRemoteConfigModel();
    std::unique_ptr<IRemoteConfigWindow> window(CreateRemoteConfigWindow(host.get()));
    window->ShowDeviceConfig(&camera);
    QApplication::processEvents();
    if (const char* dir = std::getenv("QELM2_SETTINGS_SHOTS"))
        window->Window()->grab().toImage().save(QString::fromStdString(std::string(dir) + "/remote_config_window.png"));
}

} // namespace
