// A small stand-in for the main window: it hosts a device list panel and a
// "pane" window, implements the forwarding operations the panel calls and
// records each call as a line of text.
#pragma once

#include "devices/device_list_dlg.h"
#include "devices_test_util.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace devtest {

// Hosts a real CDeviceListDlg beside two plain windows and takes the main window's place as the
// device services, so whatever the panel asks of its host arrives in the overrides here. Requests
// are appended to calls as text, in the order they come, and tests read them whole, through Called
// or through Actions. Queries are answered from public fields that a test sets beforehand. Click,
// DoubleClick and Drag send mouse events to the tree's viewport, so the panel's own input handling
// runs. The registration is process-wide and ends with the host, so only one host should live at a
// time.
class PanelHost : public CWnd, public NoDeviceServices {
public:
    PanelHost(int width, int height)
    {
        CreateHandle();
        resize(width, height);
        panel = new CDeviceListDlg(this);
        panel->Create(CDeviceListDlg::IDD, this);
        panel->MoveWindow(0, 0, 219, height);
        panel->ShowWindow(SW_SHOW);
        pane = new CWnd(this);
        pane->Create(this, CRect(230, 10, 630, 310), 1063);
        paneChild = new CWnd(pane);
        paneChild->Create(pane, CRect(10, 10, 390, 290), 1064);
        // Registered only once the panel and the panes exist: ReloadDevTrees and DropDevToPane use
        // those pointers without a check.
        SetDeviceServices(this);
        show();
        move(0, 0);
        // Handles the pending show and move events first, so item rectangles and screen positions
        // are settled when a test asks for them.
        QApplication::processEvents();
    }
    ~PanelHost() override { SetDeviceServices(nullptr); }

    CDeviceListDlg* panel = nullptr;
    CWnd* pane = nullptr;
    CWnd* paneChild = nullptr;
    std::vector<std::string> calls;
    // AddWatch accepts pane numbers below this: 16 allows 0 to 15.
    int gridPanes = 16;
    int grids = 1;
    int emptyPaneResult = 0;
    int invites = 0;
    std::vector<MapEntry> maps;
    std::string currentMap;

    std::vector<MapEntry> Maps() override { return maps; }
    std::string CurrentMap() override { return currentMap; }
    // The name is also stored, so CurrentMap answers with the new map from then on.
    void ShowMap(const char* name) override
    {
        currentMap = name;
        calls.push_back(std::string("ShowMap ") + name);
    }
    void ShowRecScheme(RecScheme*) override { calls.push_back("ShowRecScheme"); }

    static std::string Name(const DeviceInfo* d) { return d ? d->DevName : "none"; }

    HWND MainWnd() override { return m_hWnd; }
    // Beyond the record, the real panel refreshes its tree, so a test can check the items
    // afterwards.
    void ReloadDevTrees() override
    {
        calls.push_back("ReloadDevTrees");
        panel->RefreshDevTree();
    }
    void ShowDevGroupInfo(DevGroupInfo* g) override
    {
        calls.push_back(std::string("ShowDevGroupInfo ") + (g ? g->GroupName : "none"));
    }
    void OnDevTreeSelDevice(DeviceInfo* d) override { calls.push_back("OnDevTreeSelDevice " + Name(d)); }
    void OnDevTreeSelVssChannel(RelayDevItem* e) override
    {
        calls.push_back(std::string("OnDevTreeSelVssChannel ") + e->DevName);
    }
    void OnStopWatch(DeviceInfo* d, int) override { calls.push_back("OnStopWatch " + Name(d)); }
    // Only the inner window counts as "pane"; a drop that reports the outer one is recorded as
    // "other".
    void DropDevToPane(HWND h, DeviceInfo* d, CPoint) override
    {
        calls.push_back("DropDevToPane " + std::string(h == paneChild->m_hWnd ? "pane " : "other ") + Name(d));
    }
    void DropDecoderToTVWall(DeviceInfo* d, CPoint) override { calls.push_back("DropDecoderToTVWall " + Name(d)); }
    void DropCameraToTVWall(DeviceInfo* d, CPoint) override { calls.push_back("DropCameraToTVWall " + Name(d)); }
    void DropDevToMap(DeviceInfo* d, CPoint) override { calls.push_back("DropDevToMap " + Name(d)); }
    // Resolution and channel are written out at the moment of the call, so a later change to the
    // record does not alter the line.
    void PlayDevInFreePane(DeviceInfo* d) override
    {
        calls.push_back("PlayDevInFreePane " + Name(d) + " res=" + d->Resolution + " ch=" +
                        std::to_string(d->CurNVRChannel));
    }
    void RemoveOnvifDevice(const char* a) override { calls.push_back(std::string("RemoveOnvifDevice ") + a); }
    const char* LocalMac() override { return "AA:BB"; }
    void SetRelayTarget(int t) override { calls.push_back("SetRelayTarget " + std::to_string(t)); }
    void RemoveMaintRow(const char* ip) override { calls.push_back(std::string("RemoveMaintRow ") + ip); }
    int GridCount() override { return grids; }
    int GridPaneCount(int) override { return gridPanes; }
    int EmptyPaneAt(HWND) override
    {
        calls.push_back("EmptyPaneAt");
        return emptyPaneResult;
    }
    void CloseRelayPaneOf(const RelayDevItem* e) override { calls.push_back(std::string("CloseRelayPaneOf ") + e->DevName); }
    void EmptyAllPanes() override { calls.push_back("EmptyAllPanes"); }
    int AddWatch(int grid, int pane, DeviceInfo* d) override
    {
        // A refused pane leaves no line: with gridPanes at 4, panes 0 to 3 are recorded and pane 4
        // only returns -100.
        if (pane >= gridPanes)
            return -100;
        calls.push_back("AddWatch " + std::to_string(grid) + " " + std::to_string(pane) + " " + Name(d));
        return 0;
    }
    void TsNotifyUpdateDeviceList() override { calls.push_back("TS_NotifyUpdateDeviceList"); }
    void TsReportDeviceState(const char* name, int ch, int state) override
    {
        calls.push_back(std::string("TS_ReportDeviceState ") + name + " " + std::to_string(ch) + " " +
                        std::to_string(state));
    }
    int TsInviteDeviceVideo(int login, const char* name, int flag, int ch) override
    {
        ++invites;
        calls.push_back("TS_InviteDeviceVideo " + std::to_string(login) + " " + name + " " + std::to_string(flag) +
                        " " + std::to_string(ch));
        return 0;
    }

