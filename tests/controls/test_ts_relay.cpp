// The relay library stand-in: its journal, what it answers without peers,
// the ownership of the records it hands to the message window, and its
// callbacks on its own thread.
#include "controls/relaylib/ts_relay.h"

#include "controls/journal.h"
#include "platform/message.h"
#include "platform/wnd.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qelm::Journal;
using qelmtest::ScopedEnv;

namespace {

// Device name used by most tests: six colon-separated pairs, then a colon and an IPv4 address. It
// sits at namespace scope so that lambdas without captures can use it.
const char kName[] = "00:11:22:33:44:55:127.0.0.9";

// Gives the UI thread up to five short passes over its queue. Nothing is reported back, so this
// suits checks on what is left over or what did not happen; to wait for an event, use PumpUntil.
void Pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Waits (pumping the UI thread) until cond holds; false after a generous deadline.
bool PumpUntil(const std::function<bool()>& cond)
{
    // The steady clock keeps the deadline right even if the wall clock is set while a test runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        // The deadline is looked at only after cond has failed, so a condition that comes true
        // late still counts as success.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Events must be processed here, not just slept through: a library thread may be waiting
        // for a handler that can run only on this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Everything queued on the library's thread before this call has run when it
// returns: the question travels the same queue.
void DrainCallbackThread()
{
    // Replaces whatever user id callback was registered, so a test with its own must finish with
    // it before draining. Getting 77 back shows that the question was answered by this lambda. A
    // failed ASSERT leaves only this helper, not the calling test.
    TS_SetGetUserIdCallback([](const char*, void*) { return 77; }, nullptr);
    ASSERT_EQ(qelm::ts::QueryUserId("barrier"), 77);
}

// Binds to port 0 so that the system picks an unused port, then reads the number back with
// getsockname. The socket is closed before returning so that the service under test can bind the
// port itself. Returns 0 when binding or reading fails, which the caller checks for.
int FreeLocalPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A file that cannot be opened gives an empty list, so a missing journal shows up as a wrong line
// count in the caller.
std::vector<std::string> ReadLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Runs each test between TS_Init and TS_Release and fails it if the library holds more or fewer
// records afterwards than before. Tests compare with m_baseline themselves when they need the
// check at an earlier point.
class TsRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count is taken after TS_Init, so anything the library allocates for itself while
        // starting is part of the baseline and not taken for a leak.
        TS_Init();
        m_baseline = qelm::ts::LiveAllocations();
    }
    void TearDown() override
    {
        // Release comes first and the queue is pumped after it, so messages still under way are
        // dealt with before the records are counted.
        TS_Release();
        Pump();
        EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline) << "library records leaked";
    }
    std::size_t m_baseline = 0;
};

// --- journal and the answers of a library without peers ----------------------------

struct CallCase {
    // Printed when a row fails, since the comparison alone would not tell which call it belongs
    // to.
    const char* what;
    // The returned number is not compared directly; it is checked through the last field of the
    // journal line.
    std::function<int()> call;
    std::vector<std::string> fields; // the journal line
};

