// Posted, sent and thread messages; message maps, notification bubbling and
// the PreTranslateMessage walk, which input to an open menu never takes.
#include "platform/dialog.h"
#include "platform/message.h"
#include "platform/popup_menu.h"
#include "platform/sync.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qelmtest::kStateWaitMs;

// WM_PAYLOAD and WM_ADD have entries in CReceiverWnd's message map. WM_UNMAPPED has none on
// purpose, so a payload posted under it is delivered to a live window and still finds no handler.
constexpr UINT WM_PAYLOAD = WM_USER + 6000;
constexpr UINT WM_UNMAPPED = WM_USER + 6001;
constexpr UINT WM_ADD = WM_USER + 6002;

// Atomic because some tests create payloads on worker threads while others are freed on the test's
// own thread. Alive back at 0 shows that nothing leaked, and freed at exactly 1 shows that one
// owner deleted it.
std::atomic<int> g_payloadsAlive{0};
std::atomic<int> g_payloadsFreed{0};

// Counts its own construction and destruction, so a test can tell who freed it and how often
// without following the pointer. The default value 7 is what the thread queue test expects to read
// back.
struct Payload {
    Payload() { ++g_payloadsAlive; }
    ~Payload()
    {
        --g_payloadsAlive;
        ++g_payloadsFreed;
    }
    int value = 7;
};

// Records both stages a posted message passes: preTranslated for the filter, received for the
// handler. The vectors have no lock, so filter and handlers must run on the thread that later
// reads them.
class CReceiverWnd : public CWnd {
public:
    std::vector<int> received;
    std::thread::id handlerThread;
    bool consumeInPreTranslate = false;
    std::vector<UINT> preTranslated;