    // The calls without the selection notices a press on an item gives.
    std::vector<std::string> Actions() const
    {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start, which makes it a prefix test;
        // "OnDevTreeSel" covers both the device and the VSS channel notice.
        for (const std::string& c : calls)
            if (c.rfind("OnDevTreeSel", 0) != 0 && c.rfind("ShowDevGroupInfo", 0) != 0)
                out.push_back(c);
        return out;
    }

    bool Called(const std::string& line) const
    {
        for (const std::string& c : calls)
            if (c == line)
                return true;
        return false;
    }

    // The panel's message box text ("" while hidden).
    std::string MsgText() const
    {
        CResMsgDlg* box = panel->m_pMsgDlg;
        return box && box->isVisible() ? box->GetDlgItemText(CResMsgDlg::IDC_TEXT) : "";
    }

    // --- input as a user gives it ---
    QWidget* Viewport() const { return panel->Tree()->viewport(); }
    // Scrolls first, because an item outside the visible part has no point a click could hit. The
    // result is in viewport coordinates, as the mouse helpers need.
    QPoint Center(QTreeWidgetItem* item) const
    {
        panel->Tree()->scrollToItem(item);
        return panel->Tree()->visualItemRect(item).center();
    }
    void Click(QTreeWidgetItem* item, Qt::MouseButton b = Qt::LeftButton)
    {
        QTest::mouseClick(Viewport(), b, {}, Center(item));
    }
    void DoubleClick(QTreeWidgetItem* item)
    {
        QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, Center(item));
    }
    // Press on the item, move past the drag distance, release at a screen point.
    void Drag(QTreeWidgetItem* item, QPoint screenTarget)
    {
        QPoint from = Center(item);
        QTest::mousePress(Viewport(), Qt::LeftButton, {}, from);
        QPoint step = from + QPoint(20, 0);
        // A move changes no button but must list the left one as held, or it would look like
        // hovering instead of dragging.
        QMouseEvent move(QEvent::MouseMove, step, Viewport()->mapToGlobal(step), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &move);
        // The target may lie outside the tree, so the local point can be negative or beyond its
        // size. The events still go to the viewport, as they do for a widget that holds the mouse
        // after a press.
        QPoint local = Viewport()->mapFromGlobal(screenTarget);
        QMouseEvent move2(QEvent::MouseMove, local, screenTarget, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &move2);
        QMouseEvent up(QEvent::MouseButtonRelease, local, screenTarget, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &up);
    }
    // paneChild is 380 by 280 (10 to 390, 10 to 290), so (190, 140) is its middle.
    QPoint PaneCenter() const { return paneChild->mapToGlobal(QPoint(190, 140)); }
};

} // namespace devtest
