// Stream choice by pane size and the pane patrol, against the RTSP camera
// fixture: which stream each reopen asks for ("/mpeg4" main, "/mpeg4cif"
// sub, as the journal of the stream pull shows), the layout, zoom and hand
// toggle rules, the ONVIF camera's profiles on every opening, and the
// patrol's stepping, online test, taking over and giving back, stale steps
// and teardown while its timer runs.
#include "liveview/video_manager_dlg.h"

#include "liveview/patrol_tours.h"
#include "tests/liveview/liveview_test_util.h"
#include "tests/peers/rtsp_camera.h"
#include "ui/res_msg_dlg.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace lvtest;

int64_t SwitchPictures(CRtspEvents* s)
{
    CStreamPlayerCtrl* r = s ? s->GetMainRender() : nullptr;
    return r && r->GetControl() ? r->GetControl()->DecodedPictures(s->GetMainRenderId()) : 0;
}

class StreamSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cam.Running() || cam.Start(0));
        g_lstSurStatus.clear();
        g_DispInfoSetting = DispInfoSetting{};
    }
    void TearDown() override
    {
        devs.Clear();
        g_lstSurStatus.clear();
        g_DispInfoSetting = DispInfoSetting{};
    }
    DeviceInfo* Camera(const std::string& name, const char* res = "cif")
    {
        return devs.Add(name.c_str(), name.c_str(), "127.0.0.1", cam.Port(), 1, 0, res);
    }
    std::string Url(const char* path) const { return "rtsp://127.0.0.1:" + std::to_string(cam.Port()) + path; }
    // The stream each AddStream since the last reset asked for, by count.
    std::map<std::string, int> Opened() const
    {
        std::map<std::string, int> out;
        for (const auto& f : journal.Calls("StreamPullControl::AddStream"))
            if (f.size() > 2)
                ++out[f[2]];
        return out;
    }
    static std::string Res(CVideoManagerDlg& g, int i) { return g.GetPane(i)->DevCopy().Resolution; }
    static void DoubleClick(CVideoManagerDlg& g, int i)
    {
        MSG m;
        m.message = WM_LBUTTONDBLCLK;
        g.OnWndMouseMsg(&m, i);
    }

    qelmtest::RtspCamera cam{0, {"--width", "320", "--height", "180"}};
    Journal journal;
    Host host;
    Devices devs;
};

