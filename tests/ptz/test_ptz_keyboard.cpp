// The serial PTZ keyboard on a real line: a pseudo-terminal's slave is linked
// as "COM3" in the folder the port variable names, the test plays the
// keyboard on the master, and QSerialPort and the reader thread run for real.
// Plus the parameter texts, the cutting into pieces and the lock's waits.
#include "core/helpers.h"
#include "core/log.h"
#include "ptz/ptz_keyboard_text.h"
#include "ptz/ptz_keyboard.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/wait_for.h"

namespace {

// Whether this kernel's pseudo-terminals keep a control-flag setting (some
// take only eight data bits and no parity).
bool PtyTakes(tcflag_t mask, tcflag_t value)
{
    // Tries the setting on a throwaway pseudo-terminal and reads it back. Tests ask this first, so
    // they expect from the device only what this kernel can keep.
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0)
        return false;
    termios t{};
    tcgetattr(s, &t);
    // Only the bits under the mask change; the rest of the flags stay as the system set them.
    t.c_cflag = (t.c_cflag & ~mask) | value;
    bool ok = tcsetattr(s, TCSANOW, &t) == 0;
    // tcsetattr reports success when it could make any of the changes, so its result proves
    // nothing about this one. The flags are read again and compared.
    ok = ok && tcgetattr(s, &t) == 0 && (t.c_cflag & mask) == value;
    ::close(s);
    ::close(m);
    return ok;
}
bool PtyTakesParity()
{
    return PtyTakes(PARENB, PARENB);
}

// The reference line, used as file content and as expected result. Parsed, it gives 1, 3, 9600, 8,
// 2, 2, 0: stop bits 20 become code 2, EVEN becomes 2 and NONE becomes 0.
const char* const kLine = "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE";

// ---------------------------------------------------------------------------
// Parameter texts