// Runs a fixed sequence of calls with the journal switched on, then reads the file back and
// compares it line by line. The rows share the library's state, so their order is part of the
// test.
TEST_F(TsRelayTest, EveryCallIsJournaledWithItsArgumentsAndAnswer)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/qelm2-ts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path journal = fs::path(dir) / "journal.txt";
    // Set after the fixture has called TS_Init and before the first call of the table. The exact
    // line count below depends on nothing else being journaled in between.
    ScopedEnv env("QELM2_JOURNAL", journal.c_str());

    VideoParam video{};
    std::strcpy(video.codecName, "H264");
    // The third value, 5, is the day of the week, as in the Windows SYSTEMTIME layout, and the 11
    // after it is the day. The journal is therefore expected to show 2026-12-11 23:59:58, without
    // the weekday or the milliseconds.
    TsSystemTime end{2026, 12, 5, 11, 23, 59, 58, 0};
    int live = 0;
    // The service really listens: a port nobody holds.
    static int port = 0;
    // The variable is static so that lambdas without captures can use it, and it is assigned
    // separately because a static initializer would run only once, leaving a repeated test with
    // the old port.
    port = FreeLocalPort();
    ASSERT_GT(port, 0);
    const std::string portText = std::to_string(port);

    // Rows build on each other: changing the limits answers 1 while serving and 0 after the stop,
    // and the second stop answers 0 because nothing is being served any more. The login digest
    // must appear as three asterisks. A null item list is written as 0, while null video and audio
    // parameters become empty fields. Text with line breaks must still take up one journal line.
    std::vector<CallCase> cases = {
        {"serve on a local address", [] { return TS_StartTS("127.0.0.1", port, 16, 8); },
         {"call", "TS_StartTS", "127.0.0.1", portText, "16", "8", "=1"}},
        {"limits changed while serving", [] { return TS_ModifyChannelCount(32, 4); },
         {"call", "TS_ModifyChannelCount", "32", "4", "=1"}},
        {"no limits of zero", [] { return TS_ModifyChannelCount(0, 4); },
         {"call", "TS_ModifyChannelCount", "0", "4", "=0"}},
        {"stop", [] { return TS_StopTS(); }, {"call", "TS_StopTS", "=1"}},
        {"stop again", [] { return TS_StopTS(); }, {"call", "TS_StopTS", "=0"}},
        {"limits refused when not serving", [] { return TS_ModifyChannelCount(32, 4); },
         {"call", "TS_ModifyChannelCount", "32", "4", "=0"}},
        {"no server on a host name", [] { return TS_StartTS("server.example", 7000, 16, 8); },
         {"call", "TS_StartTS", "server.example", "7000", "16", "8", "=0"}},
        {"no server on port 0", [] { return TS_StartTS("127.0.0.1", 0, 16, 8); },
         {"call", "TS_StartTS", "127.0.0.1", "0", "16", "8", "=0"}},
        {"login to nobody is refused, digest not written",
         [] { return TS_Login("127.0.0.1", 9000, "admin", "E10ADC3949BA59ABBE56E057F20F883E"); },
         {"call", "TS_Login", "127.0.0.1", "9000", "admin", "***", "=0"}},
        {"unknown login: list not asked", [] { return TS_InviteDeviceList(5); },
         {"call", "TS_InviteDeviceList", "5", "=0"}},
        {"unknown login: not inner", [] { return TS_IsInnerIp(5); }, {"call", "TS_IsInnerIp", "5", "=0"}},
        {"video invitation", [] { return TS_InviteDeviceVideo(5, kName, 1, 3); },
         {"call", "TS_InviteDeviceVideo", "5", kName, "1", "3", "=0"}},
        {"PTZ direction", [] { return TS_SetPtzDirection(5, kName, 1, 0, 9, 4, 6); },
         {"call", "TS_SetPtzDirection", "5", kName, "1", "0", "9", "4", "6", "=0"}},
        {"preset text with line breaks",
         [] { return TS_SetPtzPreset(5, kName, 0, 2, 3, "<xml>\n<cmd>callpreset</cmd>\n</xml>"); },
         {"call", "TS_SetPtzPreset", "5", kName, "0", "2", "3", "<xml>\n<cmd>callpreset</cmd>\n</xml>", "=0"}},
        {"nobody waits for a preset list", [] { return TS_RspInvitePreset(kName, 0, 0, "1^1^"); },
         {"call", "TS_RspInvitePreset", kName, "0", "0", "1^1^", "=0"}},
        {"relay file search",
         [&] { return TS_InviteReplaySearch(5, kName, 2, 0, 3, 1, 1, 0, 46361.5, &end, -2, 1048576); },
         {"call", "TS_InviteReplaySearch", "5", kName, "2", "0", "3", "1", "1", "0", "46361.5", "2026-12-11 23:59:58",
          "-2", "1048576", "=0"}},
        {"download start refused", [] { return TS_InviteDloadStart(5, kName, 1, 0, 1, "/rec/a.avi"); },
         {"call", "TS_InviteDloadStart", "5", kName, "1", "0", "1", "/rec/a.avi", "=0"}},
        {"device list answer", [] { return TS_RspDeviceList(0, 12, nullptr, 0); },
         {"call", "TS_RspDeviceList", "0", "12", "0", "0", "=1"}},
        {"a count without items is not sent", [] { return TS_RspDeviceList(0, 12, nullptr, 3); },
         {"call", "TS_RspDeviceList", "0", "12", "0", "3", "=0"}},
        {"refused video answer opens no session",
         [] { return TS_RspDeviceVideo(1, kName, 1, 0, 9, 44, nullptr, nullptr); },
         {"call", "TS_RspDeviceVideo", "1", kName, "1", "0", "9", "44", "", "", "=0"}},
        {"video answer opens a live session",
         [&] { return live = TS_RspDeviceVideo(0, kName, 1, 0, 9, 45, &video, nullptr); },
         {"call", "TS_RspDeviceVideo", "0", kName, "1", "0", "9", "45", "H264", "", "=live"}},
    };
    // All calls are made before anything is compared, because the journal is read once at the end.
    for (const CallCase& c : cases)
        c.call();
    // The session handle exists only after the last row has run, so its placeholder answer is
    // replaced here. The row that opens the session must stay last, or the number would be written
    // into another row.
    EXPECT_GT(live, 0);
    cases.back().fields.back() = "=" + std::to_string(live);

    TsFrameInfo info{1, 0, 40.0, 1, 0};
    // The journal is expected to carry the length, 4, and not the bytes of the frame. The same
    // call is repeated after the close to show that only the answer changes, from 1 to 0.
    TS_ReportAVData(live, kName, 1, 0, 0, "abcd", 4, &info);
    TS_CloseDeviceVideo(live);
    TS_ReportAVData(live, kName, 1, 0, 0, "abcd", 4, &info);

    const std::vector<std::string> lines = ReadLines(journal);
    // The three extra lines are the frame, the close and the frame after the close. This has to be
    // an ASSERT, since the checks below index into lines.
    ASSERT_EQ(lines.size(), cases.size() + 3);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Journal::ParseLine(lines[i]), cases[i].fields) << cases[i].what;
    const std::string h = std::to_string(live);
    EXPECT_EQ(Journal::ParseLine(lines[cases.size()]),
              (std::vector<std::string>{"call", "TS_ReportAVData", h, kName, "1", "0", "0", "4", "1", "1", "=1"}));
    EXPECT_EQ(Journal::ParseLine(lines[cases.size() + 1]),
              (std::vector<std::string>{"call", "TS_CloseDeviceVideo", h, "=1"}));
    EXPECT_EQ(Journal::ParseLine(lines[cases.size() + 2]),
              (std::vector<std::string>{"call", "TS_ReportAVData", h, kName, "1", "0", "0", "4", "1", "1", "=0"}))
        << "frames of a closed session go nowhere";
    fs::remove_all(dir);
}