TEST_F(StreamSwitch, LayoutZoomAndHandToggleRules)
{
    GridHost gh(960, 720, 16);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    std::vector<DeviceInfo*> cams;
    for (int i = 0; i < 16; ++i)
        cams.push_back(Camera("Cam" + std::to_string(i)));
    cams[2]->nPltDev = 1; // a P2P-platform device never goes to main by itself
    // One client first, so the test camera's pipeline runs before the rest.
    ASSERT_EQ(g.AddWatch(0, cams[0], 0, 0, 0, 1, 0, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return SwitchPictures(cams[0]->pRtspEvent1) + SwitchPictures(cams[0]->pRtspEvent2) > 0; }, 20000));
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(g.AddWatch(i, cams[i], 0, 0, 0, 1, 0, 0), 0);
    const std::string mainUrl = Url("/mpeg4"), subUrl = Url("/mpeg4cif");
    EXPECT_EQ(Opened()[subUrl], 16);

    struct Step {
        const char* what;
        std::function<void()> act;
        std::map<std::string, int> opened;
        std::vector<std::pair<int, const char*>> res; // pane, Resolution after
    };
    const Step steps[] = {
        {"16 -> 4", [&] { g.SetDisplayMode(4, 0, 0); }, {{mainUrl, 3}}, {{0, ""}, {1, ""}, {2, "cif"}, {3, ""}}},
        {"4 -> 16", [&] { g.SetDisplayMode(16, 0, 0); }, {{subUrl, 3}}, {{0, "cif"}, {1, "cif"}, {3, "cif"}}},
        {"16 -> 25", [&] { g.SetDisplayMode(25, 0, 0); }, {}, {{0, "cif"}}},
        {"25 -> 9", [&] { g.SetDisplayMode(9, 0, 0); }, {}, {{5, "cif"}}},
        {"zoom in 9", [&] { DoubleClick(g, 5); }, {{mainUrl, 1}}, {{5, ""}}},
        {"zoom ends", [&] { DoubleClick(g, 5); }, {{subUrl, 1}}, {{5, "cif"}}},
        {"9 -> 6", [&] { g.SetDisplayMode(6, 0, 0); }, {{mainUrl, 5}}, {{0, ""}, {2, "cif"}, {3, ""}, {5, ""}}},
        {"hand toggle of pane 3",
         [&] {
             g.SelectWnd(3);
             EXPECT_EQ(g.SwitchCifD1(), 0);
         },
         {{subUrl, 1}},
         {{3, "cif"}}},
        {"zoom in 6", [&] { DoubleClick(g, 3); }, {}, {{3, "cif"}}},
        {"zoom ends in 6", [&] { DoubleClick(g, 3); }, {}, {{3, "cif"}}},
        {"6 -> 16", [&] { g.SetDisplayMode(16, 0, 0); }, {{subUrl, 4}}, {{0, "cif"}, {4, "cif"}, {5, "cif"}}},
        {"16 -> 4 keeps the hand toggle", [&] { g.SetDisplayMode(4, 0, 0); }, {{mainUrl, 2}},
         {{0, ""}, {1, ""}, {2, "cif"}, {3, "cif"}}},
    };
    for (const Step& s : steps) {
        journal.Reset();
        s.act();
        EXPECT_EQ(Opened(), s.opened) << s.what;
        for (auto [pane, res] : s.res)
            EXPECT_EQ(Res(g, pane), res) << s.what << ", pane " << pane;
    }

    // Off: no layout switches at all.
    g_DispInfoSetting.AutoSwitchStream = 0;
    journal.Reset();
    g.SetDisplayMode(16, 0, 0);
    g.SetDisplayMode(4, 0, 0);
    EXPECT_TRUE(Opened().empty());
}

// A tour list standing in for the patrol page.
class TourList : public IPatrolTours {
public:
    TourList() { SetPatrolTours(this); }
    ~TourList() override { WithdrawPatrolTours(this); }
    const std::list<PatrolTour>& Tours() const override { return list; }
    void Add(const char* name, const std::vector<std::pair<const char*, const char*>>& points)
    {
        PatrolTour t{};
        qelm::CopyBounded(t.name, sizeof t.name, name);
        for (auto [dev, stay] : points) {
            PatrolPoint p{};
            qelm::CopyBounded(p.DevName[0], sizeof p.DevName[0], dev);
            qelm::CopyBounded(p.StayTime, sizeof p.StayTime, stay);
            t.points.push_back(p);
        }
        list.push_back(t);
    }
    std::list<PatrolTour> list;
};