TEST(KeyboardParams, TextsAsTheReaderTakesThem)
{
    // The last three values are codes. Stop bits 10, 15 and 20 give 0, 1 and 2; ODD, EVEN, MARK
    // and SPACE give 1 to 4; HARDWARE and SOFTWARE give 1 and 2. A text that is not known exactly,
    // such as "even" or "EVEN=x", gives 0.
    struct Case {
        const char* text;
        int result;
        // The number of pieces between commas, which must be exactly 7. A comma at the end makes
        // an eighth, empty piece, and an empty text is still one piece. A piece without "=" gives
        // -1 in place of a count.
        int count;
        KbParams want;
    } cases[] = {
        {kLine, 0, 7, {1, 3, 9600, 8, 2, 2, 0}},
        {"Switch=0,COMPort=12,BandRate=2400,DataBits=7,StopBits=15,Verify=ODD,FlowControl=SOFTWARE", 0, 7,
         {0, 12, 2400, 7, 1, 1, 2}},
        {"Switch=1,COMPort=1,BandRate=4800,DataBits=5,StopBits=10,Verify=MARK,FlowControl=HARDWARE", 0, 7,
         {1, 1, 4800, 5, 0, 3, 1}},
        {"Switch=1,COMPort=3abc,BandRate=x,DataBits=8,StopBits=2,Verify=SPACE,FlowControl=NONE\r\n", 0, 7,
         {1, 3, 0, 8, 0, 4, 0}},
        // Taken by position, not by key; the value after the first "=".
        {"a=1,b=2,c=19200,d=6,e=20,f=EVEN=x,g=NONE", 0, 7, {1, 2, 19200, 6, 2, 0, 0}},
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN", -1, 6, {}},
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE,", -1, 8, {}},
        {"Switch=1,COMPort=3,BandRate=9600,DataBits 8,StopBits=20,Verify=EVEN,FlowControl=NONE", -1, -1, {}},
        {"", -1, 1, {}},
        {"Switch=99999999999999,COMPort=-4,BandRate=9600,DataBits=8,StopBits=20,Verify=even,FlowControl=NONE", 0, 7,
         {2147483647, -4, 9600, 8, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sevens show whether the parser wrote anything: after a failure all seven must still
        // be there, so a bad text never leaves half of its values behind.
        KbParams p{7, 7, 7, 7, 7, 7, 7};
        // 99 is no expected count, so the parser has to set it on failure as well.
        int count = 99;
        EXPECT_EQ(ParseKeyboardParams(c.text, p, &count), c.result);
        EXPECT_EQ(count, c.count);
        const KbParams want = c.result == 0 ? c.want : KbParams{7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(p.Switch, want.Switch);
        EXPECT_EQ(p.COMPort, want.COMPort);
        EXPECT_EQ(p.BandRate, want.BandRate);
        EXPECT_EQ(p.DataBits, want.DataBits);
        EXPECT_EQ(p.StopBits, want.StopBits);
        EXPECT_EQ(p.Parity, want.Parity);
        EXPECT_EQ(p.FlowControl, want.FlowControl);
    }
}

TEST(KeyboardParams, ThePagesReadStopsAtTheFirstMismatch)
{
    // The page's read goes by the exact keys, unlike the parser above, and counts the fields it
    // got. With COMPort=3abc it takes the 3, then meets "abc" where ",BandRate=" must stand, and
    // stops at 2 fields with the rest zero or empty.
    struct Case {
        // Nine characters of a text are kept. EVENEVENEVEN becomes EVENEVENE, and the leftover
        // "VEN" blocks the next key, so the count is 6. The overlong flow text is cut as well but
        // still counts, because nothing has to follow it. An empty Verify matches nothing and ends
        // the read at 5.
        const char* text;
        int matched, Switch, COMPort, BandRate, DataBits, StopBits;
        const char* verify;
        const char* flow;
    } cases[] = {
        {kLine, 7, 1, 3, 9600, 8, 20, "EVEN", "NONE"},
        {"Switch=1,COMPort=3abc,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE", 2, 1, 3, 0, 0, 0,
         "", ""},
        {"Switch=1,COMPort=7", 2, 1, 7, 0, 0, 0, "", ""},
        {"Switch=x", 0, 0, 0, 0, 0, 0, "", ""},
        {"", 0, 0, 0, 0, 0, 0, "", ""},
        // Texts longer than the page keeps: the rest does not match.
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVENEVENEVEN,FlowControl=NONE", 6, 1, 3,
         9600, 8, 20, "EVENEVENE", ""},
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=NONE,FlowControl=SOFTWARESOFTWARE", 7, 1, 3,
         9600, 8, 20, "NONE", "SOFTWARES"},
        {"Switch=0,COMPort=2,BandRate=19200,DataBits=5,StopBits=15,Verify=,FlowControl=NONE", 5, 0, 2, 19200, 5, 15,
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KbPageFields f = ReadKbPageText(c.text);
        EXPECT_EQ(f.matched, c.matched);
        EXPECT_EQ(f.Switch, c.Switch);
        EXPECT_EQ(f.COMPort, c.COMPort);
        EXPECT_EQ(f.BandRate, c.BandRate);
        EXPECT_EQ(f.DataBits, c.DataBits);
        EXPECT_EQ(f.StopBits, c.StopBits);
        EXPECT_STREQ(f.Verify, c.verify);
        EXPECT_STREQ(f.FlowControl, c.flow);
    }
}

TEST(KeyboardParams, TheLineThePageBuildsIsBounded)
{
    // The builder takes the stop bits as the file writes them, 20, not as the parser's code 2. The
    // port is text, so "3abc" below passes through unchanged.
    EXPECT_EQ(BuildKbLine(1, "3", 9600, 8, 20, "EVEN", "NONE"), kLine);
    EXPECT_EQ(BuildKbLine(0, "3abc", 0, 0, 0, "", ""),
              "Switch=0,COMPort=3abc,BandRate=0,DataBits=0,StopBits=0,Verify=,FlowControl=");
    // Far too long on purpose, in the port and in the parity text; the whole line still has to
    // stay under 512 characters.
    const std::string line = BuildKbLine(1, std::string(5000, '9'), 9600, 8, 20, std::string(600, 'V'), "NONE");
    EXPECT_LT(line.size(), 512u);
    // The port is cut before the line is put together, so the next key still follows it. Cutting
    // the finished line would have lost everything after the port.
    EXPECT_NE(line.find("COMPort=" + std::string(kKbPortTextMax, '9') + ",BandRate"), std::string::npos);
}

TEST(KeyboardParams, PortPaths)
{
    QTemporaryDir dir;
    {
        // With a folder set, the port number is used as it is: port 3 is COM3 in that folder.
        qelmtest::ScopedEnv env(kComDirVariable, dir.path().toLocal8Bit().constData());
        EXPECT_EQ(KbPortPath(3), dir.path().toStdString() + "/COM3");
        EXPECT_EQ(KbPortPath(255), dir.path().toStdString() + "/COM255");
        // Outside 1..255 there is no path, and the empty text tells the caller so.
        EXPECT_EQ(KbPortPath(0), "");
        EXPECT_EQ(KbPortPath(256), "");
        EXPECT_EQ(KbPortPath(-1), "");
    }
    // Without the variable the system's serial devices are used. They count from 0, so port 3
    // becomes ttyS2.
    qelmtest::ScopedEnv none(kComDirVariable, nullptr);
    EXPECT_EQ(KbPortPath(1), "/dev/ttyS0");
    EXPECT_EQ(KbPortPath(3), "/dev/ttyS2");
}

// ---------------------------------------------------------------------------
// Pieces

std::string Data(const _KB_DATA& d)
{
    // Cuts out the hex digits between the data tags; the 6 skips the opening tag itself. The text
    // must hold both tags.
    const std::string t = d.text;
    const auto a = t.find("<data>") + 6;
    return t.substr(a, t.find("</data>") - a);
}

TEST(KeyboardPieces, BlocksAreCutFirstTheRestThenSixteens)
{
    // The remainder of a division by 16 comes first, then full sixteens: 40 bytes give 8, 16, 16,
    // while 48 leave no remainder and give three full pieces.
    struct Case {
        int n;
        std::vector<int> sizes;
    } cases[] = {{1, {1}}, {16, {16}}, {17, {1, 16}}, {33, {1, 16, 16}}, {48, {16, 16, 16}}, {40, {8, 16, 16}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<std::uint8_t> bytes(std::size_t(c.n));
        // The step of 7 makes neighbouring bytes differ and wraps past 255 without repeating
        // within a block, so a shifted or swapped piece cannot pass unnoticed.
        for (int i = 0; i < c.n; ++i)
            bytes[std::size_t(i)] = std::uint8_t(i * 7 + 1);
        const auto pieces = CutKeyboardBlock(bytes.data(), c.n);
        ASSERT_EQ(pieces.size(), c.sizes.size());
        // Where the current piece starts in the block; it grows by each piece's size, so the
        // checks also prove that no byte is skipped or doubled.
        int at = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            EXPECT_EQ(pieces[k].length, c.sizes[k]);
            std::string hex;
            // Two hex digits and the terminating zero.
            char two[3];
            for (int i = 0; i < c.sizes[k]; ++i) {
                EXPECT_EQ(pieces[k].raw[i], bytes[std::size_t(at + i)]);
                std::snprintf(two, sizeof two, "%02x", bytes[std::size_t(at + i)]);
                hex += two;
            }
            EXPECT_EQ(Data(pieces[k]), hex);
            at += c.sizes[k];
        }
    }
    // A null block or a length of 0 gives no pieces at all, not an empty one.
    EXPECT_TRUE(CutKeyboardBlock(nullptr, 5).empty());
    EXPECT_TRUE(CutKeyboardBlock(reinterpret_cast<const std::uint8_t*>("x"), 0).empty());
    // The complete text once, to the character. 0x0A must come out as "0a", lower case and with
    // its leading zero, or two bytes could not be told from one.
    const std::uint8_t two[] = {0x0A, 0xFF};
    EXPECT_STREQ(MakeKbData(two, 2).text, "<xml>\n<cmd>trans</cmd>\n<data>0aff</data>\n</xml>");
}

// ---------------------------------------------------------------------------
// CRWLock

TEST(KeyboardLock, WaitTimesAreClamped)
{
    // Zero and negative times mean the default of 1000; positive ones are brought into 20..10000,
    // so 1 becomes 20 and 10001 becomes 10000.
    const int cases[][2] = {{0, 1000}, {-5, 1000}, {1, 20}, {19, 20}, {20, 20}, {500, 500}, {10000, 10000},
                            {10001, 10000}, {2000000, 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(CRWLock(c[0]).WaitTime(), c[1]) << c[0];
}

TEST(KeyboardLock, AWriterWaitsForReadersAndReadersForAWriter)
{
    // 20 ms is the shortest wait the lock takes, so the sleeps below cover several of its rounds.
    CRWLock lock(20);
    lock.LockRead();
    lock.LockRead(); // readers share
    // 0 while the writer waits, 1 once it is inside, 2 just before it leaves.
    std::atomic<int> writer{0};
    std::thread w([&] {
        lock.LockWrite();
        writer = 1;
        // Keeps the lock long enough for the main thread to ask for it meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writer = 2;
        lock.UnlockWrite();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(writer.load(), 0); // many wait-time rounds later, still waiting: no wait fails
    lock.UnlockRead();
    // One of the two readers is still inside, so the writer must not have entered yet.
    EXPECT_EQ(writer.load(), 0);
    lock.UnlockRead();
    // The writer has to be inside before the read lock is asked for. Otherwise the main thread
    // could get in ahead of it and find 0.
    while (writer.load() == 0)
        std::this_thread::yield();
    lock.LockRead(); // waits until the writer is done
    // The 2 is stored before the writer unlocks, so a reader that sees anything else was let in
    // too early.
    EXPECT_EQ(writer.load(), 2);
    lock.UnlockRead();
    w.join();
}

TEST(KeyboardLock, ManyThreadsNeverSeeAWriterAndAnotherHolder)
{
    CRWLock lock(20);
    std::atomic<int> readers{0}, writers{0}, faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // A third of the rounds write. Adding the thread's number shifts the pattern, so
                // at a given round some threads write while others read.
                if ((t + i) % 3 == 0) {
                    lock.LockWrite();
                    // fetch_add returns the value from before, so anything but 0 means that
                    // another writer was already inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        ++faults;
                    // The counter goes down while the lock is still held. After the unlock, the
                    // next holder could see the old value and report a fault that never happened.
                    writers.fetch_sub(1);
                    lock.UnlockWrite();
                } else {
                    lock.LockRead();
                    readers.fetch_add(1);
                    // Readers may overlap each other, so a reader looks for writers alone.
                    if (writers.load() != 0)
                        ++faults;
                    readers.fetch_sub(1);
                    lock.UnlockRead();
                }
            }
        });
    for (auto& th : threads)
        th.join();
    // Checked after all threads have joined, so no late fault is missed.
    EXPECT_EQ(faults.load(), 0);
}

// ---------------------------------------------------------------------------
// The reader on a pseudo-terminal

class KeyboardLine : public ::testing::Test {
protected:
    // Puts the log, the port link and the parameter file into one temporary folder. The port
    // variable has to name it before a reader opens COM3, and the log has to be open before the
    // tests search it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_log = m_dir.path().toStdString() + "/clientlog.txt";
        CloseLog();
        ASSERT_EQ(OpenLog(m_log.c_str()), 0);
        m_env = std::make_unique<qelmtest::ScopedEnv>(kComDirVariable, m_dir.path().toLocal8Bit().constData());
        OpenPty();
        // A folder of this process: test programs run side by side.
        SetKeyboardParamsDir(m_dir.path().toStdString());
        m_file = CPTZKeyboardCtrl::ParamsFilePath();
        // remove_all, because one test puts a directory in the file's place.
        std::filesystem::remove_all(m_file);
    }
    void TearDown() override
    {
        // The controller goes first, while the line, the file and the list of texts that its
        // reader works with still exist.
        m_ctrl.reset();
        // A test that closes the master itself sets -1, so the same number is not closed a second
        // time.
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
        std::filesystem::remove_all(m_file);
        SetKeyboardParamsDir({});
        CloseLog();
    }

    void OpenPty()
    {
        char name[256] = {};
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        // Raw master side: the bytes go through unchanged.
        termios t{};
        tcgetattr(m_slave, &t);
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
        m_slaveName = name;
        const std::string link = m_dir.path().toStdString() + "/COM3";
        // create_symlink fails on a name that exists, so an old link is removed first.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(m_slaveName, link);
        // The test's own slave handle makes the master see the reader's
        // open and close; keep it closed so POLLHUP tells the reader let go.
        ::close(m_slave);
        // Marks the handle as closed for TearDown.
        m_slave = -1;
    }

    void WriteFile(const std::string& text) { std::ofstream(m_file, std::ios::binary | std::ios::trunc) << text; }

    // Writes the file and builds a new controller, but starts no reader: that is left to
    // StartHandleKCMsg, so a test can still change or remove the file in between.
    void Start(const std::string& text = kLine)
    {
        WriteFile(text);
        m_ctrl = std::make_unique<CPTZKeyboardCtrl>([this](const char* t) {
            // The callback comes from the reader's thread while the test reads the same list, so
            // both sides take the mutex. What is stored is a copy of the hex digits, not the
            // pointer.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(Data2(t));
        });
    }
    static std::string Data2(const std::string& t)
    {
        const auto a = t.find("<data>") + 6;
        return t.substr(a, t.find("</data>") - a);
    }
    // Returns a copy taken under the lock, so a test can walk through it while the reader goes on
    // adding.
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    // Looks every 10 ms and gives up after about 20 s. More than n texts also count as success, so
    // tests that need an exact number check it afterwards.
    bool WaitTexts(std::size_t n, int ms = 20000)
    {
        for (int i = 0; i < ms / 10; ++i) {
            if (Texts().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The reader opens the port on its own thread some time after the start, so the open state has
    // to be waited for.
    bool WaitPortOpen(int ms = 20000)
    {
        for (int i = 0; i < ms / 10 && !m_ctrl->IsPortOpen(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_ctrl->IsPortOpen();
    }
    // True once the master sees no slave open (the reader let go of the port).
    bool MasterHangsUp()
    {
        pollfd p{m_master, POLLIN, 0};
        // POLLHUP is reported without being asked for. The timeout of 0 makes this a look at the
        // present state, not a wait.
        return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP);
    }
    void Play(const std::vector<std::uint8_t>& bytes)
    {
        // One write for the whole block; how the reader then receives it is up to the line.
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string Log()
    {
        // Lines still held in memory are written out first, or a search could miss the latest
        // ones.
        FlushLog();
        return qelmtest::ReadAll(m_log);
    }
    std::vector<std::string> LogLinesWith(const std::string& part)
    {
        std::vector<std::string> out;
        std::string all = Log(), line;
        std::size_t at = 0;
        while (at < all.size()) {
            const auto end = all.find('\n', at);
            // Without a final line feed, end is npos and substr takes the rest, so an unfinished
            // last line is searched too.
            line = all.substr(at, end - at);
            if (line.find(part) != std::string::npos)
                out.push_back(line);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return out;
    }

    QTemporaryDir m_dir;
    std::string m_log, m_file, m_slaveName;
    std::unique_ptr<qelmtest::ScopedEnv> m_env;
    int m_master = -1, m_slave = -1;
    // Declared before the mutex and the texts, so it would be destroyed after them, with its
    // callback using both. TearDown therefore resets it by hand.
    std::unique_ptr<CPTZKeyboardCtrl> m_ctrl;
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

TEST_F(KeyboardLine, LineSettingsAreReadBackFromTheDevice)
{
    // What the device should report for each line. 15 stop bits appear as two, and mark parity is
    // parity on, odd, plus the extra mark bit, so three of the flags are true for it.
    struct Case {
        const char* line;
        speed_t speed;
        tcflag_t size;
        bool parenb, parodd, cstopb, mark, xonxoff, rtscts;
    } cases[] = {
        {kLine, B9600, CS8, true, false, true, false, false, false},
        {"Switch=1,COMPort=3,BandRate=2400,DataBits=7,StopBits=10,Verify=ODD,FlowControl=HARDWARE", B2400, CS7, true,
         true, false, false, false, true},
        {"Switch=1,COMPort=3,BandRate=19200,DataBits=8,StopBits=15,Verify=NONE,FlowControl=SOFTWARE", B19200, CS8,
         false, false, true, false, true, false},
        {"Switch=1,COMPort=3,BandRate=4800,DataBits=6,StopBits=10,Verify=MARK,FlowControl=NONE", B4800, CS6, true,
         true, false, true, false, false},
        // Not one of the page's three: no flow control.
        {"Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=10,Verify=NONE,FlowControl=", B9600, CS8, false, false,
         false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Start(c.line);
        ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
        // What can be expected depends on the kernel: where the pseudo-terminal refuses the data
        // bits, the port must stay closed and the log must give the reason.
        if (!PtyTakes(CSIZE, c.size)) {
            // A line that refuses the data bits is not used.
            for (int i = 0; i < 1000 && LogLinesWith("data bits").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(LogLinesWith("CPTZKeyboardCtrl::OpenCom SetCommState  COM error!").empty());
            EXPECT_FALSE(m_ctrl->IsPortOpen());
            m_ctrl->StopHandleKBMsg();
            continue;
        }
        ASSERT_TRUE(WaitPortOpen()) << Log();
        // The line settings belong to the device and not to a handle, so a second handle can read
        // what the reader has set. O_NOCTTY keeps the line from becoming the test's controlling
        // terminal.
        const int fd = ::open(m_slaveName.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.cstopb);
        if (PtyTakesParity()) {
            EXPECT_EQ(bool(t.c_cflag & PARENB), c.parenb);
            EXPECT_EQ(bool(t.c_cflag & PARODD), c.parodd);
            EXPECT_EQ(bool(t.c_cflag & CMSPAR), c.mark);
        } else if (c.parenb) {
            // Refused parity is treated more mildly than refused data bits: the port is open all
            // the same, without parity, and the log says so.
            EXPECT_FALSE(t.c_cflag & PARENB);
            EXPECT_FALSE(LogLinesWith("takes no parity").empty());
        }
        EXPECT_EQ(bool(t.c_iflag & IXON), c.xonxoff);
        EXPECT_EQ(bool(t.c_iflag & IXOFF), c.xonxoff);
        EXPECT_EQ(bool(t.c_cflag & CRTSCTS), c.rtscts);
        m_ctrl->StopHandleKBMsg();
        // Closed before the next case, which opens the same link with other settings.
        EXPECT_FALSE(m_ctrl->IsPortOpen());
    }
    // One case asks for 15, so the notice must be there once and for no other case.
    EXPECT_EQ(LogLinesWith("1.5 stop bits not available here, using 2").size(), 1u);
}

TEST_F(KeyboardLine, BytesBecomeTextsInOrderOnePiecePerPass)
{
    Start();
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    ASSERT_TRUE(WaitPortOpen()) << Log();
    Play({0x0A, 0xFF});
    // Waits for the first text before more is sent; otherwise both writes could arrive as one
    // block and be cut differently.
    ASSERT_TRUE(WaitTexts(1));
    std::vector<std::uint8_t> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(std::uint8_t(0x20 + i)); // no XON/XOFF: the line takes those
    Play(seventeen);
    // 17 bytes become two pieces, one byte and then sixteen, which makes three texts with the
    // first.
    ASSERT_TRUE(WaitTexts(3));
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "0aff");
    EXPECT_EQ(texts[1], "20");
    EXPECT_EQ(texts[2], "2122232425262728292a2b2c2d2e2f30");
    std::string params;
    // The controller hands back the line it was started with, as text.
    m_ctrl->GetKeyboardParams(params);
    EXPECT_EQ(params, kLine);
}

// XON (0x11) and XOFF (0x13) are keyboard bytes like any other (addresses 17
// and 19, commands, checksums) unless the operator chose software flow
// control for the line.
TEST_F(KeyboardLine, EveryByteValueReachesTheTextUnlessSoftwareFlowControlIsChosen)
{
    const std::string base = "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=10,Verify=NONE,FlowControl=";
    std::vector<std::uint8_t> all;
    for (int b = 0; b < 256; ++b)
        all.push_back(std::uint8_t(b));
    struct Case {
        const char* flow;
        bool xonxoff;
    } cases[] = {{"NONE", false}, {"HARDWARE", false}, {"SOFTWARE", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow);
        {
            // The texts of the case before are dropped, so the comparisons below start from an
            // empty list.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.clear();
        }
        // Throws away bytes still waiting in the line from the case before.
        tcflush(m_master, TCIOFLUSH);
        Start(base + c.flow);
        ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
        ASSERT_TRUE(WaitPortOpen()) << Log();
        std::string got;
        // Collects until the joined text is long enough. The sweep may arrive in blocks of varying
        // size, so the number of pieces is not fixed, but their joined text is. The list is joined
        // anew at each look, because Texts returns everything so far.
        auto waitJoined = [&](std::size_t size) {
            qelmtest::WaitFor(
                [&] {
                    got.clear();
                    for (const std::string& t : Texts())
                        got += t;
                    return got.size() >= size;
                },
                qelmtest::kStateWaitMs);
        };
        // A frame for camera 17 whose command is 0x13, one piece.
        const std::string frame = c.xonxoff ? "5a" : "11135a";
        // With software flow control the line keeps 0x11 and 0x13 for itself and just 5a arrives;
        // otherwise all three bytes do.
        Play({0x11, 0x13, 0x5A});
        waitJoined(frame.size());
        EXPECT_EQ(Texts(), std::vector<std::string>{frame});
        std::string sweep;
        // Builds the expected digits for all 256 values, without the two control bytes when the
        // line takes them.
        for (std::uint8_t b : all)
            if (!c.xonxoff || (b != 0x11 && b != 0x13)) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b);
                sweep += hex;
            }
        Play(all);
        // The frame is still in the list, so its length is added to that of the sweep.
        waitJoined(frame.size() + sweep.size());
        EXPECT_EQ(got, frame + sweep);
        m_ctrl->StopHandleKBMsg();
    }
}

TEST_F(KeyboardLine, AStopWhileNoByteComesJoinsAndLetsThePortGo)
{
    Start();
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    EXPECT_EQ(m_ctrl->StartHandleKCMsg(), 1); // one reader at a time
    ASSERT_TRUE(WaitPortOpen()) << Log();
    EXPECT_FALSE(MasterHangsUp());
    m_ctrl->StopHandleKBMsg();
    EXPECT_FALSE(m_ctrl->HasReader());
    EXPECT_FALSE(m_ctrl->IsPortOpen());
    // Seen from the other end of the line, which proves that the handle is really closed and not
    // just marked so.
    EXPECT_TRUE(MasterHangsUp());
    EXPECT_EQ(m_ctrl->GetRunState(), 0);
    const std::string log = Log();
    // The port is closed by the reader before its thread ends, and the stop reports its end after
    // that. A new start can therefore never meet a port that is still in use.
    const char* order[] = {"CPTZKeyboardCtrl::KCHandleProc BeginThread for m_nRunning=1.",
                           "CPTZKeyboardCtrl::StopHandleKBMsg begin!", "CPTZKeyboardCtrl::CloseCom close COM!",
                           "CPTZKeyboardCtrl::CloseCom exit close COM!",
                           "CPTZKeyboardCtrl::KCHandleProc CloseThread for m_nRunning=-1.",
                           "CPTZKeyboardCtrl StopHandleKBMsg End!"};
    std::size_t at = 0;
    for (const char* line : order) {
        // The search goes on from the last hit, so the lines must be there in this order and not
        // just somewhere in the log.
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("TerminateThread"), std::string::npos);
    // Typed while the port was closed: the line keeps it, the reader drops it.
    Play({0x01});
    // Started again, bytes flow again.
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    ASSERT_TRUE(WaitPortOpen()) << Log();
    Play({0x42});
    ASSERT_TRUE(WaitTexts(1));
    // Just 42: the 01 typed while the port was closed must not turn up as a late command.
    EXPECT_EQ(Texts(), std::vector<std::string>{"42"});
}

TEST_F(KeyboardLine, SwitchOffRunsTheReaderWithoutThePort)
{
    Start("Switch=0,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE");
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    // The reader runs even with the switch off; the switch decides about the port, not about the
    // thread.
    EXPECT_TRUE(m_ctrl->HasReader());
    // Time enough for a reader that ignored the switch to open the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(m_ctrl->IsPortOpen());
    EXPECT_TRUE(MasterHangsUp());
    m_ctrl->StopHandleKBMsg();
}

TEST_F(KeyboardLine, MissingShortOrBadFilesStartNoReader)
{
    // One character short of the 50 that a file must have at least.
    const std::string fortyNine = std::string(kLine).substr(0, 49);
    // No file, a file that is too short, and one that is long enough but has a semicolon for its
    // last comma, which leaves six pieces where seven are needed.
    const std::string cases[] = {"", fortyNine,
                                 "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN;FlowControl=NONE"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Start(text);
        // Start has just written an empty file; removing it makes this the case without a file.
        if (text.empty())
            std::filesystem::remove(m_file);
        EXPECT_EQ(m_ctrl->StartHandleKCMsg(), 1);
        EXPECT_FALSE(m_ctrl->HasReader());
    }
    // All three cases fail at the start, but only the third gets as far as the parser, so its
    // message is there once.
    EXPECT_EQ(LogLinesWith("StartHandleKCMsg() exit for InitComParams() ERROR !!!!!!").size(), 3u);
    EXPECT_EQ(LogLinesWith("SetKeyboardParams fail for strParams error").size(), 1u);
    // Fifty bytes are enough; a line end stays part of the last value.
    Start(std::string(kLine) + "\n");
    EXPECT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    // "NONE" with a line feed is not a known text and so gives 0, the same code as NONE itself.
    EXPECT_EQ(m_ctrl->Params().FlowControl, 0);
    EXPECT_EQ(m_ctrl->Params().Parity, 2);
}

TEST_F(KeyboardLine, SetKeyboardControlParamsRewritesTheFileOrKeepsIt)
{
    Start();
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    const std::string next = "Switch=1,COMPort=3,BandRate=4800,DataBits=7,StopBits=10,Verify=ODD,FlowControl=NONE";
    EXPECT_EQ(m_ctrl->SetKeyboardControlParams(next.c_str()), 0);
    EXPECT_EQ(qelmtest::ReadAll(m_file), next);
    // The change leaves a running reader behind, already on the new values.
    EXPECT_TRUE(m_ctrl->HasReader());
    EXPECT_EQ(m_ctrl->Params().BandRate, 4800);
    // Rejected: the old file stays, the reader runs on it.
    EXPECT_EQ(m_ctrl->SetKeyboardControlParams("Switch=1,COMPort=3"), -1);
    EXPECT_EQ(qelmtest::ReadAll(m_file), next);
    EXPECT_TRUE(m_ctrl->HasReader());
    // The log gives the refused text and the number of pieces found in it, 2.
    EXPECT_EQ(LogLinesWith("SetKeyboardParams fail for strParams error Switch=1,COMPort=3:2!").size(), 1u);
    // A file that cannot be replaced stays as it was, and the log says so.
    m_ctrl->StopHandleKBMsg();
    std::filesystem::remove(m_file);
    // A directory with something in it stands in for a file that cannot be replaced.
    std::filesystem::create_directory(m_file);
    std::ofstream(m_file + "/keep") << "x";
    // Still 0: the result speaks for the parameters, which are valid. The failed write shows in
    // the log alone, so a caller cannot learn of it here.
    EXPECT_EQ(m_ctrl->SetKeyboardControlParams(kLine), 0);
    EXPECT_TRUE(std::filesystem::is_directory(m_file));
    EXPECT_EQ(LogLinesWith("WriteKeyboardParamsFile").size(), 1u);
    m_ctrl->StopHandleKBMsg();
    std::filesystem::remove_all(m_file);
}

TEST_F(KeyboardLine, ALostLineIsClosedLoggedOnceAndRetriedThroughTheWait)
{
    Start();
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    ASSERT_TRUE(WaitPortOpen()) << Log();
    // The adapter goes: the master side closes.
    ::close(m_master);
    // TearDown would otherwise close this number again, and it may belong to another file by then.
    m_master = -1;
    // The reader notices the loss on its own thread, so the test waits up to 20 s for the port to
    // close.
    for (int i = 0; i < 2000 && m_ctrl->IsPortOpen(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(m_ctrl->IsPortOpen());
    // Much shorter than the 10 s wait before the next attempt, so the counts below must all still
    // be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One line, and no reopening during the wait (a busy loop would log
    // "close COM!" again and again).
    EXPECT_EQ(LogLinesWith("line error").size(), 1u);
    EXPECT_EQ(LogLinesWith("CPTZKeyboardCtrl::CloseCom close COM!").size(), 1u);
    EXPECT_EQ(LogLinesWith("OpenCom(): COM3 open").size(), 1u);
    m_ctrl->StopHandleKBMsg(); // leaves the 10 s wait at once
    EXPECT_FALSE(m_ctrl->HasReader());
}

TEST_F(KeyboardLine, APortOutsideTheRangeOpensNothing)
{
    Start("Switch=1,COMPort=0,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE");
    // Port 0 is well-formed as text, so the start succeeds; the range is checked when the reader
    // comes to open the port.
    ASSERT_EQ(m_ctrl->StartHandleKCMsg(), 0);
    // The message comes from the reader's thread, so it is waited for, up to about 5 s.
    for (int i = 0; i < 500 && LogLinesWith("outside 1..255").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(LogLinesWith("COM0 is outside 1..255, no port opened!").size(), 1u);
    EXPECT_FALSE(m_ctrl->IsPortOpen());
    m_ctrl->StopHandleKBMsg();
}

} // namespace
