/*
 * Searches the daily alarm log files for one name and lists the matches. SetSearchDevice or
 * SetSearchChannel supplies the name; the query button then has SearchAlarmLogs read the check
 * boxes and time pickers, walk the day folders under Alarm/ and fill m_lstResults, from which
 * ShowResults builds the rows. The tables at the top place most controls, and LayoutControls moves
 * the page's controls right while the device list is shown. CreateControls has to run before
 * OnInitDialog, which fills in the controls' texts, and layout does nothing until m_bInit is set.
 */
#include "alarms/search_alarm_dlg.h"

#include "alarms/alarm_log.h"
#include "controls/relaylib/ts_relay.h"
#include "core/app_init.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "devices/device_list_dlg.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

// Each row holds a check box id, the type number found in the logs and the caption's string id.
// The caption is 402 plus the type (type 12 gives 414), and ShowResults uses the same sum for the
// type column, so a new row has to keep to it. Types 9 to 11 have no box.
const CSearchAlarmDlg::TypeBox CSearchAlarmDlg::kTypeBox[kTypeBoxes] = {
    {1229, 1, 403},  {1211, 2, 404},  {1215, 3, 405},  {1226, 4, 406},  {1230, 5, 407},
    {1227, 6, 408},  {1231, 7, 409},  {1212, 8, 410},  {1213, 12, 414}, {1216, 13, 415},
    {1217, 14, 416}, {1228, 15, 417}, {1210, 16, 418}, {1214, 17, 419},
};

namespace {

constexpr char kPickerFormat[] = "yyyy-MM-dd    HH:mm:ss";

struct Place {
    UINT id;
    int x, y, w, h; // w, h < 0: measured from the page's width and height
};

// x, y, width, height with d added to x; widths and heights of the group and
// the list depend on the page, the time pickers' on the font (handled in LayoutControls).
constexpr Place kPlaces[] = {
    {1126, 14, 21, 120, 25},  {1233, 134, 21, 300, 25}, {1224, 14, 49, 120, 25},
    {1194, 14, 77, 120, 28},  {1225, 134, 77, 105, 23},
    {1195, 14, 105, 120, 28}, {1229, 134, 105, 110, 23}, {1217, 244, 105, 130, 23}, {1228, 374, 105, 130, 23},
    {1210, 504, 105, 130, 23}, {1196, 14, 133, 120, 28}, {1211, 134, 133, 110, 23}, {1213, 244, 133, 130, 23},
    {1216, 374, 133, 105, 23}, {1197, 14, 161, 120, 28}, {1227, 134, 161, 110, 23}, {1230, 244, 161, 130, 23},
    {1212, 374, 161, 105, 23}, {1231, 504, 161, 105, 23}, {1226, 134, 189, 110, 23}, {1215, 244, 189, 130, 23},
    {1214, 374, 189, 130, 23}, {1218, 14, 217, 57, 28},
};

// The alarm kinds' check boxes stand in four columns, top to bottom (0: none).
constexpr UINT kKindColumns[4][5] = {
    {1225, 1229, 1211, 1227, 1226},
    {1217, 1213, 1230, 1215, 0},
    {1228, 1216, 1212, 1214, 0},
    {1210, 1231, 0, 0, 0},
};

// Room between a widened column's longest text and the next column.
constexpr int kKindGap = 8;

// Gives null for an id without a row. LayoutKindColumns reads x from the first id of the first
// column without a test, so that id must stay in kPlaces.
const Place* PlaceOf(UINT id)
{
    for (const Place& p : kPlaces)
        if (p.id == id)
            return &p;
    return nullptr;
}

std::time_t ToTime(const QDateTime& t)
{
    return std::time_t(t.toSecsSinceEpoch());
}

// Local midnight of the day that holds t. Day folders are compared by their midnight, so a search
// from 15:00 has to be taken back to 00:00 or that day's folder would be left out.
std::time_t DayStart(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::time_t(alarmlog::LocalSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0));
}

} // namespace