// --- records ----------------------------------------------------------------------

TEST(TsRelayRecords, DeviceEntryPacksIntoTheFixedFormCutAtACharacter)
{
    struct Case {
        const char* what;
        std::string name;
        std::string expected;
    };
    // The limit is counted in GB18030 bytes, not in UTF-8. A hundred characters take 200 bytes and
    // fit. A hundred and thirty would take 260, more than the 255 left beside the terminator. 127
    // take 254, and the one spare byte must stay unused because half a character would not decode.
    std::string hundred, hundredThirty, cut;
    for (int i = 0; i < 100; ++i)
        hundred += "\xE5\x8D\x97"; // 南: 3 bytes UTF-8, 2 bytes GB18030
    for (int i = 0; i < 130; ++i)
        hundredThirty += "\xE5\x8D\x97";
    for (int i = 0; i < 127; ++i)
        cut += "\xE5\x8D\x97"; // 255 bytes of field hold 127 whole characters
    const std::vector<Case> cases = {
        {"plain", "Gate-1", "Gate-1"},
        {"100 characters of 300 bytes fit the 256-byte field", hundred, hundred},
        {"130 characters are cut after 127", hundredThirty, cut},
    };
    for (const Case& c : cases) {
        RelayDevItem item;
        item.Type = 4;
        std::strcpy(item.Ip, "127.0.0.5");
        std::memcpy(item.DevName, c.name.data(), c.name.size());
        std::strcpy(item.Mac, "00:11:22:33:44:55");
        item.ParentIndex = 2;
        item.Index = 7;
        item.State = 3;
        item.StreamFlag = 1;
        RelayDevRecord rec;
        // Filled with a nonzero pattern so that a byte the packing leaves unwritten stands out. On
        // a zeroed record the terminator check below would pass even if nobody wrote the
        // terminator.
        std::memset(&rec, 0xAB, sizeof rec);
        qelm::ts::PackRelayDevItem(item, "SN-0042", &rec);
        EXPECT_EQ(rec.DevName[sizeof rec.DevName - 1], '\0') << c.what;
        EXPECT_STREQ(rec.DevSN, "SN-0042");
        // Reading the record back checks both directions at once; the fixed layout itself is
        // pinned separately after the loop.
        const RelayDevItem back = qelm::ts::UnpackRelayDevItem(rec);
        EXPECT_EQ(std::string(back.DevName), c.expected) << c.what;
        EXPECT_STREQ(back.Ip, "127.0.0.5");
        EXPECT_STREQ(back.Mac, "00:11:22:33:44:55");
        EXPECT_EQ(back.Type, 4);
        EXPECT_EQ(back.ParentIndex, 2);
        EXPECT_EQ(back.Index, 7);
        EXPECT_EQ(back.State, 3);
        EXPECT_EQ(back.StreamFlag, 1);
    }
    // The byte positions a peer reads.
    RelayDevRecord rec{};
    // The four bytes all differ, so finding 0x04 at offset 356 fixes two things together: where
    // the field starts and that its lowest byte comes first.
    rec.SecondStream = 0x01020304;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&rec)[356], 0x04);
}

// TS_Delete has to tell its own allocations from any other pointer and answer 0 for the rest
// without touching them. The mix covers null, the stack, the ordinary heap and an address inside
// one of its own records.
TEST_F(TsRelayTest, DeleteRefusesWhatTheLibraryDidNotGiveOrGotBack)
{
    TsNameRecord onStack{};
    auto* onHeap = new TsNameRecord{};
    auto* ours = qelm::ts::NewRecord<TsNameRecord>();
    // A null owner makes the array stand alone: no record will take it along, so it must be
    // deleted by itself.
    char* array = qelm::ts::NewArray(nullptr, 64);

    EXPECT_EQ(TS_Delete(nullptr, TS_DELETE_RECORD), 0);
    EXPECT_EQ(TS_Delete(&onStack, TS_DELETE_RECORD), 0);
    EXPECT_EQ(TS_Delete(onHeap, TS_DELETE_RECORD), 0);
    // Four bytes into a live record is still refused, because only the address that was handed out
    // counts. The next line then shows that the refusal left the record intact.
    EXPECT_EQ(TS_Delete(reinterpret_cast<char*>(ours) + 4, TS_DELETE_RECORD), 0) << "inside a record";
    EXPECT_EQ(TS_Delete(ours, TS_DELETE_RECORD), 1);
    EXPECT_EQ(TS_Delete(array, TS_DELETE_ARRAY), 1);
    EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline);
    delete onHeap; // still the caller's
}

// An array created with an owner is released together with it, but may also be released earlier.
// Neither order may free it twice or leave it behind.
TEST_F(TsRelayTest, ArraysGoWithTheirRecordUnlessReleasedFirst)
{
    // The handler releases the array first, as it should.
    auto* list = qelm::ts::NewRecord<TsDevListRecord>();
    // Passing the record as owner is what ties the array to it; storing the pointer in pItems only
    // lets the handler find it.
    list->pItems = qelm::ts::NewDevArray(list, 3);
    list->nCount = 3;
    EXPECT_EQ(TS_Delete(list->pItems, TS_DELETE_ARRAY), 1);
    EXPECT_EQ(TS_Delete(list, TS_DELETE_RECORD), 1);

    // The handler forgot the array: it goes with the record, once.
    auto* end = qelm::ts::NewRecord<TsSearchEnd>();
    end->pText = qelm::ts::NewArray(end, 100);
    // The pointer is copied out first because end may not be read once it has been deleted.
    char* text = end->pText;
    EXPECT_EQ(TS_Delete(end, TS_DELETE_RECORD), 1);
    // Answers 0 because the array has already gone with its record; a handler that releases in the
    // wrong order gets a refusal and not a second free.
    EXPECT_EQ(TS_Delete(text, TS_DELETE_ARRAY), 0);
    EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline);
}

