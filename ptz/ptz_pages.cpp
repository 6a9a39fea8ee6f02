// The preset page and the three timed pages of the PTZ panel.
#include "ptz/ptz_pages.h"

#include "controls/onvif/onvif.h"
#include "core/helpers.h"
#include "core/log.h"
#include "platform/text.h"
#include "ptz/ptz_dlg.h"
#include "ptz/ptz_host.h"
#include "ptz/ptz_texts.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTimeEdit>

#include <cstdio>

using namespace ptztext;

namespace {

// Page area inside the panel's tab: list on the left, buttons on the right.
constexpr int kListX = 5, kButtonX = 312, kButtonW = 84, kButtonH = 26;
// Each limit serves twice: Add refuses once a list holds that many entries, and the search for a
// free number goes no higher, so new presets get 1 to 255 and new timed entries 1 to 8.
constexpr int kMaxPresets = 255, kMaxEntries = 8;
constexpr UINT kStrNotOffered = 1771;
// Caption of the patrol and scan pages' own refusals.
constexpr const char* kPatrolCaption = "Corvane";

std::string Str(UINT id)
{
    return LoadResString(id);
}

// The caption's string id is kept on the button as a dynamic property and no text is set yet. The
// timed pages read it back in OnInitDialog, while the preset page names its three captions itself.
// The parent owns the button.
QPushButton* MakeButton(QWidget* parent, UINT id, int y, UINT caption)
{
    auto* b = new QPushButton(parent);
    b->setGeometry(kButtonX, y, kButtonW, kButtonH);
    qelm::SetControlId(b, id);
    b->setProperty("qelm_caption", caption);
    return b;
}

void SetUpList(CReportCtrl* list, UINT title, int width)
{
    list->DeleteAllItems();
    // The column is added once, so setting up the same list again does not give it a second one.
    if (list->GetColumnCount() == 0)
        list->InsertColumn(0, Str(title).c_str(), LVCFMT_CENTER, width);
    list->SetCheckboxMode(RC_CHKBOX_NONE);
}

// Goes by the current item, not by the selection, and gives -1 when there is none; this is why
// SelectRow sets both.
int RowOf(const CReportCtrl* list)
{
    QTreeWidgetItem* item = list->currentItem();
    return item ? list->indexOfTopLevelItem(item) : -1;
}

void SelectRow(CReportCtrl* list, int row)
{
    // Rows outside the list are ignored, which lets FillRows ask for row 0 even when the list is
    // empty.
    if (row < 0 || row >= list->GetItemCount())
        return;
    QTreeWidgetItem* item = list->topLevelItem(row);
    list->setCurrentItem(item);
    item->setSelected(true);
    list->EnsureVisible(row);
}

// The selected row of a list of count entries and the pane the command is for; false when either is missing.
bool MarkedTarget(const CReportCtrl* list, size_t count, int& mark, PtzTarget& t)
{
    // The row is compared with the size of the panel's vector, not with the widget's row count,
    // because callers index that vector with it. After a bad row t is left as it was.
    mark = RowOf(list);
    if (mark < 0 || mark >= int(count))
        return false;
    t = ResolvePtzTarget();
    return t.kind != PtzTarget::None;
}

// Both kinds of page list their entries by name and keep the remembered row within the new list.
template <class Item>
void FillRows(CReportCtrl* list, const std::vector<Item>& items, int& row)
{
    list->DeleteAllItems();
    // strnlen stops at the end of the field, so a text that fills it without a terminating zero is
    // still read within bounds.
    for (size_t i = 0; i < items.size(); ++i)
        list->InsertItem(int(i), std::string(items[i].text, strnlen(items[i].text, sizeof items[i].text)).c_str());
    // This is the page's own remembered row. With row 4 remembered and 3 new entries it becomes 2;
    // with no entries it becomes -1 and stays so through later refreshes until a click sets it.
    row = std::min(row, list->GetItemCount() - 1);
    // After an empty list the next refresh starts at the first row again.
    SelectRow(list, std::max(row, 0));
}

// Start or stop of the patrol and scan pages: the patrol has fixed texts, the scan asks the
// loaded protocol library when there is one.
void RunOrStop(CPTZDlg* panel, bool patrol, bool run)
{
    IPtzHost* host = PtzHost();
    const PtzTarget t = ResolvePtzTarget();
    if (t.kind == PtzTarget::None)
        return;
    std::string text;
    if (patrol) {
        // Only the start needs two presets; a stop is sent whatever the list holds, so a running
        // patrol can still be ended after presets were removed.
        if (run && panel->PresetList().size() < 2) {
            host->ShowMsgBox(Str(1493), kPatrolCaption); // "Please set two or more presets first"
            return;
        }
        text = BareText(run ? "Orbit" : "OrbitStop");
        // text as the system gives it
        WriteLog(kLogInfo, "Action: delete preset, PtzCmd=%s", text.c_str());
    } else if (!host->PtzLibraryLoaded()) {
        text = BareText(run ? "ScanOn" : "ScanOff");
    } else if (PtzProtocolFn fn = host->PtzLibraryFn()) {
        char buffer[256] = {};
        fn(host->SelPanePtzAddr(), run ? "AutoScan" : "stop", 0, 0, buffer);
        // Ends the text inside the buffer even when the library filled all 256 bytes.
        buffer[255] = '\0';
        text = buffer;
    } else {
        // text as the system gives it
        WriteLog(kLogInfo, run ? "CPTZScanDlg::OnBnClickedButtonScanRun(): g_pMainDlg->PTZ_GetPtzProtocolData address is null."
                        : "CPTZScanDlg::OnBnClickedButtonScanStop(): g_pMainDlg->PTZ_GetPtzProtocolData address is null.");
    }
    SendPageCommand(t, text, kOpSchedule);
}

} // namespace