BEGIN_MESSAGE_MAP(CSearchAlarmDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_QUERY, &CSearchAlarmDlg::OnBnClickedBtnQuery)
    ON_BN_CLICKED(IDC_CHECK_ALL, &CSearchAlarmDlg::OnBnClickedCheckAll)
END_MESSAGE_MAP()

CSearchAlarmDlg::CSearchAlarmDlg(CRect pageRect, CWnd* pParent, std::string programDir)
    : CDialog(IDD, pParent), m_rcPage(pageRect), m_strAppDir(programDir.empty() ? GetAppDir() : std::move(programDir))
{
    // From here on the folder ends in a slash, so "Alarm/" and "Images/Pagebk.jpg" can be appended
    // directly. The empty test comes first because back() must not be called on an empty string.
    if (!m_strAppDir.empty() && m_strAppDir.back() != '/')
        m_strAppDir += '/';
    SetChildStyle(true);
    SetKeysKeepOpen(true);
}

CSearchAlarmDlg::~CSearchAlarmDlg() = default;

QWidget* CSearchAlarmDlg::Ctrl(UINT id) const
{
    return GetDlgItem(int(id));
}

void CSearchAlarmDlg::CreateControls()
{
    resize(800, 600);
    auto label = [this](UINT id) {
        auto* l = new QLabel(this);
        qelm::SetControlId(l, id);
        return l;
    };
    auto* group = new QGroupBox(this);
    qelm::SetControlId(group, IDC_GROUP);
    label(IDC_LBL_DEVICE);
    m_pTarget = label(IDC_TARGET);
    m_pTarget->setAutoFillBackground(true);
    label(IDC_LBL_TIME);
    label(IDC_LBL_TO);
    label(IDC_LBL_ALL);
    label(IDC_LBL_HUMAN);
    label(IDC_LBL_DEVALARM);
    label(IDC_LBL_MEMORY);
    m_pStart = new QDateTimeEdit(this);
    qelm::SetControlId(m_pStart, IDC_START);
    m_pEnd = new QDateTimeEdit(this);
    qelm::SetControlId(m_pEnd, IDC_END);
    m_pAll = new QCheckBox(this);
    qelm::SetControlId(m_pAll, IDC_CHECK_ALL);
    for (int i = 0; i < kTypeBoxes; ++i) {
        m_pBoxes[i] = new QCheckBox(this);
        qelm::SetControlId(m_pBoxes[i], kTypeBox[i].id);
        const UINT id = kTypeBox[i].id;
        // The id is captured by value, as the loop is long over when a click comes. Qt sends
        // clicked for the user's clicks but not for setChecked, so OnBnClickedCheckAll can set the
        // boxes without coming back through OnTypeBoxClicked.
        QObject::connect(m_pBoxes[i], &QCheckBox::clicked, this, [this, id] { OnTypeBoxClicked(id); });
    }
    for (UINT id : {UINT(IDC_BTN_QUERY), UINT(IDC_BTN_PREV), UINT(IDC_BTN_NEXT)}) {
        auto* b = new CGdipButton(this);
        qelm::SetControlId(b, id);
        b->resize(57, 28);
    }
    m_pList = new CReportCtrl(this);
    qelm::SetControlId(m_pList, IDC_LIST);
}