// An ONVIF camera's streams are its profiles on every path that opens or
// reopens a pane's stream: the main stream is the first profile, the
// sub-stream the second, never the RTSP forms with the camera's port 0.
TEST_F(StreamSwitch, EveryOpeningOfAnOnvifCameraTakesItsProfile)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    g.StopPatrolTimer();
    DeviceInfo* dome = devs.Add("Dome", "ONVIF1", "127.0.0.1", 0, kDevTypeCamera, 0, "");
    dome->OnvifDev = 1;
    dome->OnvifInfo.ProfileCount = 2;
    const std::string mainUrl = Url("/mpeg4"), subUrl = Url("/mpeg4cif");
    qelm::CopyBounded(dome->OnvifInfo.Profiles[0].StreamUri, sizeof dome->OnvifInfo.Profiles[0].StreamUri,
                      mainUrl.c_str());
    qelm::CopyBounded(dome->OnvifInfo.Profiles[1].StreamUri, sizeof dome->OnvifInfo.Profiles[1].StreamUri,
                      subUrl.c_str());
    TourList tours;
    tours.Add("Player-1", {{"Dome", "5"}});
    const auto hand = [&] {
        g.SelectWnd(0);
        g.SwitchCifD1();
    };
    // A plan records the other stream: the pane's opens beside it.
    const auto recording = [&](int recorded) {
        dome->RecFlag = 1;
        dome->CurStreamType = recorded;
    };
    const auto zoom = [&] {
        MSG m;
        m.message = WM_LBUTTONDBLCLK;
        g.OnWndMouseMsg(&m, 0);
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        const std::string& url;
    };
    const Step steps[] = {
        {"first opening, main", [&] { g.AddWatch(0, dome, 0, 0, 0, 1, 0, 0); }, mainUrl},
        {"4 -> 16", [&] { g.SetDisplayMode(16, 0, 0); }, subUrl},
        {"zoom in 16", zoom, mainUrl},
        {"zoom ends", zoom, subUrl},
        {"16 -> 4", [&] { g.SetDisplayMode(4, 0, 0); }, mainUrl},
        {"toolbar to sub", hand, subUrl},
        {"toolbar to main", hand, mainUrl},
        {"toolbar to sub, main recorded",
         [&] {
             recording(1);
             hand();
         },
         subUrl},
        {"toolbar to main, sub recorded",
         [&] {
             recording(0);
             hand();
         },
         mainUrl},
        {"the pane's patrol",
         [&] {
             dome->RecFlag = 0;
             g.StopWatch(0, 1);
             g.TogglePatrol();
             g.PatrolPass();
             QCoreApplication::sendPostedEvents();
         },
         mainUrl},
        {"recover at start",
         [&] {
             g.TogglePatrol();
             g.StopWatch(0, 1);
             qelm::CopyBounded(dome->DefRes, sizeof dome->DefRes, "cif");
             SurStauts st{};
             qelm::CopyBounded(st.DevId, sizeof st.DevId, "ONVIF1");
             qelm::CopyBounded(st.DevName, sizeof st.DevName, "Dome");
             st.DispMode = 16;
             g_lstSurStatus = {st};
             g.RecoverSurveillance();
         },
         subUrl},
    };
    for (const Step& s : steps) {
        journal.Reset();
        s.act();
        EXPECT_EQ(Opened(), (std::map<std::string, int>{{s.url, 1}})) << s.what;
        EXPECT_TRUE(g.GetPane(0)->IsWatching()) << s.what;
    }
}

class Patrol : public StreamSwitch {};