// Asks the host afresh on each call, so a command follows the pane selected at the click.
// SelPaneDevInfo reports success with 0, and relayed video is tried only when that fails. Use dev
// for Onvif and Local and node for Relay; when neither is found the kind stays None and the
// handlers return without a message.
PtzTarget ResolvePtzTarget()
{
    PtzTarget t;
    IPtzHost* host = PtzHost();
    if (host->SelPaneDevInfo(&t.dev) == 0)
        t.kind = t.dev.OnvifDev ? PtzTarget::Onvif : PtzTarget::Local;
    else if (host->SelPaneRelay(&t.node))
        t.kind = PtzTarget::Relay;
    return t;
}

// The operation matters for a relayed pane alone, where the text travels as a relay preset
// operation and no result is shown. Onvif and Local targets both go through SendPtzCmd, which is
// given the text but not target.dev, so here the target only decides the route.
void SendPageCommand(const PtzTarget& target, const std::string& text, int operation)
{
    IPtzHost* host = PtzHost();
    if (target.kind == PtzTarget::Relay) {
        TS_SetPtzPreset(host->RelayLoginId(target.node), RelayName(target.node).c_str(), 0,
                        RelayChannel(target.node), operation, text.c_str());
        return;
    }
    if (target.kind == PtzTarget::None)
        return;
    const int result = host->SendPtzCmd(text.c_str(), PtzRefusalNote::Caller);
    // text as the system gives it
    WriteLog(kLogInfo, "Action: set preset number, PtzCmd=%s", text.c_str());
    // A camera that does not offer the command (an ONVIF camera has no timed
    // tours, say) must not leave the operator waiting for it.
    if (result != 0)
        host->ShowMsgBox(Str(kStrNotOffered), g_strTitle);
}

// --- preset page -----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CPTZPresetDlg, CDialog)
    ON_BN_CLICKED(CPTZPresetDlg::IDC_BTN_GO, &CPTZPresetDlg::OnBnClickedGo)
    ON_BN_CLICKED(CPTZPresetDlg::IDC_BTN_ADD, &CPTZPresetDlg::OnBnClickedAdd)
    ON_BN_CLICKED(CPTZPresetDlg::IDC_BTN_REMOVE, &CPTZPresetDlg::OnBnClickedRemove)
END_MESSAGE_MAP()

