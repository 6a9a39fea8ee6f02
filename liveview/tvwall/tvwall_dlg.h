// The TV wall: a grid of cells (TVWallX rows by TVWallY columns) on which the
// operator draws monitors, binds decoders to them and sends the decoders
// play lists. CTVWallDlg holds the wall, draws it, edits it with the mouse and
// keeps Config/TVWall.xml.
#pragma once

#include "liveview/tvwall/tvwall_model.h"
#include "platform/dialog.h"
#include "platform/geometry.h"

#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

class CResMsgDlg;
struct DeviceInfo;
struct PatrolTour;

class CTVWallDlg : public CDialog {
public:
    enum { IDD = 235 };
    enum { kCmdPlayStart = 5001, kCmdPlayStop = 5002 };
    static constexpr int kPlayFlag = 0x6D2A9C41;
    static constexpr int kImgPatrolOn = 238;
    static constexpr int kImgPatrolOff = 240;

    explicit CTVWallDlg(CWnd* pParent = nullptr);
    ~CTVWallDlg() override;

    // --- model and file ---
    void LoadTVWall();
    void SaveTVWall();
    void ResetWall();
    void SetWallRect(const CRect& rect);
    void UpdateMonitorRects();
    void SetDisplayMode(int mode);
    // The first record named so; the list lock must be held while it is used.
    static DeviceInfo* FindDeviceByName(const char* name);

    // --- editing ---
    void EndSelection();
    int BindDecoder(CPoint screenPt, DeviceInfo* decoder);
    int FindDecoderMonitor(const DeviceInfo* decoder, int unbind);
    void UnbindCamera(const char* devId);
    int IsFreeArea(int x1, int y1, int x2, int y2) const;

    // --- play lists ---
    int OnDecodeStreaming(CPoint screenPt, DeviceInfo* camera);
    int OnPatrol();
    // The play entry of the device named in text ("name:MainStream",
    // "name:SubStream", or "IPAddr:DevName..." for a recorder's channel);
    // empty when no device has that name. playIndex < 1: no index.
    static std::string MakePlayEntry(const char* text, int playIndex);
    // The entry for one record (list lock held by the caller).
    static std::string MakePlayEntryFor(const DeviceInfo& dev, bool subStream, int playIndex);
    // The play list of the decoder's tour among tours; empty without one.
    static std::string BuildPatrolPlayList(const DeviceInfo* decoder, const std::list<PatrolTour>& tours);
    static std::string BuildPatrolPlayList(const DeviceInfo* decoder);

    // Where patrol images go (the page's own toolbar or the main one).
    // followPage: the image goes to the page's own toolbar while the page
    // sits on a further monitor; otherwise always to the main toolbar.
    void SetPatrolImageSink(std::function<void(int image, bool followPage)> sink) { m_patrolImage = std::move(sink); }

    // --- state, for the page and for tests ---
    int m_nTVWallX = kTVWallDefaultSize; // rows
    int m_nTVWallY = kTVWallDefaultSize; // columns
    const std::vector<TVWallMonitor>& Monitors() const { return m_lstMonitor; }
    const std::vector<TVWallCell>& Cells() const { return m_lstCell; }
    CRect SelectedRect() const { return m_rcSelected; }
    int SelectedIndex() const { return m_nSelectedIndex; }
    bool IsInitialised() const { return m_bInited != 0; }
    // The file's path: ConfigDir() + "TVWall.xml".
    static std::string FilePath();
    // Rows and columns as the wall may use them.
    static int CheckedSize(int value);

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

protected:
    void CreateControls() override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, CPoint point) override;
    void OnMouseMove(UINT nFlags, CPoint point) override;
    void OnLButtonUp(UINT nFlags, CPoint point) override;
    void OnRButtonDown(UINT nFlags, CPoint point) override;
    void OnMove(int x, int y) override;
    void OnSize(UINT nType, int cx, int cy) override;

private:
    void BuildCells(int width, int height);
    void RectFromCells(TVWallMonitor& m) const;
    CRect MonitorRect(const TVWallMonitor& m) const { return CRect(m.ptBx, m.ptBy, m.ptEx, m.ptEy); }
    int MonitorAt(CPoint pt) const; // index into m_lstMonitor, -1
    int CellAt(CPoint pt) const;    // index into m_lstCell, -1
    void SelectMonitor(const TVWallMonitor& m);
    void ShowPatrolImage(int image, bool followPage);
    void SnapBack();
    // The decoder's AuxPtzId and a send of the request (list lock held).
    static int SendPlayList(DeviceInfo& decoder, int command, const std::string& text);
    static DeviceInfo* Resolve(const TVWallDevRef& ref);
    static TVWallDevRef RefOf(const DeviceInfo* dev);
    void ShowMessage(unsigned id);
    void DrawMonitor(QPainter& p, const CRect& rc, int status, const std::string& decoder,
                     const std::string& camera);

    CResMsgDlg* m_pMsgDlg = nullptr;
    std::vector<TVWallCell> m_lstCell;
    std::vector<TVWallMonitor> m_lstMonitor;
    int m_bInited = 0;
    int m_bSelecting = 0;
    CPoint m_ptSelBegin, m_ptSelEnd;
    CRect m_rcSelected{0, 0, 0, 0};
    int m_nSelectedIndex = -1;
    int m_nBeginCell = 0;
    int m_nEndCell = 0;
    int m_nDisplayMode = 0;
    CRect m_rcWall{0, 0, 0, 0};
    int m_bDragging = 0;
    int m_nDragged = -1; // index of the dragged monitor
    std::function<void(int, bool)> m_patrolImage;
};