BOOL CSearchAlarmDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // A second call must not build another device list and message dialog.
    if (m_bInit)
        return TRUE;
    static const struct {
        UINT id;
        unsigned text;
    } kTexts[] = {{IDC_LBL_DEVICE, 521}, {IDC_TARGET, 522}, {IDC_LBL_TIME, 523}, {IDC_LBL_TO, 524},
                  {IDC_LBL_ALL, 525},    {IDC_CHECK_ALL, 526}, {IDC_LBL_HUMAN, 535}, {IDC_LBL_DEVALARM, 536},
                  {IDC_LBL_MEMORY, 537}};
    for (const auto& t : kTexts) {
        const QString text = qelm::ToQ(LoadResString(t.text));
        if (auto* l = qobject_cast<QLabel*>(Ctrl(t.id)))
            l->setText(text);
        else if (auto* c = qobject_cast<QCheckBox*>(Ctrl(t.id)))
            c->setText(text);
    }
    if (auto* g = qobject_cast<QGroupBox*>(Ctrl(IDC_GROUP)))
        g->setTitle(qelm::ToQ(LoadResString(520))); // "Alarm Query"
    for (int i = 0; i < kTypeBoxes; ++i)
        m_pBoxes[i]->setText(qelm::ToQ(LoadResString(kTypeBox[i].caption)));
    // Four equal columns; a list without a width yet counts as 400, giving 100 each.
    // LayoutControls sets the widths again from the real size.
    const int w = m_pList->width() > 0 ? m_pList->width() : 400;
    char layout[512];
    // "Device Name"
    std::snprintf(layout, sizeof layout, "%s,%d; %s,%d; %s,%d; %s,%d", LoadResString(521).c_str(), w / 4,
                  LoadResString(401).c_str(), w / 4, LoadResString(402).c_str(), w / 4, // "Alarm Type", "Alarm Time"
                  LoadResString(531).c_str(), w / 4); // "Description"
    m_pList->SetColumnLayout(layout);
    m_pList->SetGridLines(TRUE);
    const QDate today = QDate::currentDate();
    for (QDateTimeEdit* p : {m_pStart, m_pEnd}) {
        p->setDisplayFormat(kPickerFormat);
        p->setCalendarPopup(true);
    }
    m_pStart->setDateTime(QDateTime(today, QTime(0, 0, 0)));
    m_pEnd->setDateTime(QDateTime(today, QTime(23, 59, 59)));
    static const struct {
        UINT id;
        unsigned text;
    } kButtons[] = {{IDC_BTN_QUERY, 527}, {IDC_BTN_PREV, 528}, {IDC_BTN_NEXT, 529}};
    for (const auto& b : kButtons)
        if (auto* btn = dynamic_cast<CGdipButton*>(Ctrl(b.id))) {
            btn->LoadImageResource(189);
            btn->SetFaceWidens(true); // the picture's ends at the button's
            btn->SetButtonText(LoadResString(b.text).c_str());
        }
    // No paging: every result goes into the one list.
    Ctrl(IDC_BTN_PREV)->hide();
    Ctrl(IDC_BTN_NEXT)->hide();
    m_pDevListDlg = new CDeviceListDlg(this);
    m_pDevListDlg->Create(CDeviceListDlg::IDD, this);
    m_pDevListDlg->ShowWindow(SW_HIDE);
    m_pMsgDlg = new CResMsgDlg(this);
    m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    // Set before the call below, which returns at once while this is 0. By now the child dialogs
    // exist as well as the controls.
    m_bInit = 1;
    LayoutControls();
    return TRUE;
}

