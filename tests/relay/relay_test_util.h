// The relay server's tests: a window that hands the library's messages to
// the server as the main window does, the journal of the TS_ calls, the
// program's lists, and real AVI recordings in a plan's folders.
#pragma once

#include "controls/journal.h"
#include "controls/relaylib/ts_net_transport.h"
#include "controls/relaylib/ts_relay.h"
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/recinfo.h"
#include "mainwnd/close_steps.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_hooks.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/wnd.h"
#include "relay/relay_server.h"
#include "relay/relay_sessions.h"
#include "tests/playback/playback_test_util.h"
#include "tests/support/scoped_env.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace relaytest {

namespace fs = std::filesystem;

constexpr const char* kMac = "02-00-00-00-00-01";

// The main window's part: the library's range and the session ends go to
// the server; the login check is sent and answered.
class CServerHost : public CWnd {
public:
    BOOL PreTranslateMessage(MSG* m) override
    {
        if ((m->message >= WM_TS_REQUEST_FIRST && m->message <= WM_TS_REQUEST_LAST) || m->message == WM_REPLAY_END ||
            m->message == WM_DOWNLOAD_END || m->message == WM_REPLAY_BYDATE_END) {
            LRESULT r = 0;
            if (HandleRelayServerMessage(m->message, m->wParam, m->lParam, &r))
                return TRUE;
        }
        return CWnd::PreTranslateMessage(m);
    }

protected:
    LRESULT OnLoginCheck(WPARAM w, LPARAM l)
    {
        LRESULT r = 1;
        HandleRelayServerMessage(WM_TS_LOGIN_CHECK, w, l, &r);
        return r;
    }
    DECLARE_MESSAGE_MAP()
};

inline bool WaitFor(const std::function<bool()>& pred, int ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void Pump(int ms = 50)
{
    WaitFor([] { return false; }, ms);
}

// An AVI recording of `frames` video frames at a rate (a fraction: {1, 6}
// a picture every 6 s, {5, 2} 2.5 a second), a key frame every second or
// so (H.264 access units of the project's own AVI writer). Written at once,
// so the header keeps the rate described.
inline void WriteAviFrames(const std::string& path, int frames, avi::FrameRate rate)
{
    fs::create_directories(fs::path(path).parent_path());
    AviVideoDesc v{};
    std::strncpy(v.codec, "H264", sizeof(v.codec) - 1);
    v.width = 176;
    v.height = 144;
    avi::Describe(v, rate);
    v.bitRate = 256000;
    const int keyEvery = avi::WholeRate(rate);
    AviAudioDesc a{};
    CWriteAviFile w;
    w.SetFileName(0, path.c_str());
    w.SetMediaParam(0, 0, &a, &v);
    ASSERT_EQ(1, w.Start());
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> frame(64, uint8_t(i));
        frame[0] = frame[1] = frame[2] = 0;
        frame[3] = 1;
        frame[4] = i % keyEvery == 0 ? 0x65 : 0x41;
        ASSERT_EQ(0, w.WriteVideoFrame(i % keyEvery == 0 ? 1 : 0, frame.data(), int(frame.size())));
    }
    ASSERT_EQ(1, w.Stop());
}

// The same at `fps` whole frames a second.
inline void WriteAviFrames(const std::string& path, int frames, int fps)
{
    WriteAviFrames(path, frames, avi::FrameRate{uint32_t(fps), 1});
}

// The access units of 4 s of a real H.264 stream at 25 frames a second, a
// key frame a second.
inline const std::vector<mp4test::Frame>& StreamUnits()
{
    static const std::vector<mp4test::Frame> aus = mp4test::SplitStream(mp4test::Streams::Get().H264(), "h264");
    return aus;
}