// --- delivery to the message window ------------------------------------------------

class CRelayHostWnd : public CWnd {
public:
    // Counts messages that carried records, one for each, even when a message brought two
    // allocations.
    std::atomic<int> handled{0};
    // Adds up the answers of TS_Delete, so it grows only when the library recognises the pointer.
    // A device list with items or an alarm adds 2, which lets this run ahead of handled.
    std::atomic<int> released{0};
    // Plain containers are enough here because the handlers that fill them and the tests that read
    // them run on the UI thread.
    std::vector<std::string> names;
    std::vector<LPARAM> handles;
    std::thread::id handlerThread;
    // What OnLoginCheck returns; the test sets it before each question.
    int loginCheckAnswer = 0;

protected:
    // The handler owns the record it receives and must give it back. The name is copied into a
    // string before the release, since the record may not be read afterwards.
    LRESULT OnVideoReq(WPARAM w, LPARAM l)
    {
        auto* rec = reinterpret_cast<TsVideoRequest*>(w);
        handlerThread = std::this_thread::get_id();
        names.emplace_back(rec->szName);
        handles.push_back(l);
        Release(rec);
        return 0;
    }
    // The array goes first, while the record can still be read to find it. In the reverse order
    // the record would take the array along and the second call would answer 0.
    LRESULT OnDevList(WPARAM w, LPARAM)
    {
        auto* rec = reinterpret_cast<TsDevListRecord*>(w);
        if (rec->pItems)
            released += TS_Delete(rec->pItems, TS_DELETE_ARRAY);
        Release(rec);
        return 0;
    }
    // Both parameters are records here. The one in l is deleted directly and only the other goes
    // through Release, so that one alarm counts as one handled message.
    LRESULT OnAlarm(WPARAM w, LPARAM l)
    {
        released += TS_Delete(reinterpret_cast<void*>(l), TS_DELETE_RECORD);
        Release(reinterpret_cast<void*>(w));
        return 0;
    }
    // The parameters are plain strings and not library records, so nothing is released. They are
    // copied at once, which does not depend on how long the asking side keeps them.
    LRESULT OnLoginCheck(WPARAM w, LPARAM l)
    {
        names.emplace_back(reinterpret_cast<const char*>(w));
        names.emplace_back(reinterpret_cast<const char*>(l));
        return loginCheckAnswer;
    }
    void Release(void* rec)
    {
        ++handled;
        released += TS_Delete(rec, TS_DELETE_RECORD);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CRelayHostWnd, CWnd)
    ON_MESSAGE(WM_TS_VIDEO_REQ, &CRelayHostWnd::OnVideoReq)
    ON_MESSAGE(WM_TS_DEVLIST, &CRelayHostWnd::OnDevList)
    ON_MESSAGE(WM_TS_ALARM, &CRelayHostWnd::OnAlarm)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &CRelayHostWnd::OnLoginCheck)
END_MESSAGE_MAP()

TEST_F(TsRelayTest, RequestReachesTheMessageWindowOnTheUiThread)
{
    CRelayHostWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, CRect(0, 0, 10, 10)));
    TS_SetMsgWnd(wnd.m_hWnd);

    // A separate thread plays the part of the library. It can be joined before any pumping only
    // because the delivery posts the message and returns; if it waited for the handler, the join
    // would block the very thread that runs it.
    std::thread library([] {
        auto* req = qelm::ts::NewRecord<TsVideoRequest>();
        std::strcpy(req->szName, kName);
        req->nStreamType = 1;
        EXPECT_TRUE(qelm::ts::DeliverToWindow(WM_TS_VIDEO_REQ, reinterpret_cast<WPARAM>(req), 31));
    });
    library.join();
    ASSERT_TRUE(PumpUntil([&] { return wnd.handled == 1; }));
    // The record was made on the other thread, so this shows that the handler was moved to the
    // thread that owns the window.
    EXPECT_EQ(wnd.handlerThread, std::this_thread::get_id());
    EXPECT_EQ(wnd.names, std::vector<std::string>{kName});
    EXPECT_EQ(wnd.handles, std::vector<LPARAM>{31});
    EXPECT_EQ(wnd.released, 1);
    // Takes the handle back before the window is destroyed at the end of the scope, so the library
    // is not left with a window that is gone.
    TS_SetMsgWnd(nullptr);
}

struct UndeliveredCase {
    const char* what;
    UINT msg;
    bool withWindow;
    // The expected answer of DeliverToWindow. It also decides who must free the record: the window
    // layer when it was posted, the library itself when it was not.
    bool posted;
};