    BOOL PreTranslateMessage(MSG* pMsg) override
    {
        // Recorded before the decision to consume, so the list also shows messages that were
        // offered here and passed on.
        preTranslated.push_back(pMsg->message);
        if (!consumeInPreTranslate)
            return FALSE;
        // Whoever consumes a message owns its payload.
        if (pMsg->message == WM_PAYLOAD)
            delete reinterpret_cast<Payload*>(pMsg->lParam);
        return TRUE;
    }

protected:
    LRESULT OnPayload(WPARAM, LPARAM lParam)
    {
        // lParam must point to a live Payload, since it is read without a null check. Taking
        // ownership first means it is freed on every way out of the handler.
        std::unique_ptr<Payload> p(reinterpret_cast<Payload*>(lParam)); // the handler owns it
        received.push_back(p->value);
        return 0;
    }
    LRESULT OnAdd(WPARAM wParam, LPARAM lParam)
    {
        // Kept so that a test can compare it with its own thread and prove where a cross-thread
        // send was handled.
        handlerThread = std::this_thread::get_id();
        return static_cast<LRESULT>(wParam) + lParam;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CReceiverWnd, CWnd)
    ON_MESSAGE(WM_PAYLOAD, &CReceiverWnd::OnPayload)
    ON_MESSAGE(WM_ADD, &CReceiverWnd::OnAdd)
END_MESSAGE_MAP()

void Pump()
{
    // One round may deliver an event that queues another, hence several rounds. Each returns early
    // once nothing is pending, so this drains the queue but does not wait for work another thread
    // has yet to post.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class MessageTest : public ::testing::Test {
protected:
    // The counters are globals shared by all tests of the program, so each test has to start them
    // from zero for its exact counts to mean anything.
    void SetUp() override
    {
        g_payloadsAlive = 0;
        g_payloadsFreed = 0;
    }
};

// What becomes of a heap payload posted to a window, by what happens before delivery.
enum class Fate { Delivered, Unmapped, ObjectDeleted, WindowDestroyed, ConsumedByFilter };

struct FateCase {
    const char* name;
    Fate fate;
    bool handlerRuns;
};

class PayloadFate : public MessageTest, public ::testing::WithParamInterface<FateCase> {};

// The fate is arranged between the post and the first Pump, while the message is still queued.
// That order is the point of the test: the window dies, or the filter is switched on, with a
// payload already under way.
TEST_P(PayloadFate, PayloadIsFreedExactlyOnce)
{
    const FateCase& c = GetParam();
    auto* wnd = new CReceiverWnd;
    ASSERT_TRUE(wnd->Create(nullptr, CRect(0, 0, 10, 10)));
    const HWND h = wnd->m_hWnd;
    // Only the unmapped case changes the message. The others post one that has a handler, so a
    // handler that stays silent is due to the fate and not to a missing map entry.
    const UINT msg = c.fate == Fate::Unmapped ? WM_UNMAPPED : WM_PAYLOAD;
    ASSERT_TRUE(PostPayload(h, msg, 0, new Payload));

    switch (c.fate) {
    // The pointer is cleared so that the checks below skip an object that is gone.
    case Fate::ObjectDeleted: delete wnd; wnd = nullptr; break;
    // The C++ object outlives its window here, so its received list can still be read to show that
    // the handler did not run.
    case Fate::WindowDestroyed: wnd->DestroyWindow(); break;
    case Fate::ConsumedByFilter: wnd->consumeInPreTranslate = true; break;
    default: break;
    }
    Pump();

    // Checked while the window object may still exist: the payload has to be freed by the delivery
    // or the loss of the message, not only later when the object is deleted.
    EXPECT_EQ(g_payloadsAlive.load(), 0) << c.name;
    if (wnd) {
        EXPECT_EQ(wnd->received.size(), c.handlerRuns ? 1u : 0u) << c.name;
        delete wnd;
    }
    Pump();
    // Counted after the object is deleted and the queue drained again, so a second free during
    // either step would show up as 2.
    EXPECT_EQ(g_payloadsFreed.load(), 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fates, PayloadFate,
                         ::testing::Values(FateCase{"delivered", Fate::Delivered, true},
                                           FateCase{"no handler", Fate::Unmapped, false},
                                           FateCase{"object deleted", Fate::ObjectDeleted, false},
                                           FateCase{"window destroyed", Fate::WindowDestroyed, false},
                                           FateCase{"consumed by filter", Fate::ConsumedByFilter, false}),
                         [](const auto& info) {
                             // Test name suffixes may not hold spaces, so "no handler" becomes
                             // "no_handler".
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// The inner block ends the window's life while its handle value is kept. A refused post must not
// touch the payload: one is still alive after Pump, and the test deletes it itself.
TEST_F(MessageTest, PostToDeadHandleFailsAndLeavesPayloadToCaller)
{
    HWND h = nullptr;
    {
        CReceiverWnd wnd;
        wnd.Create(nullptr, CRect(0, 0, 10, 10));
        h = wnd.m_hWnd;
        EXPECT_TRUE(IsWindow(h));
    }
    EXPECT_FALSE(IsWindow(h));
    auto* p = new Payload;
    EXPECT_FALSE(PostPayload(h, WM_PAYLOAD, 0, p));
    EXPECT_FALSE(PostMessage(nullptr, WM_PAYLOAD, 0, 0));
    Pump();
    EXPECT_EQ(g_payloadsAlive.load(), 1);
    delete p;
}

// One object is created, destroyed and created again, so a handle must stand for one life of the
// window and not for the object's address. The payload of the last check belongs to a temporary,
// which frees it when the statement ends, because the refused post leaves it alone.
TEST_F(MessageTest, HandlesAreNeverReused)
{
    CReceiverWnd a;
    a.Create(nullptr, CRect(0, 0, 10, 10));
    const HWND first = a.m_hWnd;
    a.DestroyWindow();
    a.Create(nullptr, CRect(0, 0, 10, 10));
    EXPECT_NE(a.m_hWnd, first);
    EXPECT_FALSE(IsWindow(first));
    // A message posted to the earlier life of the object is not delivered to the new one.
    EXPECT_FALSE(PostPayload(first, WM_PAYLOAD, 0, std::make_unique<Payload>().get()));
}

// Order is promised only among the posts of one thread. The four streams may interleave in
// whatever way, so each is checked against its own last number.
TEST_F(MessageTest, PostsFromManyThreadsArriveInOrderPerThread)
{
    CReceiverWnd wnd;
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    const HWND h = wnd.m_hWnd;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([h, t] {
            for (int i = 0; i < kEach; ++i) {
                auto* p = new Payload;
                // Packs thread and sequence into one number: message 57 of thread 2 is 2057, taken
                // apart below as 2057 / 1000 = 2 and 2057 % 1000 = 57. This holds as long as kEach
                // does not exceed 1000.
                p->value = t * 1000 + i;
                // After a refused post the payload is still the poster's. The total of 800 checked
                // below would then fall short.
                if (!PostPayload(h, WM_PAYLOAD, 0, p))
                    delete p;
            }
        });
    // Posting only queues, so the workers can finish while this thread handles no events. All
    // posts are therefore in the queue before the first Pump.
    for (auto& th : threads)
        th.join();
    Pump();
    ASSERT_EQ(wnd.received.size(), static_cast<size_t>(kThreads * kEach));
    // Starting at -1 lets sequence number 0 pass the strict comparison. Being strict, it also
    // fails on a message delivered twice.
    std::vector<int> last(kThreads, -1);
    for (int v : wnd.received) {
        const int t = v / 1000;
        EXPECT_GT(v % 1000, last[t]);
        last[t] = v % 1000;
    }
    EXPECT_EQ(g_payloadsAlive.load(), 0);
}

TEST_F(MessageTest, CrossThreadSendReturnsHandlerResultFromUiThread)
{
    CReceiverWnd wnd;
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    const HWND h = wnd.m_hWnd;
    // Starts at a value the handler does not give for these arguments, so a send that never stored
    // its result cannot pass for a good one.
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Blocks the worker until the handler has run on the window's thread and returned 40 + 2 =
        // 42.
        result = SendMessage(h, WM_ADD, 40, 2);
        done = true;
    });
    // The worker's send can be answered only while this thread handles events, so it waits here
    // with the event loop running. Joining at once would leave each thread waiting for the other.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kStateWaitMs));
    worker.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(wnd.handlerThread, std::this_thread::get_id());
    // Same thread: runs at once.
    EXPECT_EQ(wnd.SendMessage(WM_ADD, 1, 1), 2);
}

// The handler would return 42, so the expected 0 shows that it never ran. The result starts at -1
// to tell a returned 0 from a send that stored nothing.
TEST_F(MessageTest, CrossThreadSendToWindowThatDiesReturnsZero)
{
    auto* wnd = new CReceiverWnd;
    wnd->Create(nullptr, CRect(0, 0, 10, 10));
    const HWND h = wnd->m_hWnd;
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> started{false};
    std::thread worker([&] {
        started = true;
        result = SendMessage(h, WM_ADD, 40, 2);
    });
    // Yields without handling events. Were events handled here, the send could be delivered before
    // the window is deleted, and the result would be 42.
    while (!started)
        std::this_thread::yield();
    // The window may die before or after the worker posts; either way the
    // worker returns rather than hanging.
    delete wnd;
    Pump();
    worker.join();
    EXPECT_EQ(result.load(), 0);
}

// The child lets the message pass and the parent consumes it, so the walk covers both windows and
// stops before the child's handler. The parent's filter is then the payload's owner and frees it.
TEST_F(MessageTest, PostedMessageIsOfferedToTargetThenParents)
{
    CReceiverWnd parent;
    parent.Create(nullptr, CRect(0, 0, 100, 100));
    auto* child = new CReceiverWnd;
    child->Create(&parent, CRect(0, 0, 50, 50));
    parent.consumeInPreTranslate = true;

    ASSERT_TRUE(PostPayload(child->m_hWnd, WM_PAYLOAD, 0, new Payload));
    Pump();
    // Compared as whole lists, so a window that was offered the message twice would fail as well.
    EXPECT_EQ(child->preTranslated, std::vector<UINT>{WM_PAYLOAD});
    EXPECT_EQ(parent.preTranslated, std::vector<UINT>{WM_PAYLOAD});
    EXPECT_TRUE(child->received.empty()); // consumed on the way
    EXPECT_EQ(g_payloadsFreed.load(), 1);
}

TEST_F(MessageTest, KeyInputReachesPreTranslateOnceThroughTheParents)
{
    CReceiverWnd top;
    top.Create(nullptr, CRect(0, 0, 200, 100));
    auto* edit = new QLineEdit(&top);
    qelm::SetControlId(edit, 1005);
    top.show();
    top.consumeInPreTranslate = true;

    QTest::keyClick(edit, Qt::Key_Escape);
    QTest::keyClick(edit, Qt::Key_X);
    // Each keyClick is a press and a release, and only the presses are counted. Two keys must give
    // 2; a key offered again on its way up through the parents would raise that.
    const auto count = std::count(top.preTranslated.begin(), top.preTranslated.end(), WM_KEYDOWN);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(edit->text().isEmpty()); // consumed before the edit saw it
}

TEST_F(MessageTest, IgnoredMouseInputReachesPreTranslateOnceThroughTheParents)
{
    // Plain widgets ignore mouse buttons, so Qt offers each press and release
    // to every parent up to the window.
    CReceiverWnd top;
    // The window does not consume here, so every press and release takes its full way up. The leaf
    // lies two levels below it, which gives a filter that counts at each level the chance to
    // report one press several times.
    top.Create(nullptr, CRect(0, 0, 200, 100));
    auto* middle = new QWidget(&top);
    middle->setGeometry(0, 0, 150, 80);
    auto* leaf = new QWidget(middle);
    leaf->setGeometry(10, 10, 60, 40);
    top.show();

    QTest::mouseClick(leaf, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(leaf, Qt::LeftButton, {}, QPoint(5, 5));
    // The point (100, 60) lies in the middle widget but outside the leaf, which spans x 10 to 69
    // and y 10 to 49. With the two clicks on the leaf this makes three presses and three releases.
    QTest::mouseClick(middle, Qt::LeftButton, {}, QPoint(100, 60));
    const auto count = [&](UINT m) { return std::count(top.preTranslated.begin(), top.preTranslated.end(), m); };
    EXPECT_EQ(count(WM_LBUTTONDOWN), 3);
    EXPECT_EQ(count(WM_LBUTTONUP), 3);
}

// A window's own button handlers, recorded as the messages they stand for.
class CButtonWnd : public CWnd {
public:
    std::vector<UINT> handled;

protected:
    void OnLButtonDown(UINT, CPoint) override { handled.push_back(WM_LBUTTONDOWN); }
    void OnLButtonUp(UINT, CPoint) override { handled.push_back(WM_LBUTTONUP); }
    void OnLButtonDblClk(UINT, CPoint) override { handled.push_back(WM_LBUTTONDBLCLK); }
    void OnRButtonDown(UINT, CPoint) override { handled.push_back(WM_RBUTTONDOWN); }
    void OnRButtonUp(UINT, CPoint) override { handled.push_back(WM_RBUTTONUP); }
};

struct ButtonCase {
    const char* name;
    QEvent::Type type;
    Qt::MouseButton button;
    UINT message; // 0: none
};

// Qt gives the second press of a quick pair only as a double click: for the
// right button that is a press, or a right click just after a menu closed
// would open nothing. Both ways in, PreTranslateMessage and a window's own
// handlers, take one button event as the same message.
TEST_F(MessageTest, AButtonEventIsOneMessageBothWaysIn)
{
    const ButtonCase cases[] = {
        {"left press", QEvent::MouseButtonPress, Qt::LeftButton, WM_LBUTTONDOWN},
        {"left release", QEvent::MouseButtonRelease, Qt::LeftButton, WM_LBUTTONUP},
        {"left double click", QEvent::MouseButtonDblClick, Qt::LeftButton, WM_LBUTTONDBLCLK},
        {"right press", QEvent::MouseButtonPress, Qt::RightButton, WM_RBUTTONDOWN},
        {"right release", QEvent::MouseButtonRelease, Qt::RightButton, WM_RBUTTONUP},
        {"right double click", QEvent::MouseButtonDblClick, Qt::RightButton, WM_RBUTTONDOWN},
        {"middle press", QEvent::MouseButtonPress, Qt::MiddleButton, 0},
        {"middle double click", QEvent::MouseButtonDblClick, Qt::MiddleButton, 0},
    };
    CReceiverWnd top;
    top.Create(nullptr, CRect(0, 0, 200, 100));
    auto* pane = new CButtonWnd;
    pane->Create(&top, CRect(10, 10, 100, 60));
    top.show();
    // Raised before each use, so the events carry 2000, 3000 and so on. No two share a timestamp
    // or come close enough to be taken for a quick pair.
    quint64 stamp = 1000;
    for (const ButtonCase& c : cases) {
        top.preTranslated.clear();
        pane->handled.clear();
        const QPointF at(20, 20);
        // The last but one argument is the set of buttons held after the event: a release no
        // longer includes its own button, while a press or double click does.
        QMouseEvent ev(c.type, at, pane->mapToGlobal(at), c.button,
                       c.type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(c.button), {});
        ev.setTimestamp(stamp += 1000);
        // Sent straight to the pane, so the event keeps the type given in the table and is not
        // turned into a press or double click on the way.
        QApplication::sendEvent(pane, &ev);
        // Message 0 stands for an empty list: a middle button event must reach neither the filter
        // nor the handlers as a button message.
        const std::vector<UINT> want = c.message ? std::vector<UINT>{c.message} : std::vector<UINT>{};
        EXPECT_EQ(top.preTranslated, want) << c.name;
        EXPECT_EQ(pane->handled, want) << c.name;
    }
}

TEST_F(MessageTest, InputToAnOpenMenuIsTheMenusOwn)
{
    // The owner takes every key and click it is offered, as the main window
    // takes Escape and a pane opens its menu on a right press.
    CReceiverWnd top;
    top.Create(nullptr, CRect(0, 0, 300, 200));
    top.consumeInPreTranslate = true;
    // The window is the menu's parent, so a filter walk that did not stop at the popup would climb
    // from the menu to the window and be consumed there.
    auto* menu = new QMenu(&top);
    int chosen = 0;
    QObject::connect(menu->addAction(QStringLiteral("First")), &QAction::triggered, [&] { ++chosen; });
    top.show();
    top.activateWindow(); // activation closes popups: it comes first
    ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    const auto count = [&](UINT m) { return std::count(top.preTranslated.begin(), top.preTranslated.end(), m); };
    // Waits until Qt itself names this menu as the active popup, since the routing of input to an
    // open menu is what the checks below rely on.
    const auto open = [&] {
        menu->popup(top.mapToGlobal(QPoint(40, 40)));
        return qelmtest::WaitFor([&] { return QApplication::activePopupWidget() == menu; }, kStateWaitMs);
    };

    // A right press inside the open menu is the menu's: no second context menu.
    ASSERT_TRUE(open());
    QTest::mousePress(menu, Qt::RightButton, {}, menu->actionGeometry(menu->actions().front()).center());
    EXPECT_EQ(count(WM_RBUTTONDOWN), 0);
    // Closed by hand, so that the Escape step starts from a menu it has opened itself.
    menu->close();

    // Escape, through the window system, which gives it to the open menu.
    ASSERT_TRUE(open());
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(qelmtest::WaitFor([&] { return !menu->isVisible(); }, kStateWaitMs)) << "Escape left the menu open";
    // The list has not been cleared since the start, so this also covers keys offered while the
    // menu was being opened and closed.
    EXPECT_EQ(count(WM_KEYDOWN), 0);
    EXPECT_EQ(chosen, 0);

    // With no menu open the owner's filter sees Escape as before.
    top.preTranslated.clear();
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(count(WM_KEYDOWN), 1);
}

// Each case opens the menu anew at the same point and gives it one kind of input. Clicks that land
// where it opened only close it, the release of the opening press leaves it up, and a click on an
// item away from that point triggers the item.
TEST_F(MessageTest, AMenuOpenedAtThePointerTakesOnlyAimedClicks)
{
    // The menu opens at the pointer, as a right click on a pane opens one,
    // its frame under the pointer.
    CReceiverWnd top;
    top.Create(nullptr, CRect(0, 0, 300, 200));
    auto* menu = new QMenu(&top);
    int chosen = 0;
    QObject::connect(menu->addAction(QStringLiteral("First")), &QAction::triggered, [&] { ++chosen; });
    menu->addAction(QStringLiteral("Second"));
    top.show();
    top.activateWindow(); // activation closes popups: it comes first
    ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    const QPoint at = top.mapToGlobal(QPoint(40, 40));

    enum class Input { Click, DoubleClick, OpeningRelease, AimedClick };
    struct Case {
        const char* what;
        Input input;
        bool stays;
        int chosen;
    } cases[] = {
        {"a second click where it opened", Input::Click, false, 0},
        {"a double click where it opened", Input::DoubleClick, false, 0},
        {"the release of the press that opened it", Input::OpeningRelease, true, 0},
        {"a click on the item after the pointer moved there", Input::AimedClick, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chosen = 0;
        QCursor::setPos(at);
        qelm::PopupMenuAt(menu, at);
        ASSERT_TRUE(qelmtest::WaitFor([&] { return QApplication::activePopupWidget() == menu; }, kStateWaitMs));
        // The premise of the first three cases: the opening point lies on the frame and on no
        // item. Otherwise a click there could choose something for a reason other than the one
        // tested.
        ASSERT_EQ(menu->actionAt(menu->mapFromGlobal(at)), nullptr) << "an item under the pointer";
        // A pixel off the spot: QTest takes (0, 0) for "the middle".
        const QPoint local = menu->mapFromGlobal(at) + QPoint(1, 1);
        switch (c.input) {
        case Input::Click: QTest::mouseClick(menu, Qt::LeftButton, {}, local); break;
        case Input::DoubleClick: // its second half: the first opened the menu
            QTest::mousePress(menu, Qt::LeftButton, {}, local);
            QTest::mouseDClick(menu, Qt::LeftButton, {}, local);
            QTest::mouseRelease(menu, Qt::LeftButton, {}, local);
            break;
        case Input::OpeningRelease: QTest::mouseRelease(menu, Qt::RightButton, {}, local); break;
        case Input::AimedClick:
            // The item's bottom right corner is still inside the item but away from the opening
            // point, so this counts as an aimed click and triggers "First" once.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().front()).bottomRight());
            break;
        }
        if (c.stays)
            EXPECT_TRUE(menu->isVisible());
        else
            EXPECT_TRUE(qelmtest::WaitFor([&] { return !menu->isVisible(); }, kStateWaitMs));
        // If nothing should be chosen the condition holds already, so it is checked without
        // waiting. Only the case that expects 1 gets time for the action to arrive.
        EXPECT_TRUE(qelmtest::WaitFor([&] { return chosen == c.chosen; }, c.chosen ? kStateWaitMs : 0));
        // The release case leaves the menu open, and the next case has to start from a closed one.
        menu->close();
    }
}

// Has no message map of its own, so a click on its button finds no handler here and must go on to
// the parent.
class CPageDlg : public CDialog {
public:
    CPageDlg() { SetChildStyle(true); }
    enum { IDC_PAGE_BUTTON = 1201 };

protected:
    // The button gets its id in code, and that id is what GetDlgItem and the command routing know
    // it by.
    void CreateControls() override
    {
        auto* b = new QPushButton(QStringLiteral("Go"), this);
        qelm::SetControlId(b, IDC_PAGE_BUTTON);
    }
};

class CHostDlg : public CDialog {
public:
    int clicks = 0;
    std::vector<UINT> rangeIds;

protected:
    void OnGo() { ++clicks; }
    void OnRange(UINT id) { rangeIds.push_back(id); }
    DECLARE_MESSAGE_MAP()
};

// The host maps the id of a button it does not own, which can match only if the page's command
// bubbles up. The range includes both its ends, 2000 and 2009.
BEGIN_MESSAGE_MAP(CHostDlg, CDialog)
    ON_BN_CLICKED(CPageDlg::IDC_PAGE_BUTTON, &CHostDlg::OnGo)
    ON_COMMAND_RANGE(2000, 2009, &CHostDlg::OnRange)
END_MESSAGE_MAP()

TEST_F(MessageTest, UnhandledCommandBubblesToParentAndRangesMatch)
{
    CHostDlg host;
    host.Create(0);
    // Declared after the host and so destroyed before it: the child page never outlives its
    // parent.
    CPageDlg page;
    page.Create(0, &host);
    auto* button = qobject_cast<QPushButton*>(page.GetDlgItem(CPageDlg::IDC_PAGE_BUTTON));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(host.clicks, 1);

    // The low word of wParam is the command id and the high word, 0 here, the notification code.
    // 2004 lies in the range and is recorded; 2010 is the first id past it and is dropped.
    host.SendMessage(WM_COMMAND, MAKEWPARAM(2004, 0), 0);
    host.SendMessage(WM_COMMAND, MAKEWPARAM(2010, 0), 0);
    EXPECT_EQ(host.rangeIds, std::vector<UINT>{2004});
}

// Plain vectors without a lock: the worker fills them and the test reads them only after join,
// which orders the two.
struct ThreadResult {
    std::vector<UINT> messages;
    std::vector<int> values;
};

TEST_F(MessageTest, ThreadMessagesReachTheWorkersOwnQueue)
{
    EXPECT_FALSE(PostThreadMessage(0xFFFFFF, WM_USER + 3, 0, 0)); // nobody has that queue
    std::atomic<DWORD> tid{0};
    ThreadResult result;
    std::thread worker([&] {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE); // creates the queue
        // Published only once the queue exists. The other thread waits for this value before it
        // posts, so it cannot post to a queue that is not there yet.
        tid = GetCurrentThreadId();
        // GetMessage returns 0 on WM_QUIT, which ends the loop, so that message does not appear in
        // the recorded list.
        while (GetMessage(&m, nullptr, 0, 0)) {
            result.messages.push_back(m.message);
            // A retrieved message hands its payload to the receiver. An lParam of 0 gives an empty
            // pointer, recorded as -1.
            std::unique_ptr<Payload> p(reinterpret_cast<Payload*>(m.lParam));
            result.values.push_back(p ? p->value : -1);
        }
    });
    while (!tid)
        std::this_thread::yield();
    // Meant for messages nobody retrieves. If it also ran for one the worker had taken, the
    // payload would be deleted twice and the alive count would not end at 0.
    auto del = [](WPARAM, LPARAM l) { delete reinterpret_cast<Payload*>(l); };
    EXPECT_TRUE(PostThreadMessage(tid, WM_USER + 3, 0, reinterpret_cast<LPARAM>(new Payload), del));
    EXPECT_TRUE(PostThreadMessage(tid, WM_USER + 4, 0, 0));
    EXPECT_TRUE(PostThreadMessage(tid, WM_QUIT, 0, 0));
    worker.join();
    EXPECT_EQ(result.messages, (std::vector<UINT>{WM_USER + 3, WM_USER + 4}));
    EXPECT_EQ(result.values, (std::vector<int>{7, -1}));
    EXPECT_EQ(g_payloadsAlive.load(), 0);
}

// The worker creates its queue but never reads from it, so the payload is still queued when the
// thread ends. Only the deleter given with the post can free it.
TEST_F(MessageTest, PayloadsLeftInAThreadQueueAreFreedWhenTheThreadEnds)
{
    std::atomic<DWORD> tid{0};
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        tid = GetCurrentThreadId();
        // Keeps the thread, and with it the queue, alive until the post is in.
        while (!posted)
            std::this_thread::yield();
    });
    while (!tid)
        std::this_thread::yield();
    auto del = [](WPARAM, LPARAM l) { delete reinterpret_cast<Payload*>(l); };
    ASSERT_TRUE(PostThreadMessage(tid, WM_USER + 3, 0, reinterpret_cast<LPARAM>(new Payload), del));
    posted = true;
    worker.join();
    EXPECT_EQ(g_payloadsAlive.load(), 0);
    EXPECT_EQ(g_payloadsFreed.load(), 1);
    // The queue went with its thread, so the old id is refused like one that never existed.
    EXPECT_FALSE(PostThreadMessage(tid, WM_USER + 3, 0, 0));
}

} // namespace