// The same pictures in an AVI recording of the project's AVI writer.
inline void WriteAviStream(const std::string& path, int seconds)
{
    const std::vector<mp4test::Frame>& aus = StreamUnits();
    ASSERT_EQ(aus.size(), 100u);
    fs::create_directories(fs::path(path).parent_path());
    AviVideoDesc v{};
    std::strncpy(v.codec, "H264", sizeof(v.codec) - 1);
    v.width = 176;
    v.height = 144;
    v.frameRate = 25;
    v.bitRate = 256000;
    AviAudioDesc a{};
    CWriteAviFile w;
    w.SetFileName(0, path.c_str());
    w.SetMediaParam(0, 0, &a, &v);
    ASSERT_EQ(1, w.Start());
    for (int i = 0; i < seconds * 25; ++i) {
        const mp4test::Frame& f = aus[size_t(i) % aus.size()];
        ASSERT_EQ(0, w.WriteVideoFrame(f.key ? 1 : 0, f.data.data(), int(f.data.size())));
    }
    ASSERT_EQ(1, w.Stop());
}

// An MP4 recording of the program's MP4 recorder: `seconds` of that stream,
// a picture each stepMs as it came off the network (40: 25 a second; 6,000
// a slow camera's) and, with sound, 40 ms of G.711 beside each picture.
inline void WriteMp4Frames(const std::string& path, int seconds, bool sound, int stepMs = 40)
{
    const std::vector<mp4test::Frame>& aus = StreamUnits();
    ASSERT_EQ(aus.size(), 100u);
    fs::create_directories(fs::path(path).parent_path());
    VideoParam v = mp4test::H264Param();
    AudioParam a = mp4test::G711Param();
    CMP4Writer w;
    ASSERT_EQ(0, w.OpenWrite(path.c_str(), &v, sound ? &a : nullptr)) << path;
    const std::vector<uint8_t> pcm(320, 0x7f);
    const int64_t came = qelm::SteadyMs();
    for (int i = 0; i < seconds * 1000 / stepMs; ++i) {
        const mp4test::Frame& f = aus[size_t(i) % aus.size()];
        const int64_t at = int64_t(i) * stepMs;
        ASSERT_EQ(0, w.WriteOneFrame(1, f.data.data(), int(f.data.size()), at, f.key ? 1 : 0, 0, came + at));
        if (sound) {
            ASSERT_EQ(0, w.WriteOneFrame(0, pcm.data(), int(pcm.size()), at, 1));
        }
    }
    w.CloseFile();
}

// A recording of the program's MP4 recorder from a camera that sends sound
// alone: `seconds` of G.711 mu-law in 20 ms frames, or of AAC (16 kHz mono,
// 1,024 samples a frame: 64 ms), each frame stamped at its time. The frames
// written.
enum class Sound { Mulaw, Aac };
inline int WriteMp4Sound(const std::string& path, Sound codec, int seconds)
{
    const bool mulaw = codec == Sound::Mulaw;
    static const std::vector<mp4test::Frame> ulaw = mp4test::SplitRaw(mp4test::Streams::Get().Mulaw(), 160);
    static const std::vector<mp4test::Frame> aac = mp4test::SplitAdts(mp4test::Streams::Get().Aac(16000, 1));
    const std::vector<mp4test::Frame>& frames = mulaw ? ulaw : aac;
    const int frameMs = mulaw ? 20 : 64;
    AudioParam a = mp4test::G711Param();
    if (!mulaw) {
        std::snprintf(a.codecName, sizeof a.codecName, "AAC");
        a.sampleRate = 16000;
    }
    fs::create_directories(fs::path(path).parent_path());
    CMP4Writer w;
    if (frames.empty() || w.OpenWrite(path.c_str(), nullptr, &a) != 0) {
        ADD_FAILURE() << "cannot write " << path;
        return 0;
    }
    const int count = seconds * 1000 / frameMs;
    for (int i = 0; i < count; ++i) {
        const mp4test::Frame& f = frames[size_t(i) % frames.size()];
        w.WriteOneFrame(0, f.data.data(), int(f.data.size()), int64_t(i) * frameMs, 1);
    }
    w.CloseFile();
    return count;
}