void CSearchAlarmDlg::LayoutControls()
{
    if (!m_bInit)
        return;
    // The device list starts at 5 and is 220 wide, so 225 is its right edge and the page's
    // controls begin from there.
    const int d = m_bDevListShown ? 225 : 0;
    const int W = width();
    const int H = height();
    if (m_pDevListDlg) {
        m_pDevListDlg->setGeometry(5, 5, 220, H - 5);
        m_pDevListDlg->setVisible(m_bDevListShown != 0);
    }
    // The right edge stays 10 short of the page whatever d is: with W = 800 the box is 787 wide
    // from x = 3, or 562 wide from x = 228, and ends at 790 both times.
    Ctrl(IDC_GROUP)->setGeometry(d + 3, 0, W - d - 13, H - 10);
    for (const Place& p : kPlaces)
        if (QWidget* c = Ctrl(p.id))
            c->setGeometry(d + p.x, p.y, p.w, p.h);
    // Has to follow the loop above, because it replaces the fixed places the loop has just given
    // the alarm kinds' check boxes.
    LayoutKindColumns(d);
    // The pickers take what their date, time and calendar button need in this
    // font (160 at the least); "to" and the end picker follow the start picker.
    const int picker = std::max({160, m_pStart->sizeHint().width(), m_pEnd->sizeHint().width()});
    m_pStart->setGeometry(d + 134, 49, picker, 23);
    Ctrl(IDC_LBL_TO)->setGeometry(d + 134 + picker + 5, 49, 20, 25);
    m_pEnd->setGeometry(d + 134 + picker + 30, 49, picker, 23);
    // Leaves 20 free at the right and at the bottom: a page of 800 by 600 without the device list
    // gives 766 by 328, and each column then gets 191.
    m_pList->setGeometry(d + 14, 252, W - d - 34, H - 272);
    for (int c = 0; c < 4 && c < m_pList->columnCount(); ++c)
        m_pList->setColumnWidth(c, m_pList->width() / 4);
    // The group box covers the area of the other controls, so it is kept beneath them in the
    // stacking order.
    Ctrl(IDC_GROUP)->lower();
}

void CSearchAlarmDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    LayoutControls();
}

void CSearchAlarmDlg::OnPaint()
{
    QPainter p(this);
    p.fillRect(rect(), QColor(246, 247, 246));
    const QPixmap bk(qelm::ToQ(m_strAppDir + "Images/Pagebk.jpg"));
    if (!bk.isNull())
        p.drawPixmap(rect(), bk);
}

BOOL CSearchAlarmDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    // Alt+F4 arrives as a system key message, so the test above does not catch it.
    if (pMsg->message == WM_SYSKEYDOWN && pMsg->wParam == VK_F4)
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

// The label is only what the user sees; the name is what the logs are compared with. Results of
// the former target are dropped from both the store and the list, so the page does not show them
// under the new one.
void CSearchAlarmDlg::SetTarget(const std::string& label, const std::string& name)
{
    m_pTarget->setText(qelm::ToQ(label));
    m_strSearchName = name;
    m_lstResults.clear();
    m_pList->DeleteAllItems();
}

void CSearchAlarmDlg::SetSearchDevice(DeviceInfo* device)
{
    // Shown by its id, searched under the name its alarms are logged with.
    if (device)
        SetTarget(device->DevId, device->DevName);
}

void CSearchAlarmDlg::SetSearchChannel(RelayDevItem* item)
{
    if (!item)
        return;
    // The log entries must carry exactly this joined text, because the search compares whole
    // names. Here the label and the name are the same.
    const std::string name = std::string(item->Mac) + "_" + item->Ip;
    SetTarget(name, name);
}

void CSearchAlarmDlg::ShowDeviceList(int shown)
{
    m_bDevListShown = shown ? 1 : 0;
    // The tree is refreshed while the list is still to be laid out, so it is up to date when
    // LayoutControls makes it visible.
    if (shown && m_pDevListDlg)
        m_pDevListDlg->RefreshDevTree();
    LayoutControls();
}

void CSearchAlarmDlg::ShowDevListGrouped()
{
    if (m_pDevListDlg)
        m_pDevListDlg->OnBnClickedBtnOrigGroup();
}

void CSearchAlarmDlg::ResizeForMainWindow(int maximised)
{
    // Multiplying before dividing keeps the integer result close: a screen height of 768 gives 52
    // + 39 = 91, and 1080 gives 73 + 39 = 112.
    const int top = g_nScreenHeight * 52 / 768 + 39;
    m_rcPage = maximised ? CRect(235, top, g_nScreenWidth - 8, g_nScreenHeight - 10) : CRect(235, top, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
    MoveWindow(m_rcPage, TRUE);
    // Called directly too, since a move that leaves the size unchanged need not raise OnSize.
    LayoutControls();
}

void CSearchAlarmDlg::ShowMsgText(const std::wstring& text)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO);
}