CPTZPresetDlg::CPTZPresetDlg(CPTZDlg* panel) : CDialog(IDD, panel), m_pPanel(panel)
{
    SetChildStyle(true);
    SetKeysKeepOpen(true);
}

// Only the list is connected here. The three buttons are answered by id through the message map,
// unlike those of the timed pages, which are connected one by one.
void CPTZPresetDlg::CreateControls()
{
    resize(400, 256);
    m_pList = new CReportCtrl(this);
    m_pList->setGeometry(kListX, 5, 300, 246);
    qelm::SetControlId(m_pList, IDC_LIST);
    MakeButton(this, IDC_BTN_GO, 5, 359);
    MakeButton(this, IDC_BTN_ADD, 40, 356);
    MakeButton(this, IDC_BTN_REMOVE, 75, 358);
    QObject::connect(m_pList, &QTreeWidget::itemClicked, this, [this] { OnClickList(); });
}

BOOL CPTZPresetDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetUpList(m_pList, 1487, m_pList->width() - 4);
    SetDlgItemText(IDC_BTN_ADD, Str(356).c_str()); // "Add"
    SetDlgItemText(IDC_BTN_REMOVE, Str(358).c_str()); // "Remove"
    SetDlgItemText(IDC_BTN_GO, Str(359).c_str()); // "GO"
    return TRUE;
}

void CPTZPresetDlg::RefreshPresetList(const std::vector<PTZPresetItem>& list)
{
    FillRows(m_pList, list, m_nRow);
}

void CPTZPresetDlg::OnClickList()
{
    // Kept for the next refresh: FillRows rebuilds the rows and uses this value to put the
    // selection back.
    m_nRow = RowOf(m_pList);
}

int CPTZPresetDlg::SelectionMark() const
{
    return RowOf(m_pList);
}

void CPTZPresetDlg::ChangeOnvif(const PtzTarget& target, std::function<int(DeviceInfo&)> change)
{
    CPTZDlg* panel = m_pPanel;
    // The task runs later on the worker, so it takes its own copy of the device record and holds
    // no pointer to this page. It is mutable because change takes a device it may write to.
    panel->OnvifCalls().Post([panel, dev = target.dev, change = std::move(change)]() mutable {
        // A refused change ends here and the shown list stays as it was.
        if (change(dev) != 0)
            return;
        // Shared ownership carries the list from the worker to the queued call, which can run
        // after this task has ended.
        auto presets = std::make_shared<std::vector<PTZPresetItem>>();
        PtzHost()->OnvifPresets(&dev, *presets);
        // Queued to the panel: dropped by Qt when it is gone by then.
        QMetaObject::invokeMethod(
            panel,
            [panel, presets] {
                // The vector is replaced on the panel's thread, not on the worker, so this write
                // cannot meet a click handler that is reading it. It comes before the refresh so
                // that rows and vector agree.
                panel->PresetList() = *presets;
                panel->PresetPage()->RefreshPresetList(panel->PresetList());
            },
            Qt::QueuedConnection);
    });
}

void CPTZPresetDlg::OnBnClickedGo()
{
    const std::vector<PTZPresetItem>& presets = m_pPanel->PresetList();
    int mark = -1;
    PtzTarget t;
    if (!MarkedTarget(m_pList, presets.size(), mark, t))
        return;
    if (t.kind == PtzTarget::Onvif) {
        // The token is copied into a string because a refresh may replace the panel's vector
        // before the worker gets to this task.
        m_pPanel->OnvifCalls().Post([dev = t.dev, token = std::string(presets[size_t(mark)].text)]() mutable {
            OVF_PTZ_GotoPreset(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw, token.c_str());
        });
        return;
    }
    // The other targets name the preset by the text in its row, which FillRows took from the list
    // it was given.
    SendPageCommand(t, CallPresetText(Sender::Page, m_pList->GetItemText(mark, 0)), kOpPageCall);
}