// Every row must end with no live record, and the counter of the window layer tells which side did
// the freeing. The PTZ request is posted to a window without a handler, so the counter rises by 1.
// The unknown number is refused, so the counter stays put and the library has released the record
// before returning.
TEST_F(TsRelayTest, UndeliveredRecordsAreReleasedOnce)
{
    const std::vector<UndeliveredCase> cases = {
        {"no handler for the message", WM_TS_PTZ, true, true},
        {"an alarm without handler releases both records", WM_TS_ALARM, false, false},
        {"no message window", WM_TS_VIDEO_REQ, false, false},
        {"a number the library does not post", WM_USER + 8001, true, false},
    };
    for (const UndeliveredCase& c : cases) {
        CWnd wnd; // maps nothing
        ASSERT_TRUE(wnd.Create(nullptr, CRect(0, 0, 10, 10)));
        TS_SetMsgWnd(c.withWindow ? wnd.m_hWnd : nullptr);
        // The counter runs on across rows and tests, so only the difference is meaningful.
        const long freedBefore = qelm::UndeliveredPayloadsFreed();
        auto* rec = qelm::ts::NewRecord<TsPtzRequest>();
        // For most messages the second parameter is a plain number. For an alarm it is replaced by
        // a second record, which has to be released as well.
        LPARAM l = 5;
        if (c.msg == WM_TS_ALARM)
            l = reinterpret_cast<LPARAM>(qelm::ts::NewRecord<_ALARM_INFO>());
        EXPECT_EQ(qelm::ts::DeliverToWindow(c.msg, reinterpret_cast<WPARAM>(rec), l), c.posted) << c.what;
        Pump();
        EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline) << c.what;
        EXPECT_EQ(qelm::UndeliveredPayloadsFreed() - freedBefore, c.posted ? 1 : 0) << c.what;
    }
    TS_SetMsgWnd(nullptr);
}

// A record that the library did not allocate must be refused without being freed, since freeing a
// stack object would corrupt memory. A null record is refused too. Pumping before the check makes
// sure no message was queued after all.
TEST_F(TsRelayTest, ForeignRecordIsNeitherPostedNorFreed)
{
    CRelayHostWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, CRect(0, 0, 10, 10)));
    TS_SetMsgWnd(wnd.m_hWnd);
    TsVideoRequest onStack{};
    EXPECT_FALSE(qelm::ts::DeliverToWindow(WM_TS_VIDEO_REQ, reinterpret_cast<WPARAM>(&onStack), 1));
    EXPECT_FALSE(qelm::ts::DeliverToWindow(WM_TS_VIDEO_REQ, 0, 1));
    Pump();
    EXPECT_EQ(wnd.handled, 0);
    TS_SetMsgWnd(nullptr);
}

// Four threads make 1200 deliveries while the UI thread destroys the window in the middle. Each
// record must end up released exactly once, whether a handler took it, the window layer found it
// undelivered or the library refused to post it.
TEST_F(TsRelayTest, StormOfDeliveriesToAWindowDestroyedMeanwhile)
{
    // Created on the heap so that the test chooses the moment of its destruction.
    auto* wnd = new CRelayHostWnd;
    ASSERT_TRUE(wnd->Create(nullptr, CRect(0, 0, 10, 10)));
    TS_SetMsgWnd(wnd->m_hWnd);
    const long freedBefore = qelm::UndeliveredPayloadsFreed();

    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::atomic<int> posted{0};
    std::atomic<int> started{0};
    std::vector<std::thread> library;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // threads run.
        library.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kEach; ++i) {
                bool ok = false;
                // Adding the thread number shifts the rotation: at i = 0 thread 0 sends a video
                // request, thread 1 a device list and thread 2 an alarm, so the kinds are mixed
                // from the start.
                switch ((i + t) % 3) {
                case 0: {
                    auto* req = qelm::ts::NewRecord<TsVideoRequest>();
                    std::strcpy(req->szName, kName);
                    ok = qelm::ts::DeliverToWindow(WM_TS_VIDEO_REQ, reinterpret_cast<WPARAM>(req), i);
                    break;
                }
                case 1: {
                    auto* list = qelm::ts::NewRecord<TsDevListRecord>();
                    // Gives 1 to 4 items, so a list is never empty and each one carries an array
                    // to release.
                    list->nCount = 1 + i % 4;
                    list->pItems = qelm::ts::NewDevArray(list, list->nCount);
                    ok = qelm::ts::DeliverToWindow(WM_TS_DEVLIST, reinterpret_cast<WPARAM>(list), 3);
                    break;
                }
                // Two records travel in one message, which still counts as one posted delivery.
                default: {
                    auto* name = qelm::ts::NewRecord<TsNameRecord>();
                    auto* alarm = qelm::ts::NewRecord<_ALARM_INFO>();
                    ok = qelm::ts::DeliverToWindow(WM_TS_ALARM, reinterpret_cast<WPARAM>(name),
                                                   reinterpret_cast<LPARAM>(alarm));
                    break;
                }
                }
                if (ok)
                    ++posted;
            }
        });
    }
    // Let some be handled, then destroy the window while the rest arrive.
    ASSERT_TRUE(PumpUntil([&] { return wnd->handled >= 50; }));
    // Both counters are members of the window and have to be read before it is deleted. No handler
    // can run in between, because handlers run on this thread.
    const int handledBeforeDestroy = wnd->handled;
    const int releasedBeforeDestroy = wnd->released;
    delete wnd;
    // The threads are joined before the last pump so that no further message can arrive behind it.
    for (auto& t : library)
        t.join();
    Pump();

    EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline) << "every record released";
    // Whatever was posted was either handled or released by the window layer.
    EXPECT_EQ(handledBeforeDestroy + (qelm::UndeliveredPayloadsFreed() - freedBefore), posted.load());
    // Handled counts messages and released counts allocations, at least one for each message, so
    // the second may be larger but never smaller.
    EXPECT_GE(releasedBeforeDestroy, handledBeforeDestroy);
    TS_SetMsgWnd(nullptr);
}

