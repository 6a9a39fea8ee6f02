// The compact PTZ panel: fixed speeds, no ONVIF back end, its own preset list.
#include "ptz/ptz_dlg_mini.h"

#include "controls/relaylib/ts_relay.h"
#include "core/helpers.h"
#include "core/log.h"
#include "liveview/live_view_host.h"
#include "media/sink_targets.h"
#include "platform/text.h"
#include "ptz/ptz_host.h"
#include "ptz/ptz_panel_common.h"
#include "ptz/ptz_texts.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"

#include <QPushButton>

#include <cstdio>
#include <cstring>

using namespace ptztext;

// Steers the camera of the selected pane from five buttons and keeps a list of presets. Mouse
// messages reach OnMousePTZ through PreTranslateMessage; a press builds a command text, from the
// protocol library when it is loaded and from the built-in texts otherwise, and StopPTZ ends the
// move. GO, Add and Remove only send a command. The list itself changes when an answer arrives in
// OnPtzResponse, which parses it and redraws the rows. Commands go out through PtzHost().
BEGIN_MESSAGE_MAP(CPTZDlgMini, CDialog)
    ON_MESSAGE(WM_PTZ_RESPONSE, &CPTZDlgMini::OnPtzResponse)
END_MESSAGE_MAP()

namespace {

// text as the system gives it
constexpr const char* kMiniLibMissing = "CPTZDlg::OnMousePTZ: g_pMainDlg->PTZ_GetPtzProtocolData address is null.";
constexpr int kMiniMaxPresets = 255, kMaxMark = 63;

// One row per direction button: name is the word given to the library, code picks the built-in
// text and is the relay direction, caption is a string resource id.
struct MiniButton {
    UINT id;
    int code;
    const char* name;
    QRect place;
    UINT caption;
};
// Hit-test order.
const MiniButton kButtons[] = {
    {CPTZDlgMini::IDC_BTN_UP, kDirUp, "up", {50, 5, 40, 24}, 340},
    {CPTZDlgMini::IDC_BTN_LEFT, kDirLeft, "left", {5, 32, 40, 24}, 342},
    {CPTZDlgMini::IDC_BTN_RIGHT, kDirRight, "right", {95, 32, 40, 24}, 343},
    {CPTZDlgMini::IDC_BTN_DOWN, kDirDown, "down", {50, 59, 40, 24}, 341},
    {CPTZDlgMini::IDC_BTN_AUTO, kDirAuto, "auto", {50, 32, 40, 24}, 1472},
};

std::string LibText(const char* name, int v1, int v2)
{
    return ptzpanel::LibraryText(name, v1, v2, kMiniLibMissing);
}

} // namespace

CPTZDlgMini::CPTZDlgMini(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(false);
    SetKeysKeepOpen(true);
}

void CPTZDlgMini::CreateControls()
{
    setFixedSize(370, 120);
    // These buttons get no clicked handler, since OnMousePTZ needs press and release separately
    // and finds the button by position.
    for (const MiniButton& b : kButtons) {
        auto* w = new QPushButton(this);
        w->setGeometry(b.place);
        qelm::SetControlId(w, b.id);
    }
    m_pList = new CReportCtrl(this);
    m_pList->setGeometry(145, 5, 150, 110);
    qelm::SetControlId(m_pList, IDC_LIST);
    // With no current item the last row is kept, so m_nRow can differ from what SelectionMark
    // returns.
    QObject::connect(m_pList, &QTreeWidget::currentItemChanged, this,
                     [this] { m_nRow = m_pList->currentItem() ? m_pList->indexOfTopLevelItem(m_pList->currentItem()) : m_nRow; });
    const struct {
        UINT id;
        int y;
        void (CPTZDlgMini::*fn)();
    } actions[] = {{IDC_BTN_GO, 5, &CPTZDlgMini::OnBnClickedGo},
                   {IDC_BTN_ADD, 35, &CPTZDlgMini::OnBnClickedAdd},
                   {IDC_BTN_REMOVE, 65, &CPTZDlgMini::OnBnClickedRemove}};
    for (const auto& a : actions) {
        auto* w = new QPushButton(this);
        w->setGeometry(300, a.y, 64, 24);
        qelm::SetControlId(w, a.id);
        // Copied because the actions array is gone by the time a click runs the lambda.
        auto fn = a.fn;
        QObject::connect(w, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
    }
}

BOOL CPTZDlgMini::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadResStringW(250).c_str()); // "PTZ Control"
    for (const MiniButton& b : kButtons)
        SetDlgItemText(b.id, LoadResString(b.caption).c_str());
    SetDlgItemText(IDC_BTN_GO, LoadResString(359).c_str()); // "GO"
    SetDlgItemText(IDC_BTN_ADD, LoadResString(356).c_str()); // "Add"
    SetDlgItemText(IDC_BTN_REMOVE, LoadResString(358).c_str()); // "Remove"
    m_pList->DeleteAllItems();
    if (m_pList->GetColumnCount() == 0)
        m_pList->InsertColumn(0, LoadResString(1487).c_str(), LVCFMT_CENTER, m_pList->width() - 4); // "Preset"
    m_pList->SetCheckboxMode(RC_CHKBOX_NONE);
    return TRUE;
}