void CPTZPresetDlg::OnBnClickedAdd()
{
    IPtzHost* host = PtzHost();
    const std::vector<PTZPresetItem>& presets = m_pPanel->PresetList();
    // Tested before the target, so a full list is reported even when no pane could take the
    // command.
    if (int(presets.size()) >= kMaxPresets) {
        host->ShowMsgBox(Str(kStrFull), g_strTitle);
        return;
    }
    // Gaps are filled first: with presets 1, 2 and 4 the new one is 3. A text without leading
    // digits reads as 0 and takes up no number. Fewer than 255 presets leave at least one of 1 to
    // 255 free, so 0 is not expected past the check above.
    const int number = ptzpreset::SmallestFreePreset(presets, kMaxPresets);
    PtzTarget t = ResolvePtzTarget();
    if (t.kind == PtzTarget::None || number == 0)
        return;
    if (t.kind == PtzTarget::Onvif) {
        ChangeOnvif(t, [name = std::to_string(number)](DeviceInfo& dev) {
            return OVF_PTZ_AddPreset(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw, name.c_str());
        });
        return;
    }
    SendPageCommand(t, SetPresetText(Sender::Page, std::to_string(number)), kOpAdd);
}

void CPTZPresetDlg::OnBnClickedRemove()
{
    const std::vector<PTZPresetItem>& presets = m_pPanel->PresetList();
    int mark = -1;
    PtzTarget t;
    if (!MarkedTarget(m_pList, presets.size(), mark, t))
        return;
    if (t.kind == PtzTarget::Onvif) {
        ChangeOnvif(t, [token = std::string(presets[size_t(mark)].text)](DeviceInfo& dev) {
            // The list is read again whatever the answer: the camera's list is the truth.
            OVF_PTZ_RemovePreset(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw, token.c_str());
            return 0;
        });
        return;
    }
    // The row is left in place here; new contents arrive through RefreshPresetList.
    SendPageCommand(t, ClearPresetText(m_pList->GetItemText(mark, 0)), kOpDelete);
}

// --- timed pages ------------------------------------------------------------------------

const CPTZScheduleDlg::Ids& CPTZScheduleDlg::IdsOf(Kind kind)
{
    // Rows stand in the order of Kind and columns in the order of Ids, so a change to either must
    // be made here too. A zero id means the page has no such control: homing has none of the last
    // four buttons, patrol has go and stop, and scan has them all.
    static const Ids kIds[] = {
        {361, 1441, 1446, 1440, 1445, 1439, 1443, 1444, 0, 0, 0, 0, 1488},
        {1291, 1448, 1450, 1447, 1449, 1314, 1451, 1452, 1460, 1461, 0, 0, 1489},
        {1292, 1453, 1454, 1464, 1465, 1457, 1455, 1456, 1458, 1459, 1462, 1463, 1490},
    };
    return kIds[kind];
}

// IdsOf is static and gets the parameter, because the base class is built before m_kind is set.
CPTZScheduleDlg::CPTZScheduleDlg(CPTZDlg* panel, Kind kind)
    : CDialog(IdsOf(kind).idd, panel), m_pPanel(panel), m_kind(kind)
{
    SetChildStyle(true);
    SetKeysKeepOpen(true);
}