TEST_F(TsRelayTest, LoginCheckIsAskedOfTheWindow)
{
    CRelayHostWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, CRect(0, 0, 10, 10)));
    // Asked directly on the UI thread, which works because without a window there is nobody to
    // wait for. The answer 1 means refused.
    EXPECT_EQ(qelm::ts::AskLoginCheck("admin", "ABC"), 1) << "no window: refused";
    TS_SetMsgWnd(wnd.m_hWnd);
    for (int answer : {0, 1}) {
        wnd.loginCheckAnswer = answer;
        // A value neither answer uses, so that an answer of 0 can be told from no answer yet.
        std::atomic<int> got{-1};
        // The question waits for the handler on the UI thread, so it is asked from another thread
        // while this one pumps.
        std::thread peer([&] { got = qelm::ts::AskLoginCheck("admin", "ABC"); });
        ASSERT_TRUE(PumpUntil([&] { return got != -1; }));
        peer.join();
        EXPECT_EQ(got, answer);
    }
    // Two questions with two strings each; the one asked without a window left no trace.
    EXPECT_EQ(wnd.names, (std::vector<std::string>{"admin", "ABC", "admin", "ABC"}));
    TS_SetMsgWnd(nullptr);
}

// --- callbacks -----------------------------------------------------------------------

struct Recorder {
    // Guards threads and items, which the library's thread appends to while the test may be
    // reading.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::string> items;
    // Atomic so that it can be read without taking the lock.
    std::atomic<int> calls{0};

    // The thread id and the text are stored at the same position in both lists, so each item can
    // be traced to the thread it ran on.
    void Add(const std::string& item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        items.push_back(item);
        ++calls;
    }
};

// Folds the arguments into one string, so that a whole sequence of calls can be compared as a
// list. The data is taken by its length and not up to a terminator; the user pointer is the
// Recorder given at registration.
int RealData(const char* name, int stream, int channel, int kind, const char* data, int len,
             const TsFrameInfo* info, void* user)
{
    static_cast<Recorder*>(user)->Add(std::string(name) + "/" + std::to_string(stream) + "/" +
                                      std::to_string(channel) + "/" + std::to_string(kind) + "/" +
                                      std::string(data, static_cast<std::size_t>(len)) + "/" +
                                      std::to_string(info->nSeq));
    return 1;
}

int ReplayData(int login, const TsReplayKey*, int, int, int kind, const char*, int len, const TsFrameInfo*,
               const char* path, void* user)
{
    static_cast<Recorder*>(user)->Add("R" + std::to_string(login) + path + ":" + std::to_string(kind) + ":" +
                                      std::to_string(len));
    return 1;
}

// The video parameters may be null, which is written as a dash.
int ByDateData(int login, const char* name, int channel, int, const char*, int, const TsFrameInfo*,
               const VideoParam* video, const AudioParam*, int newFile, int, int startSec, void* user)
{
    static_cast<Recorder*>(user)->Add("D" + std::to_string(login) + name + ":" + std::to_string(channel) + ":" +
                                      (video ? video->codecName : "-") + ":" + std::to_string(newFile) + ":" +
                                      std::to_string(startSec));
    return 1;
}

int DownloadData(int login, const char*, int, int, int, const char*, int len, int64_t received, int64_t total,
                 const char* path, void* user)
{
    static_cast<Recorder*>(user)->Add("L" + std::to_string(login) + path + ":" + std::to_string(len) + ":" +
                                      std::to_string(received) + "/" + std::to_string(total));
    return 1;
}

// Registers all five callbacks, feeds each kind of data and expects the calls in the order of
// feeding, on a thread other than the UI thread.
TEST_F(TsRelayTest, CallbacksRunOnTheLibraryThreadWithTheirData)
{
    Recorder rec;
    TS_SetRealDataCallback(RealData, kName, 1, 2, &rec);
    TS_SetRealReplayCallback(ReplayData, &rec);
    TS_SetReplayByDateCallback(ByDateData, &rec);
    TS_SetDownloadRealDataCallback(DownloadData, &rec);
    TS_SetGetUserIdCallback(
        [](const char* name, void* user) {
            static_cast<Recorder*>(user)->Add(std::string("U") + name);
            return 12;
        },
        &rec);

    TsFrameInfo info{1, 0, 80.0, 5, 0};
    VideoParam video{};
    std::strcpy(video.codecName, "H264");
    TsReplayKey key{};
    ASSERT_TRUE(qelm::ts::FeedRealData(kName, 1, 2, 0, "frame", 5, info));
    // Answers true although nobody listens to stream 0: the feed only says that the library took
    // the data. The item is missing from the expected list.
    ASSERT_TRUE(qelm::ts::FeedRealData(kName, 0, 2, 0, "other stream", 12, info)); // nobody registered
    ASSERT_TRUE(qelm::ts::FeedReplayData(3, key, 1, "abc", 3, info, "/r/a.avi"));
    ASSERT_TRUE(qelm::ts::FeedReplayDataByDate(3, kName, 2, 0, "abcd", 4, info, &video, nullptr, 1, 600, 3600));
    // The total is 2 to the power of 32 plus 10. Cut to 32 bits it would read 10, the same as the
    // received count, so the expected text proves that it passes at full width.
    ASSERT_TRUE(qelm::ts::FeedDownloadData(3, kName, 0, 0, "0123456789", 10, 10, 4294967306LL, "/r/b.avi"));
    // Besides checking the answer, this serves as the barrier: the question goes through the same
    // queue, so everything fed before it has been recorded when it returns.
    EXPECT_EQ(qelm::ts::QueryUserId(kName), 12);

    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.items, (std::vector<std::string>{
                             std::string(kName) + "/1/2/0/frame/5",
                             "R3/r/a.avi:1:3",
                             "D3" + std::string(kName) + ":2:H264:1:3600",
                             "L3/r/b.avi:10:10/4294967306",
                             "U" + std::string(kName),
                         }));
    for (const std::thread::id& id : rec.threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "a callback ran on the UI thread";
}