void CPTZDlgMini::OnShowWindow(BOOL bShow, UINT nStatus)
{
    CDialog::OnShowWindow(bShow, nStatus);
    if (bShow)
        m_bPopup = 1;
    if (m_bPopup && bShow)
        ptzpanel::PopUpOverOwner(this, m_pParentWnd);
}

void CPTZDlgMini::OnCancel()
{
    // Closing only hides the window, so the preset lists and the row are still there at the next
    // show.
    m_bPopup = 0;
    ShowWindow(SW_HIDE);
}

BOOL CPTZDlgMini::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_MOUSEMOVE && !LiveViewHost()->IsClosing() && !m_bTracking)
        m_bTracking = 1;
    // A message that RouteMessage takes ends here and does not reach the base class.
    if (ptzpanel::RouteMessage(pMsg, [this](int down, int x, int y) { OnMousePTZ(down, x, y); }))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

int CPTZDlgMini::OnMousePTZ(int down, int x, int y)
{
    IPtzHost* host = PtzHost();
    const MiniButton* hit = nullptr;
    for (const MiniButton& b : kButtons) {
        QWidget* w = GetDlgItem(b.id);
        // The button is mapped to global coordinates, so x and y must be screen positions.
        if (w && QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(x, y)) {
            hit = &b;
            break;
        }
    }
    if (!down) {
        // Auto works as a toggle on the press, so letting go of it sends nothing and the camera
        // keeps moving. Releasing a direction button stops the move and also clears the device's
        // auto state.
        if (hit && hit->code != kDirAuto) {
            StopPTZ();
            DeviceInfo dev{};
            if (host->SelPaneDevInfo(&dev) == 0)
                host->SetPtzAutoOn(dev.DevId, 0);
        }
        return hit ? 0 : -1;
    }
    if (!hit)
        return -1;
    std::string text;
    const char* name = hit->name;
    int code = hit->code;
    if (hit->code == kDirAuto) {
        DeviceInfo dev{};
        // Auto needs the device record to know its present state; without one nothing is sent or
        // changed.
        if (host->SelPaneDevInfo(&dev) != 0)
            return -2;
        // Example: PtzAutoOn 0 sends "auto" with kDirAuto and stores 1; the next press finds 1,
        // sends "stop" with kDirStop and stores 0. dev is a local copy, so the new state goes back
        // through the host.
        name = dev.PtzAutoOn ? "stop" : "auto";
        code = dev.PtzAutoOn ? kDirStop : kDirAuto;
        host->SetPtzAutoOn(dev.DevId, dev.PtzAutoOn ? 0 : 1);
        text = host->PtzLibraryLoaded() ? LibText(name, kSpeed, kSpeed) : NamedMoveText(name, kSpeed, kSpeed);
        // text as the system gives it
        WriteLog(kLogInfo, "Action: PTZ %s, %s", name, text.c_str());
    } else {
        text = host->PtzLibraryLoaded() ? LibText(name, kSpeed, kSpeed) : PanelPressText(hit->code, kSpeed, kSpeed);
        // text as the system gives it
        WriteLog(kLogInfo, "Action: PTZ %s, %s", name, text.c_str());
    }
    // Set even when the text is empty and nothing is sent, so the release still goes through
    // StopPTZ.
    m_bMoving = 1;
    if (!text.empty()) {
        host->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
        host->SetRelayPtzDirection(code, kSpeed, kSpeed);
    }
    return 0;
}