TEST_F(Patrol, StepsThroughOnlineCamerasByTheirStayTimes)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    g.StopPatrolTimer(); // passes stepped by hand
    DeviceInfo* a = Camera("A", "");
    DeviceInfo* b = Camera("B", "");
    DeviceInfo* c = Camera("C", "");
    TourList tours;
    tours.Add("Player-2", {{"A", "2"}, {"B", "4"}, {"C", "2"}});
    tours.Add("PlayerEx1-1", {{"A", "1"}}); // another screen's tour

    g.TogglePatrol();
    EXPECT_TRUE(g.IsPatrolActive(1));
    EXPECT_FALSE(g.IsPatrolActive(0));
    EXPECT_EQ(host.patrolImage, kImgPatrolOn);

    // The current point after each pass: A for 2 s, B for 4 s, C for 2 s.
    const int want[] = {0, 0, 1, 1, 1, 1, 2, 2, 0};
    const char* shown[] = {"A", "A", "B", "B", "B", "B", "C", "C", "A"};
    for (int pass = 0; pass < 9; ++pass) {
        g.PatrolPass();
        Pump(30);
        EXPECT_EQ(g.PatrolInfo(1).curPoint, want[pass]) << "pass " << pass + 1;
        EXPECT_STREQ(g.GetPane(1)->DevCopy().DevName, shown[pass]) << "pass " << pass + 1;
    }

    // B offline: from A straight to C.
    b->Online = 0;
    g.PatrolPass();
    g.PatrolPass();
    Pump(30);
    EXPECT_EQ(g.PatrolInfo(1).curPoint, 2);
    EXPECT_STREQ(g.GetPane(1)->DevCopy().DevName, "C");

    // A pressed again: the patrolling pane stops, and is free again as it
    // was before the patrol.
    g.TogglePatrol();
    EXPECT_FALSE(g.IsPatrolActive(1));
    EXPECT_TRUE(g.PatrolInfo(1).points.empty());
    EXPECT_EQ(host.patrolImage, kImgPatrolOff);
    Pump(30);
    EXPECT_FALSE(g.GetPane(1)->IsWatching());

    // All offline: nothing is chosen and the pane keeps its video.
    (void)a;
    ASSERT_EQ(g.AddWatch(1, c, 0, 0, 0, 0, 0, 0), 0);
    Pump(30);
    ASSERT_STREQ(g.GetPane(1)->DevCopy().DevName, "C");
    for (DeviceInfo& d : g_lstDevInfo)
        d.Online = 0;
    g.TogglePatrol();
    ASSERT_TRUE(g.IsPatrolActive(1));
    for (int i = 0; i < 3; ++i)
        g.PatrolPass();
    Pump(30);
    EXPECT_EQ(g.PatrolInfo(1).curPoint, -1);
    EXPECT_STREQ(g.GetPane(1)->DevCopy().DevName, "C");
}

// Pane i shows d: d's live render sits in the pane and its pictures keep
// coming (a stream just opened gets its render with its first pictures).
bool Shows(CVideoManagerDlg& g, int i, DeviceInfo* d)
{
    CVideoWnd* p = g.GetPane(i);
    CRtspEvents* seen = nullptr;
    int64_t before = 0;
    return WaitFor(
        [&] {
            if (!p->IsWatching() || std::strcmp(p->DevCopy().DevName, d->DevName) != 0)
                return false;
            for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2}) {
                CStreamPlayerCtrl* r = s->GetMainRender();
                if (s->GetStreamId() == 0 || !r || r->GetParent() != p->GetRenderArea())
                    continue;
                if (s != seen) {
                    seen = s;
                    before = SwitchPictures(s);
                    return false;
                }
                return SwitchPictures(s) > before;
            }
            return false;
        },
        20000);
}

int32_t StreamOf(const DeviceInfo* d)
{
    const int32_t first = d->pRtspEvent1->GetStreamId();
    return first ? first : d->pRtspEvent2->GetStreamId();
}

// One timer pass, and the step it posts opened.
void Step(CVideoManagerDlg& g)
{
    g.PatrolPass();
    QCoreApplication::sendPostedEvents();
}