void CSearchAlarmDlg::ShowMsg(unsigned id)
{
    ShowMsgText(LoadResStringW(id));
}

void CSearchAlarmDlg::OnBnClickedCheckAll()
{
    const bool on = m_pAll->isChecked();
    for (QCheckBox* b : m_pBoxes)
        b->setChecked(on);
}

void CSearchAlarmDlg::OnTypeBoxClicked(UINT id)
{
    // While the "all" box is ticked the search ignores the single boxes, so unticking one has to
    // clear it. Ticking the last single box does not set it again.
    if (auto* b = qobject_cast<QCheckBox*>(Ctrl(id)); b && !b->isChecked())
        m_pAll->setChecked(false);
}

void CSearchAlarmDlg::OnBnClickedBtnQuery()
{
    const std::string target = qelm::FromQ(m_pTarget->text());
    // "Please select device from device list in the..."
    if (target.empty() || target == LoadResString(522) || m_strSearchName.empty()) {
        ShowMsg(534); // "Please select device to be queried!"
        return;
    }
    m_lstResults.clear();
    // False means that SearchAlarmLogs has already shown its own message, so neither the list nor
    // the total follows.
    if (!SearchAlarmLogs())
        return;
    ShowResults();
    wchar_t text[512];
    // "Query complete!Total"
    std::swprintf(text, 512, L"%ls %d %ls", LoadResStringW(532).c_str(), int(m_lstResults.size()),
                  LoadResStringW(533).c_str()); // "alarm records!"
    ShowMsgText(text);
}