class RelayServerTest : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        journal = root + "/journal.txt";
        env = std::make_unique<qelmtest::ScopedEnv>("QELM2_JOURNAL", journal.c_str());
        fs::create_directories(root + "/Config");
        SetConfigDir(root + "/Config");
        ASSERT_TRUE(host.Create(nullptr, CRect(0, 0, 10, 10)));
        TS_SetMsgWnd(host.m_hWnd);
        relaysrv::SetLocalMac(kMac);
        relaysrv::SetSessionEndWindow(host.m_hWnd);
        baseline = qelm::ts::LiveAllocations();
    }
    void TearDown() override
    {
        RelaySessionMap().StopAll();
        RelaySessionMap().StopDownloads();
        Pump(20);
        TS_SetMsgWnd(nullptr);
        relaysrv::SetSessionEndWindow(nullptr);
        relaysrv::SetLocalMac("");
        EXPECT_EQ(qelm::ts::LiveAllocations(), baseline) << "a record was not released";
        env.reset();
    }

    std::vector<std::vector<std::string>> Calls(const std::string& name)
    {
        return pbtest::JournalCallArgs(journal, name);
    }
    size_t Count(const std::string& name) { return Calls(name).size(); }
    void ClearJournal() { std::ofstream(journal, std::ios::trunc); }

    std::string Name(const char* addr) const { return std::string(kMac) + ":" + addr; }

    template <class T>
    T* Record(const char* addr)
    {
        auto* r = qelm::ts::NewRecord<T>();
        std::snprintf(r->szName, sizeof r->szName, "%s", Name(addr).c_str());
        return r;
    }
    void Deliver(UINT msg, void* rec, LPARAM l)
    {
        ASSERT_TRUE(qelm::ts::DeliverToWindow(msg, reinterpret_cast<WPARAM>(rec), l));
        Pump(30);
    }

    QTemporaryDir dir;
    std::string root, journal;
    std::unique_ptr<qelmtest::ScopedEnv> env;
    CServerHost host;
    pbtest::ListsGuard lists;
    size_t baseline = 0;
};

// A camera "Cam" (10.0.0.3) in a recording plan whose storage is under the
// test's folder, and the plan's day folder of that camera for 2026-03-01,
// where a test puts the recordings it serves.
class RecordPlanTest : public RelayServerTest {
public:
    void SetUp() override
    {
        RelayServerTest::SetUp();
        storage = root + "/store";
        cam = lists.AddDevice(pbtest::Device("Cam", "Cam", 1, "10.0.0.3"));
        cam->Online = 1;
        lists.AddPlan("plan", {storage}, {cam});
        day = pbtest::RecFolder(storage, *cam, "Schedule", 2026, 3, 1);
        fs::create_directories(day);
    }
    // Whether every session ended (and was taken out).
    bool AllEnded()
    {
        return WaitFor([] {
            const CRelaySessionMap& m = RelaySessionMap();
            return m.ReplayCount() + m.ReplayByDateCount() + m.DownloadCount() == 0;
        });
    }
    std::string storage, day;
    DeviceInfo* cam = nullptr;
};

// The program serving for real: the library's transport on 127.0.0.1 with
// the program's login, and a remote client (a second transport) logged in
// to it, whose requests reach the program as the transport turns them into
// messages. End() before the test's window goes.
class ServedRelay {
public:
    static constexpr const char* kDigest = "21232F297A57A5A743894A0E4A801FC3"; // "admin"

    static qelm::ts::net::Transport& Net() { return qelm::ts::net::Transport::Default(); }
    void Serve(int channels)
    {
        std::snprintf(g_szLoginUser, sizeof g_szLoginUser, "%s", "admin");
        std::snprintf(g_szLoginPsw, sizeof g_szLoginPsw, "%s", kDigest);
        std::string why;
        ASSERT_TRUE(Net().Start("127.0.0.1", 0, channels, 8, &why)) << why;
        LogIn();
    }
    void LogIn()
    {
        login = viewer.Login("127.0.0.1", Net().BoundPort(), "admin", kDigest);
        ASSERT_GT(login, 0);
    }
    template <class T>
    void Send(uint16_t kind, const T& record)
    {
        ASSERT_TRUE(viewer.Send(login, qelm::ts::net::EncodeRecord(kind, record)));
    }
    void End()
    {
        viewer.Shutdown();
        Net().Stop();
        g_szLoginUser[0] = g_szLoginPsw[0] = 0;
    }

    qelm::ts::net::Transport viewer;
    int login = 0;
};

} // namespace relaytest