// A callback held inside until the test lets it go.
struct RelayGate {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by the mutex and never reset, so once the gate is open later calls pass straight
    // through.
    bool open = false;
    // Counted before the wait, so entered at 1 with returned at 0 means that a callback is being
    // held inside.
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};

    void Pass()
    {
        ++entered;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open; });
        ++returned;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// This and the three functions after it do the same thing; they differ only in the signature their
// registration demands.
int GatedRealData(const char*, int, int, int, const char*, int, const TsFrameInfo*, void* user)
{
    static_cast<RelayGate*>(user)->Pass();
    return 1;
}

int GatedReplay(int, const TsReplayKey*, int, int, int, const char*, int, const TsFrameInfo*, const char*,
                void* user)
{
    static_cast<RelayGate*>(user)->Pass();
    return 1;
}

int GatedByDate(int, const char*, int, int, const char*, int, const TsFrameInfo*, const VideoParam*,
                const AudioParam*, int, int, int, void* user)
{
    static_cast<RelayGate*>(user)->Pass();
    return 1;
}

int GatedDownload(int, const char*, int, int, int, const char*, int, int64_t, int64_t, const char*, void* user)
{
    static_cast<RelayGate*>(user)->Pass();
    return 1;
}

struct CloseCase {
    const char* what;
    std::function<void(RelayGate*)> registerCb;
    // Returns whether the library took the data, not whether a callback was run for it.
    std::function<bool()> feed;
    std::function<void()> close;
    std::function<void()> reopen; // null: nothing reopens it
};

// Each row holds one callback inside the gate, queues more data behind it and then closes the
// registration or session. The close must wait for the running call, and nothing queued before it
// or fed after it may reach the callback.
TEST_F(TsRelayTest, NothingIsCalledOnceARegistrationOrSessionIsGone)
{
    const TsFrameInfo info{};
    const TsReplayKey key{};
    const std::vector<CloseCase> cases = {
        {"live channel closed by the client",
         [](RelayGate* g) { TS_SetRealDataCallback(GatedRealData, kName, 1, 0, g); },
         [&] { return qelm::ts::FeedRealData(kName, 1, 0, 0, "f", 1, info); },
         [] { TS_InviteCloseDeviceVideo(4, kName, 1, 0); }, nullptr},
        {"live callback removed",
         [](RelayGate* g) { TS_SetRealDataCallback(GatedRealData, kName, 0, 3, g); },
         [&] { return qelm::ts::FeedRealData(kName, 0, 3, 0, "f", 1, info); },
         [] { TS_SetRealDataCallback(nullptr, kName, 0, 3, nullptr); }, nullptr},
        {"replay stopped",
         [](RelayGate* g) { TS_SetRealReplayCallback(GatedReplay, g); },
         [&] { return qelm::ts::FeedReplayData(4, key, 0, "f", 1, info, "/r/x.avi"); },
         [&] { TS_InviteReplayStop(4, &key, 0, 0, "/r/x.avi"); },
         [] { TS_InviteReplayStart(4, kName, 1, 0, 1, "/r/x.avi"); }},
        {"by-date replay stopped",
         [](RelayGate* g) { TS_SetReplayByDateCallback(GatedByDate, g); },
         [&] {
             return qelm::ts::FeedReplayDataByDate(4, kName, 1, 0, "f", 1, info, nullptr, nullptr, 0, 0, 0);
         },
         [] { TS_InviteReplayStopByDate(4, kName, 1); },
         [] { TS_InviteReplayStartByDate(4, kName, 1, 46361.0, 0); }},
        {"download stopped",
         [](RelayGate* g) { TS_SetDownloadRealDataCallback(GatedDownload, g); },
         [&] { return qelm::ts::FeedDownloadData(4, kName, 0, 0, "f", 1, 1, 10, "/r/y.avi"); },
         [] { TS_InviteDloadStop(4, kName, 1, 0, "/r/y.avi"); },
         [] { TS_InviteDloadStart(4, kName, 1, 0, 1, "/r/y.avi"); }},
        {"replay callback removed",
         [](RelayGate* g) { TS_SetRealReplayCallback(GatedReplay, g); },
         [&] { return qelm::ts::FeedReplayData(4, key, 0, "f", 1, info, "/r/z.avi"); },
         [] { TS_SetRealReplayCallback(nullptr, nullptr); }, nullptr},
        {"parent server logged out",
         [](RelayGate* g) { TS_SetDownloadRealDataCallback(GatedDownload, g); },
         [&] { return qelm::ts::FeedDownloadData(6, kName, 0, 0, "f", 1, 1, 10, "/r/v.avi"); },
         [] { TS_LoginOut(6); }, nullptr},
    };
    for (const CloseCase& c : cases) {
        RelayGate gate;
        c.registerCb(&gate);
        // One of the five enters the callback and stays there; the other four wait in the queue.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(c.feed()) << c.what;
        ASSERT_TRUE(PumpUntil([&] { return gate.entered == 1; })) << c.what;

        // The first call is inside its callback; the close must wait it out
        // and drop the four queued behind it.
        std::thread opener([&] {
            // The close blocks this thread, so another one has to open the gate. The delay gives
            // the close time to begin waiting; without it the callback could be over before the
            // close starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.Open();
        });
        c.close();
        EXPECT_EQ(gate.returned, 1) << c.what << ": the close returned while the callback ran";
        opener.join();
        // The data is still accepted after the close, but must be dropped on its way to the
        // callback.
        ASSERT_TRUE(c.feed()) << c.what;
        // Without the barrier the next check could pass simply because the library's thread had
        // not reached the item yet.
        DrainCallbackThread();
        EXPECT_EQ(gate.entered, 1) << c.what << ": called after the close";

        if (c.reopen) {
            c.reopen();
            ASSERT_TRUE(c.feed());
            DrainCallbackThread();
            // Exactly one more call, from 1 to 2: the new session gets its own data, and the items
            // dropped earlier do not come back. The gate is still open, so this call is not held.
            EXPECT_EQ(gate.entered, 2) << c.what << ": a new session of the same name is delivered";
        }
        // The gate lives on the stack of this iteration, so a callback that still held its address
        // would point to a dead object in the next one.
        TS_SetRealReplayCallback(nullptr, nullptr);
        TS_SetReplayByDateCallback(nullptr, nullptr);
        TS_SetDownloadRealDataCallback(nullptr, nullptr);
    }
}