// Fills m_lstResults without touching the list control. It returns false for a missing target or a
// reversed time range, after telling the user; an Alarm folder that cannot be opened counts as a
// search with no matches and returns true. The target is tested here again because this method can
// also be called without the button.
bool CSearchAlarmDlg::SearchAlarmLogs()
{
    const std::string target = qelm::FromQ(m_pTarget->text());
    // "Please select device from device list in the..."
    if (target.empty() || target == LoadResString(522) || m_strSearchName.empty()) {
        ShowMsg(534); // "Please select device to be queried!"
        return false;
    }
    m_lstResults.clear();
    for (int& t : m_nTypes)
        t = 0;
    const bool all = m_pAll->isChecked();
    // Unticked boxes leave 0 in their slot, which the match loop below passes over. With no box
    // ticked, nothing matches.
    if (!all)
        for (int i = 0; i < kTypeBoxes; ++i)
            if (m_pBoxes[i]->isChecked())
                m_nTypes[i] = kTypeBox[i].type;
    const std::time_t start = ToTime(m_pStart->dateTime());
    const std::time_t end = ToTime(m_pEnd->dateTime());
    if (start > end) {
        ShowMsg(491); // "Wrong time range,please reset!"
        return false;
    }
    const std::time_t firstDay = DayStart(start);
    const std::time_t lastDay = DayStart(end);
    const std::string alarmDir = m_strAppDir + "Alarm/";
    const std::string file = alarmlog::FileNameOf(m_strSearchName) + ".xml";
    DIR* dir = ::opendir(alarmDir.c_str());
    if (!dir)
        return true;
    std::vector<std::string> days;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::stat((alarmDir + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        int y = 0, m = 0, d = 0;
        if (!alarmlog::SplitDayName(name, &y, &m, &d) || !alarmlog::ValidDate(y, m, d))
            continue;
        // Whole days are chosen here and exact seconds further down. For a range from the 1st at
        // 15:00 to the 2nd at 10:00 both folders are kept, and an entry of the 1st at 14:59 is
        // then dropped by its own time.
        const int64_t day = alarmlog::LocalSeconds(y, m, d, 0, 0, 0);
        if (day >= int64_t(firstDay) && day <= int64_t(lastDay))
            days.push_back(name);
    }
    ::closedir(dir);
    // Results come in the order readdir gave the folders, and within a day in the order ReadFile
    // returns; nothing sorts them by time.
    for (const std::string& day : days) {
        for (const AlarmLogEntry& e : alarmlog::ReadFile(alarmDir + day + "/" + file)) {
            // The file is found by a name made from the target's, so the name in the entry itself
            // decides. Both ends of the range are included.
            if (e.devName != m_strSearchName || e.dateTime < int64_t(start) || e.dateTime > int64_t(end))
                continue;
            int copies = 0;
            // The two ranges cover the same fourteen types as kTypeBox. The types in that table
            // differ from each other, so the loop in the other branch counts an entry once at
            // most.
            if (all)
                copies = (e.type >= 1 && e.type <= 8) || (e.type >= 12 && e.type <= 17) ? 1 : 0;
            else
                for (int t : m_nTypes)
                    copies += t != 0 && t == e.type ? 1 : 0;
            for (int c = 0; c < copies; ++c) {
                // The item starts zeroed, and each copy is given its field's size as the limit.
                // Time and type are stored as decimal text, which ShowResults turns back into
                // numbers.
                _ALARM_LOG_ITEM item{};
                qelm::CopyBounded(item.DevName, sizeof item.DevName, e.devName);
                qelm::CopyBounded(item.DateTime, sizeof item.DateTime, std::to_string(e.dateTime));
                qelm::CopyBounded(item.Type, sizeof item.Type, std::to_string(e.type));
                qelm::CopyBounded(item.AlarmInfo, sizeof item.AlarmInfo, e.alarmInfo);
                m_lstResults.push_back(item);
            }
        }
    }
    return true;
}

void CSearchAlarmDlg::ShowResults()
{
    m_pList->DeleteAllItems();
    int row = 0;
    for (const _ALARM_LOG_ITEM& r : m_lstResults) {
        m_pList->InsertItem(row, r.DevName);
        const int type = std::atoi(r.Type);
        // Type 5 takes string 407, the caption of its check box. Numbers outside 1 to 20 leave the
        // cell empty.
        m_pList->SetItemText(row, 1, type >= 1 && type <= 20 ? LoadResString(402 + unsigned(type)).c_str() : "");
        const std::time_t t = std::time_t(std::strtoll(r.DateTime, nullptr, 10));
        std::tm tm{};
        // Local time, to agree with the pickers and the day folders.
        localtime_r(&t, &tm);
        char when[64];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        m_pList->SetItemText(row, 2, when);
        m_pList->SetItemText(row, 3, r.AlarmInfo);
        ++row;
    }
}

// The first pass over a column finds its width, the second places its boxes. The first column
// starts at 134 with a planned width of 110, so the next starts at 244 as in kPlaces; a text that
// needs 130 makes it 130 + 8 = 138 wide and moves the next column to 272.
void CSearchAlarmDlg::LayoutKindColumns(int d)
{
    // A column is as wide as its widest text needs (a longer language than
    // the layout's own), and the next one follows it.
    int x = PlaceOf(kKindColumns[0][0])->x;
    for (const auto& column : kKindColumns) {
        int w = 0;
        for (UINT id : column) {
            // The 0 that fills up a shorter column gives null here and is skipped.
            const Place* p = id ? PlaceOf(id) : nullptr;
            if (QWidget* c = p ? Ctrl(id) : nullptr)
                w = std::max({w, p->w, qelm::TextWidthNeeded(c) + kKindGap});
        }
        for (UINT id : column) {
            const Place* p = id ? PlaceOf(id) : nullptr;
            // Each box gets the width its own text needs, not the column's, but never less than
            // planned.
            if (QWidget* c = p ? Ctrl(id) : nullptr)
                c->setGeometry(d + x, p->y, std::max(p->w, qelm::TextWidthNeeded(c)), p->h);
        }
        x += w;
    }
}