void CPTZScheduleDlg::CreateControls()
{
    const Ids& ids = IdsOf(m_kind);
    resize(400, 256);
    auto label = [this](UINT id, int y) {
        auto* l = new QLabel(this);
        l->setGeometry(kListX, y, 70, 24);
        qelm::SetControlId(l, id);
    };
    auto picker = [this](UINT id, int y) {
        auto* t = new QTimeEdit(this);
        t->setDisplayFormat("HH:mm");
        t->setGeometry(80, y, 90, 24);
        qelm::SetControlId(t, id);
        return t;
    };
    label(ids.beginLabel, 5);
    m_pBegin = picker(ids.begin, 5);
    label(ids.endLabel, 34);
    m_pEnd = picker(ids.end, 34);
    m_pList = new CReportCtrl(this);
    m_pList->setGeometry(kListX, 64, 300, 187);
    qelm::SetControlId(m_pList, ids.list);
    QObject::connect(m_pList, &QTreeWidget::itemClicked, this, [this] { OnClickList(); });
    QObject::connect(MakeButton(this, ids.add, 5, 356), &QPushButton::clicked, this, [this] { OnBnClickedAdd(); });
    QObject::connect(MakeButton(this, ids.remove, 36, 358), &QPushButton::clicked, this,
                     [this] { OnBnClickedRemove(); });
    // Go and stop come as a pair, and so do the two scan-point buttons below, so testing the first
    // id of each pair is enough.
    if (ids.go) {
        QObject::connect(MakeButton(this, ids.go, 80, 359), &QPushButton::clicked, this, [this] { OnBnClickedGo(); });
        QObject::connect(MakeButton(this, ids.stop, 111, 940), &QPushButton::clicked, this,
                         [this] { OnBnClickedStop(); });
    }
    if (ids.scanBegin) {
        QObject::connect(MakeButton(this, ids.scanBegin, 155, 391), &QPushButton::clicked, this,
                         [this] { OnBnClickedScanPoint(true); });
        QObject::connect(MakeButton(this, ids.scanEnd, 186, 392), &QPushButton::clicked, this,
                         [this] { OnBnClickedScanPoint(false); });
    }
}

BOOL CPTZScheduleDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    const Ids& ids = IdsOf(m_kind);
    SetUpList(m_pList, ids.title, m_pList->width() - 4);
    SetDlgItemText(ids.beginLabel, Str(1477).c_str()); // "Start Time"
    SetDlgItemText(ids.endLabel, Str(1478).c_str()); // "End Time"
    // Zero ids are skipped; the others give back the string id that MakeButton stored.
    for (UINT id : {ids.add, ids.remove, ids.go, ids.stop, ids.scanBegin, ids.scanEnd})
        if (id)
            if (QWidget* w = GetDlgItem(id))
                SetDlgItemText(id, Str(w->property("qelm_caption").toUInt()).c_str());
    return TRUE;
}

void CPTZScheduleDlg::SetTimes(int bh, int bm, int eh, int em)
{
    m_pBegin->setTime(QTime(bh, bm));
    m_pEnd->setTime(QTime(eh, em));
}

const std::vector<PTZScheduleItem>& CPTZScheduleDlg::OwnList() const
{
    // Gives a reference to the panel's list, not a copy, so the handlers work on its current
    // contents and can use a row as an index into it.
    return m_kind == Homing ? m_pPanel->HomingList() : m_kind == Patrol ? m_pPanel->PatrolList() : m_pPanel->ScanList();
}

int CPTZScheduleDlg::SelectionMark() const
{
    return RowOf(m_pList);
}

void CPTZScheduleDlg::RefreshScheduleList(const std::vector<PTZScheduleItem>& list)
{
    FillRows(m_pList, list, m_nRow);
}

void CPTZScheduleDlg::OnClickList()
{
    m_nRow = RowOf(m_pList);
}