// The by-date callback sends to a page window (the player stop); the UI
// thread stopping the library meanwhile must not deadlock with it.
constexpr UINT WM_TEST_PLAYER_STOP = WM_USER + 6001;

class CPageWnd : public CWnd {
public:
    std::atomic<int> stops{0};

protected:
    // Runs on the UI thread while the sender waits inside SendMessage, so a raised count means
    // that the thread was able to serve the call.
    LRESULT OnPlayerStop(WPARAM, LPARAM)
    {
        ++stops;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CPageWnd, CWnd)
    ON_MESSAGE(WM_TEST_PLAYER_STOP, &CPageWnd::OnPlayerStop)
END_MESSAGE_MAP()

struct SendingCallback {
    RelayGate gate;
    HWND page = nullptr;
};

// SendMessage returns only after the UI thread has run the handler, so this callback cannot finish
// while that thread is blocked. The gate counts it as returned before the send, so the page's
// stops tell whether the send was served.
int SendingByDate(int, const char*, int, int, const char*, int, const TsFrameInfo*, const VideoParam*,
                  const AudioParam*, int, int, int, void* user)
{
    auto* s = static_cast<SendingCallback*>(user);
    s->gate.Pass();
    SendMessage(s->page, WM_TEST_PLAYER_STOP, 0, 0);
    return 1;
}

// The stop waits for a callback that itself waits for the thread doing the stopping. This ends
// only if the stop keeps serving sent messages while it waits.
TEST_F(TsRelayTest, StopWaitsOutACallbackThatSendsToTheUiThread)
{
    CPageWnd page;
    ASSERT_TRUE(page.Create(nullptr, CRect(0, 0, 10, 10)));
    SendingCallback cb;
    cb.page = page.m_hWnd;
    TS_SetReplayByDateCallback(SendingByDate, &cb);
    const TsFrameInfo info{};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(qelm::ts::FeedReplayDataByDate(4, kName, 1, 0, "f", 1, info, nullptr, nullptr, 0, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return cb.gate.entered == 1; }));
    cb.gate.Open(); // it now sends to this thread, which is about to stop the library
    // Answers 0 because no service was started, yet it still waits for the running callback. The
    // checks below follow without any pumping, so the message must have been handled within this
    // call.
    EXPECT_EQ(TS_StopTS(), 0);
    EXPECT_EQ(page.stops, 1);
    EXPECT_EQ(cb.gate.returned, 1);
    EXPECT_EQ(cb.gate.entered, 1) << "what was queued behind it is dropped";

    // The library serves callbacks again after a stop.
    ASSERT_TRUE(qelm::ts::FeedReplayDataByDate(4, kName, 1, 0, "f", 1, info, nullptr, nullptr, 0, 0, 0));
    // Pumping is needed again because this callback too sends to the page; the gate is already
    // open and does not hold it.
    ASSERT_TRUE(PumpUntil([&] { return page.stops == 2; }));
}

TEST_F(TsRelayTest, ReleasedLibraryTakesNoMedia)
{
    Recorder rec;
    TS_SetRealDataCallback(RealData, kName, 1, 0, &rec);
    TS_Release();
    // False here means the library takes nothing at all, unlike data without a listener, which is
    // accepted and dropped.
    EXPECT_FALSE(qelm::ts::FeedRealData(kName, 1, 0, 0, "f", 1, TsFrameInfo{}));
    // Without a running library the question is answered with 0 and does not wait.
    EXPECT_EQ(qelm::ts::QueryUserId(kName), 0);
    TS_Init();
    ASSERT_TRUE(qelm::ts::FeedRealData(kName, 1, 0, 0, "f", 1, TsFrameInfo{}));
    // Makes sure the accepted item has been processed, so that a count of 0 means it was dropped
    // and not merely late.
    DrainCallbackThread();
    EXPECT_EQ(rec.calls, 0) << "the release forgot the registration";
}

} // namespace