TEST_F(Patrol, ACameraAnotherPaneShowsIsTakenOverAndGoesBackWhenThePatrolMovesOn)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    g.StopPatrolTimer();
    DeviceInfo* gate = Camera("Gate", "");
    DeviceInfo* yard = Camera("Yard", "");
    ASSERT_EQ(g.AddWatch(0, gate, 0, 0, 0, 1, 0, 0), 0);
    ASSERT_EQ(g.AddWatch(1, yard, 0, 0, 0, 1, 0, 0), 0);
    ASSERT_TRUE(Shows(g, 0, gate));
    ASSERT_TRUE(Shows(g, 1, yard));
    const int32_t gateStream = StreamOf(gate), yardStream = StreamOf(yard);
    TourList tours;
    tours.Add("Player-1", {{"Gate", "1"}, {"Yard", "1"}});
    g.TogglePatrol();
    ASSERT_TRUE(g.IsPatrolActive(0));

    // The first point is what pane 0 shows already: it stays, not reopened.
    Step(g);
    EXPECT_TRUE(Shows(g, 0, gate));
    EXPECT_EQ(StreamOf(gate), gateStream);

    // Pane 0 on each point in turn; Yard is pane 1's whenever pane 0 is not
    // on it, on the stream it had all along.
    const char* const point[] = {"Yard", "Gate", "Yard", "Gate"};
    for (int pass = 0; pass < 4; ++pass) {
        Step(g);
        DeviceInfo* on = std::strcmp(point[pass], "Gate") == 0 ? gate : yard;
        EXPECT_TRUE(Shows(g, 0, on)) << "pass " << pass + 1;
        if (on == yard)
            EXPECT_FALSE(g.GetPane(1)->IsWatching()) << "pass " << pass + 1;
        else
            EXPECT_TRUE(Shows(g, 1, yard)) << "pass " << pass + 1;
        EXPECT_EQ(StreamOf(yard), yardStream) << "pass " << pass + 1;
    }

    // Stopped on Yard: the panes as before.
    Step(g);
    ASSERT_TRUE(Shows(g, 0, yard));
    g.TogglePatrol();
    EXPECT_FALSE(g.IsPatrolActive(0));
    EXPECT_TRUE(Shows(g, 0, gate));
    EXPECT_TRUE(Shows(g, 1, yard));
}

// However a patrol ends, the camera it took from another pane goes back
// there on the stream it had all along, and the patrolling pane keeps what
// the operator put there.
TEST_F(Patrol, EveryEndOfAPatrolGivesTheTakenCameraBack)
{
    DeviceInfo* gate = Camera("Gate", "");
    DeviceInfo* yard = Camera("Yard", "");
    DeviceInfo* third = Camera("Third", "");
    DeviceInfo* hand = Camera("Hand", "");
    TourList tours;
    tours.Add("Player-1", {{"Gate", "1"}, {"Yard", "1"}});
    struct End {
        const char* what;
        std::function<void(CVideoManagerDlg&)> act;
        DeviceInfo* pane0; // what pane 0 shows after, null: free
        DeviceInfo* pane2;
    };
    const End ends[] = {
        {"a camera of the device list dropped on the pane",
         [&](CVideoManagerDlg& g) { g.AddWatch(0, hand, 1, 0, 0, 1, 0, 1); }, hand, third},
        {"another pane dragged onto it",
         [&](CVideoManagerDlg& g) { g.ChangeDispWnd(g.GetPane(2), g.GetPane(0)->GetRenderArea()); }, third,
         nullptr},
        {"the toolbar's stop",
         [&](CVideoManagerDlg& g) {
             g.SelectWnd(0);
             g.StopSelectedWatch();
         },
         nullptr, third},
        {"the toolbar's patrol button", [&](CVideoManagerDlg& g) { g.TogglePatrol(); }, gate, third},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        GridHost gh(960, 720, 4);
        host.main = gh.grid;
        CVideoManagerDlg& g = *gh.grid;
        g.StopPatrolTimer();
        ASSERT_EQ(g.AddWatch(0, gate, 0, 0, 0, 1, 0, 0), 0);
        ASSERT_EQ(g.AddWatch(1, yard, 0, 0, 0, 1, 0, 0), 0);
        ASSERT_EQ(g.AddWatch(2, third, 0, 0, 0, 1, 0, 0), 0);
        ASSERT_TRUE(Shows(g, 1, yard));
        ASSERT_TRUE(Shows(g, 2, third));
        const int32_t yardStream = StreamOf(yard);
        g.TogglePatrol();
        Step(g);
        Step(g);
        ASSERT_TRUE(Shows(g, 0, yard)); // taken over from pane 1

        e.act(g);
        EXPECT_FALSE(g.IsPatrolActive(0));
        EXPECT_TRUE(Shows(g, 1, yard));
        EXPECT_EQ(StreamOf(yard), yardStream);
        if (e.pane0)
            EXPECT_TRUE(Shows(g, 0, e.pane0));
        else
            EXPECT_TRUE(g.GetPane(0)->IsFree());
        if (e.pane2)
            EXPECT_TRUE(Shows(g, 2, e.pane2));
        else
            EXPECT_TRUE(g.GetPane(2)->IsFree());
        g.RemoveAllWatch();
        host.main = nullptr;
    }
}