// Stops at the first failed check, so one click shows at most one message. The checks run from the
// target and the number of entries through the presets a patrol needs and the order of the times
// to the conflicts. Patrol and scan are also compared with each other's list, homing only with its
// own.
void CPTZScheduleDlg::OnBnClickedAdd()
{
    IPtzHost* host = PtzHost();
    const PtzTarget t = ResolvePtzTarget();
    if (t.kind == PtzTarget::None)
        return;
    const std::vector<PTZScheduleItem>& own = OwnList();
    if (own.size() >= size_t(kMaxEntries)) {
        host->ShowMsgBox(Str(1491), g_strTitle); // "Maximum number exceeded"
        return;
    }
    if (m_kind == Patrol && m_pPanel->PresetList().size() < 2) {
        host->ShowMsgBox(Str(1493), kPatrolCaption); // "Please set two or more presets first"
        return;
    }
    const QTime b = m_pBegin->time(), e = m_pEnd->time();
    // Times become minutes of the day, so 08:30 is 510. Equal times are refused below, and so is a
    // span over midnight: 22:00 to 06:00 gives 1320 and 360.
    const int begin = b.hour() * 60 + b.minute(), end = e.hour() * 60 + e.minute();
    if (begin >= end) {
        // "The end time must be later than the start time"
        host->ShowMsgBox(Str(1492), m_kind == Patrol ? kPatrolCaption : g_strTitle);
        return;
    }
    auto minutes = [](const PTZScheduleItem& i, bool endTime) {
        return endTime ? i.endHour * 60 + i.endMinute : i.beginHour * 60 + i.beginMinute;
    };
    // Names the first conflicting entry of the other list and returns true so that the caller
    // stops. Ranges that only touch pass: 08:00 to 09:00 does not conflict with 09:00 to 10:00.
    auto crossCheck = [&](const std::vector<PTZScheduleItem>& other, UINT text) {
        for (const PTZScheduleItem& i : other)
            if (ptzpreset::IsTimeRangeOverlap(minutes(i, false), minutes(i, true), begin, end)) {
                const std::string entry(i.text, strnlen(i.text, sizeof i.text));
                host->ShowMsgBox(Str(text) + ": " + entry, kPatrolCaption);
                return true;
            }
        return false;
    };
    // A scan is compared with the patrols before its own list, a patrol with the scans after it.
    // This order decides which message appears when both lists conflict.
    if (m_kind == Scan && crossCheck(m_pPanel->PatrolList(), 1495))
        return;
    for (const PTZScheduleItem& i : own)
        if (ptzpreset::IsTimeRangeOverlap(minutes(i, false), minutes(i, true), begin, end)) {
            host->ShowMsgBox(Str(1511), g_strTitle); // "Time conflict!"
            return;
        }
    if (m_kind == Patrol && crossCheck(m_pPanel->ScanList(), 1494))
        return;
    // With fewer than eight entries one of 1 to 8 is free, so the number is not 0 here.
    const int number = ptzpreset::SmallestFreeNumber(own, kMaxEntries);
    const char* cmd = m_kind == Homing ? "setpreset" : m_kind == Patrol ? "SetOrbit" : "SetScan";
    SendPageCommand(t,
                    TimedSetText(Sender::Page, cmd, std::to_string(number), ClockText(b.hour(), b.minute()),
                                 ClockText(e.hour(), e.minute())),
                    kOpSchedule);
}

void CPTZScheduleDlg::OnBnClickedRemove()
{
    const PtzTarget t = ResolvePtzTarget();
    if (t.kind == PtzTarget::None)
        return;
    const int mark = SelectionMark();
    // Catches the -1 of an empty selection for all kinds, before either branch uses the row.
    if (mark < 0 || mark >= kMaxEntries)
        return;
    const std::vector<PTZScheduleItem>& own = OwnList();
    std::string text;
    if (m_kind == Homing) {
        if (mark >= m_pList->GetItemCount())
            return;
        text = ClearPresetText(m_pList->GetItemText(mark, 0));
        // text as the system gives it
        WriteLog(kLogInfo, "Action: delete preset, PtzCmd=%s", text.c_str());
    } else {
        if (mark >= int(own.size()))
            return;
        // The entry's own number is sent, not its row: with entries 1 and 3 listed, the second row
        // has mark 1 but deletes number 3.
        const int number = own[size_t(mark)].number;
        text = m_kind == Patrol ? DelOrbitText(number) : DelScanText(number);
    }
    SendPageCommand(t, text, kOpSchedule);
}

void CPTZScheduleDlg::OnBnClickedGo()
{
    // Only the patrol and scan pages create go and stop buttons, so a kind other than Patrol means
    // Scan here.
    RunOrStop(m_pPanel, m_kind == Patrol, true);
}

void CPTZScheduleDlg::OnBnClickedStop()
{
    RunOrStop(m_pPanel, m_kind == Patrol, false);
}

void CPTZScheduleDlg::OnBnClickedScanPoint(bool begin)
{
    const PtzTarget t = ResolvePtzTarget();
    if (t.kind == PtzTarget::None)
        return;
    // Sent as a bare text whether or not a protocol library is loaded, unlike the start and stop
    // of the scan.
    SendPageCommand(t, BareText(begin ? "ScanBegin" : "ScanEnd"), kOpSchedule);
}