void CPTZDlgMini::StopPTZ()
{
    // Without a press since the last stop nothing is sent, so repeated calls are harmless.
    if (!m_bMoving)
        return;
    IPtzHost* host = PtzHost();
    const std::string text = host->PtzLibraryLoaded() ? LibText("stop", 0, 0) : StopText(StopKind::StopPtz);
    host->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
    host->SetRelayPtzDirection(kDirStop, 0, 0);
    m_bMoving = 0;
}

LRESULT CPTZDlgMini::OnPtzResponse(WPARAM wParam, LPARAM lParam)
{
    auto* who = reinterpret_cast<PtzAnswerSource*>(wParam);
    char* text = reinterpret_cast<char*>(lParam);
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZDlg: recv ptz response,begin parse...");
    // Parsing works on a copy, so an answer that fails to parse leaves the shown lists as they
    // were.
    ptzpreset::PresetLists lists = m_lists;
    if (ptzpreset::ParsePtzResponse(text, lists) == 0) {
        m_lists = std::move(lists);
        RefreshList();
        ptzpanel::ForwardAnswer(who, text);
    }
    // This handler owns both message parameters and frees them whether or not parsing worked,
    // after ForwardAnswer has used them. The sender must not touch them after posting.
    delete who;
    qelm::FreeText(text);
    return 0;
}

void CPTZDlgMini::RefreshList()
{
    // Saved first, because emptying the list can fire the selection handler, which writes m_nRow.
    const int row = m_nRow;
    m_pList->DeleteAllItems();
    for (size_t i = 0; i < m_lists.presets.size(); ++i) {
        const PTZPresetItem& p = m_lists.presets[i];
        // strnlen bounds the read, as the text may fill its array with no terminator.
        m_pList->InsertItem(int(i), std::string(p.text, strnlen(p.text, sizeof p.text)).c_str());
    }
    // Keeps the selection within the new list: row 5 with 3 presets becomes 2, and an empty list
    // gives -1, which selects nothing.
    m_nRow = std::min(row, m_pList->GetItemCount() - 1);
    if (m_nRow >= 0) {
        m_pList->setCurrentItem(m_pList->topLevelItem(m_nRow));
        m_pList->EnsureVisible(m_nRow);
    }
}

int CPTZDlgMini::SelectionMark() const
{
    QTreeWidgetItem* item = m_pList->currentItem();
    return item ? m_pList->indexOfTopLevelItem(item) : -1;
}

void CPTZDlgMini::OnBnClickedAdd()
{
    // Checked before a number is sought, so the search runs with at most 254 entries. The new
    // preset is not added to the list here; it shows once an answer reports it.
    if (int(m_lists.presets.size()) >= kMiniMaxPresets) {
        PtzHost()->ShowMsgBox(LoadResString(1491), g_strTitle); // "Maximum number exceeded"
        return;
    }
    const int number = ptzpreset::SmallestFreePreset(m_lists.presets, kMiniMaxPresets);
    const std::string text = SetPresetText(Sender::Mini, std::to_string(number));
    PtzHost()->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
    // text as the system gives it
    WriteLog(kLogInfo, "Action: set preset number, PtzCmd=%s", text.c_str());
}

void CPTZDlgMini::OnBnClickedRemove()
{
    const int mark = SelectionMark();
    // Rows 0 to 63 are accepted; -1 means no selection. The command carries the row's text, not
    // its index.
    if (mark < 0 || mark > kMaxMark)
        return;
    const std::string text = ClearPresetText(m_pList->GetItemText(mark, 0));
    // text as the system gives it
    WriteLog(kLogInfo, "Action: delete preset, PtzCmd=%s", text.c_str());
    PtzHost()->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
}

void CPTZDlgMini::OnBnClickedGo()
{
    const int mark = SelectionMark();
    if (mark < 0 || mark > kMaxMark)
        return;
    // The preset is named by the text in column 0, so GO depends on what RefreshList last wrote
    // there.
    const std::string text = CallPresetText(Sender::Mini, m_pList->GetItemText(mark, 0));
    // text as the system gives it
    WriteLog(kLogInfo, "Action: set preset number, PtzCmd=%s", text.c_str());
    PtzHost()->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
}