TEST_F(Patrol, TheAnswerOfARelayPointGivesATakenCameraBack)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    g.StopPatrolTimer();
    DeviceInfo* yard = Camera("Yard", "");
    ASSERT_EQ(g.AddWatch(1, yard, 0, 0, 0, 1, 0, 0), 0);
    ASSERT_TRUE(Shows(g, 1, yard));
    const int32_t yardStream = StreamOf(yard);
    TourList tours;
    tours.Add("Player-1", {{"Yard", "1"}});
    g.TogglePatrol();
    Step(g);
    ASSERT_TRUE(Shows(g, 0, yard));

    // The tour's next point, a parent server's channel, answers in pane 0.
    RelayDevItem node{};
    qelm::CopyBounded(node.Mac, sizeof node.Mac, "00:11:22:33:44:55");
    qelm::CopyBounded(node.Ip, sizeof node.Ip, "127.0.0.9");
    qelm::CopyBounded(node.DevName, sizeof node.DevName, "Dock");
    g.AttachRelayVideoAt(0, &node, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(g.GetPane(0)->IsRelayOn());
    EXPECT_TRUE(Shows(g, 1, yard));
    EXPECT_EQ(StreamOf(yard), yardStream);
    g.GetPane(0)->CloseRelayVideo();
}

TEST_F(Patrol, AStepQueuedBeforeAStopOrAHandPlacementIsDropped)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    g.StopPatrolTimer();
    Camera("A", "");
    DeviceInfo* other = Camera("Hand", "");
    TourList tours;
    tours.Add("Player-1", {{"A", "5"}});

    // Queued, then the patrol stops before the UI thread runs it.
    g.TogglePatrol();
    g.PatrolPass();
    g.StopPatrol(0);
    Pump(50);
    EXPECT_FALSE(g.GetPane(0)->IsWatching());

    // Queued, then a device placed by hand in the pane.
    g.TogglePatrol();
    g.PatrolPass();
    ASSERT_EQ(g.AddWatch(0, other, 0, 0, 0, 1, 0, 0), 0);
    EXPECT_FALSE(g.IsPatrolActive(0));
    Pump(50);
    EXPECT_STREQ(g.GetPane(0)->DevCopy().DevName, "Hand");
}

TEST_F(Patrol, WithoutATourTheGridSaysSo)
{
    GridHost gh(960, 720, 4);
    host.main = gh.grid;
    TourList tours;
    tours.Add("Player-9", {{"A", "5"}}); // pane 9 is not shown in 4 panes
    gh.grid->TogglePatrol();
    ASSERT_NE(gh.grid->MsgDlg(), nullptr);
    EXPECT_TRUE(gh.grid->MsgDlg()->isVisible());
    EXPECT_EQ(gh.grid->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT),
              "The patrol list is empty, please config at first!");
    EXPECT_FALSE(gh.grid->IsPatrolActive(0));
}

TEST_F(Patrol, AGridDestroyedWhileItsTimerRuns)
{
    Camera("A", "");
    TourList tours;
    tours.Add("Player-1", {{"A", "0"}}); // moves on every second
    for (int round = 0; round < 3; ++round) {
        auto* gh = new GridHost(640, 480, 4);
        host.main = gh->grid;
        gh->grid->TogglePatrol();
        ASSERT_TRUE(WaitFor([&] { return gh->grid->PatrolInfo(0).curPoint == 0; }, 10000));
        // Passes keep coming while the grid goes away.
        delete gh;
        host.main = nullptr;
        Pump(50);
    }
}

} // namespace
