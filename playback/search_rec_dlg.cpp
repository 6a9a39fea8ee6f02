/*
 * Builds a page that searches recordings in two modes, by file and by date, which share one window
 * and swap their controls. CreateControls makes the widgets under their control ids. OnInitDialog
 * then gives them texts, images and start values and adds the players, toolbar, device panel,
 * message box and time line before the first layout. The id tables at the top decide what each
 * mode shows, and m_bSearchByDate holds the current mode so that ApplyPanelState can restore it
 * after the panel was hidden. The message map brings clicks, combo changes and posted results to
 * their handlers, and the combo handlers keep dependent controls in step.
 */
#include "playback/search_rec_dlg.h"

#include "liveview/video_toolbar_dlg.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/device_list_dlg.h"
#include "media/control_wrappers.h"
#include "media/rec_scheme_manager.h"
#include "media/sink_targets.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "playback/dev_rec_request.h"
#include "playback/local_rec_search.h"
#include "playback/playback_toll_bar.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_columns.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"
#include "ui/skin_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// A by-file control: shown in by-file mode only.
constexpr UINT kByFileIds[] = {
    CSearchRecDlg::IDC_GROUP_QUERY,     CSearchRecDlg::IDC_STATIC_DEVNAME, CSearchRecDlg::IDC_STATIC_SOURCE,
    CSearchRecDlg::IDC_STATIC_RECTYPE,  CSearchRecDlg::IDC_STATIC_TIMERANGE, CSearchRecDlg::IDC_STATIC_TO,
    CSearchRecDlg::IDC_STATIC_MEDIA,    CSearchRecDlg::IDC_STATIC_STREAM,  CSearchRecDlg::IDC_STATIC_SIZE,
    CSearchRecDlg::IDC_STATIC_TO2,      CSearchRecDlg::IDC_STATIC_SIZEHINT, CSearchRecDlg::IDC_STATIC_TARGET,
    CSearchRecDlg::IDC_STATIC_HINT,     CSearchRecDlg::IDC_BTN_SEARCH,     CSearchRecDlg::IDC_BTN_PREV,
    CSearchRecDlg::IDC_BTN_NEXT,        CSearchRecDlg::IDC_BTN_DOWNLOAD,   CSearchRecDlg::IDC_COMBO_SOURCE,
    CSearchRecDlg::IDC_COMBO_RECTYPE,   CSearchRecDlg::IDC_COMBO_MEDIA,    CSearchRecDlg::IDC_COMBO_STREAM,
    CSearchRecDlg::IDC_DATE_START,      CSearchRecDlg::IDC_DATE_END,       CSearchRecDlg::IDC_EDIT_MINSIZE,
    CSearchRecDlg::IDC_EDIT_MAXSIZE,    CSearchRecDlg::IDC_LIST_RECORD,    CSearchRecDlg::IDC_STATIC_STATUS,
    CSearchRecDlg::IDC_CHECK_ALL,
};

// By-date controls: the legend, the synchronous start, the download by time
// the query date and the time line.
constexpr UINT kByDateIds[] = {
    CSearchRecDlg::IDC_STATIC_LEGEND_ALARM, CSearchRecDlg::IDC_STATIC_LEGEND_PLAN,
    CSearchRecDlg::IDC_STATIC_LEGEND_NONE,  CSearchRecDlg::IDC_STATIC_DBLCLK,
    CSearchRecDlg::IDC_CHECK_SYNC,          CSearchRecDlg::IDC_TIME_SYNC,
    CSearchRecDlg::IDC_BTN_SYNC_PLAY,       CSearchRecDlg::IDC_STATIC_DL_DEVNAME,
    CSearchRecDlg::IDC_STATIC_NVRCHANNEL,   CSearchRecDlg::IDC_STATIC_DLSTATUS,
    CSearchRecDlg::IDC_STATIC_DLSTATE,      CSearchRecDlg::IDC_STATIC_DL_START,
    CSearchRecDlg::IDC_TIME_DL_START,       CSearchRecDlg::IDC_STATIC_DL_END,
    CSearchRecDlg::IDC_TIME_DL_END,         CSearchRecDlg::IDC_BTN_DL_BYTIME,
    CSearchRecDlg::IDC_BTN_DL_STOP,         CSearchRecDlg::IDC_DATE_QUERY,
    CSearchRecDlg::IDC_STATIC_QUERYDATE,
};

// These ids are also in kByDateIds, so ShowByDateControls(true) brings the controls back after
// OnInitDialog has hidden them. An id added here belongs in both tables.
constexpr UINT kDownloadByTimeIds[] = {
    CSearchRecDlg::IDC_STATIC_DL_DEVNAME, CSearchRecDlg::IDC_STATIC_NVRCHANNEL, CSearchRecDlg::IDC_STATIC_DLSTATUS,
    CSearchRecDlg::IDC_STATIC_DLSTATE,    CSearchRecDlg::IDC_STATIC_DL_START,   CSearchRecDlg::IDC_TIME_DL_START,
    CSearchRecDlg::IDC_STATIC_DL_END,     CSearchRecDlg::IDC_TIME_DL_END,       CSearchRecDlg::IDC_BTN_DL_BYTIME,
    CSearchRecDlg::IDC_BTN_DL_STOP,
};

// Transparent labels and their string ids (0: no text of their own).
struct LabelText {
    UINT id;
    UINT text;
};
// Drives two loops: CreateControls makes one label per entry and OnInitDialog captions those with
// a nonzero text. A new label therefore needs only a line here, plus its id in a mode table if it
// should come and go with a mode. Two entries may share a string, as 455 does.
constexpr LabelText kLabels[] = {
    {CSearchRecDlg::IDC_STATIC_DEVNAME, 451},   {CSearchRecDlg::IDC_STATIC_SOURCE, 452},
    {CSearchRecDlg::IDC_STATIC_RECTYPE, 453},   {CSearchRecDlg::IDC_STATIC_TIMERANGE, 454},
    {CSearchRecDlg::IDC_STATIC_TO, 455},        {CSearchRecDlg::IDC_STATIC_TO2, 455},
    {CSearchRecDlg::IDC_STATIC_MEDIA, 456},     {CSearchRecDlg::IDC_STATIC_STREAM, 457},
    {CSearchRecDlg::IDC_STATIC_SIZE, 458},      {CSearchRecDlg::IDC_STATIC_SIZEHINT, 459},
    {CSearchRecDlg::IDC_STATIC_TARGET, 460},    {CSearchRecDlg::IDC_STATIC_STATUS, 0},
    {CSearchRecDlg::IDC_STATIC_HINT, 0},        {CSearchRecDlg::IDC_STATIC_DLSTATUS, 480},
    {CSearchRecDlg::IDC_STATIC_DL_DEVNAME, 400}, {CSearchRecDlg::IDC_STATIC_DL_START, 1477},
    {CSearchRecDlg::IDC_STATIC_DL_END, 1478},   {CSearchRecDlg::IDC_STATIC_LEGEND_ALARM, 1405},
    {CSearchRecDlg::IDC_STATIC_LEGEND_PLAN, 1403}, {CSearchRecDlg::IDC_STATIC_LEGEND_NONE, 1404},
    {CSearchRecDlg::IDC_STATIC_DBLCLK, 1089},   {CSearchRecDlg::IDC_STATIC_QUERYDATE, 509},
    {CSearchRecDlg::IDC_STATIC_NVRCHANNEL, 0},
};

} // namespace

// For WM_TIMEBAR_DBLCLK the time line sends the row in wParam, which equals the day slot index,
// and a second of the day in lParam: 37800 stands for 10:30:00. A value of -100 (kNameColumn) is
// not a time but a double click on the name column, so a handler has to tell the two apart.
BEGIN_MESSAGE_MAP(CSearchRecDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_SEARCH, &CSearchRecDlg::OnBnClickedBtnSearch)
    ON_BN_CLICKED(IDC_BTN_PREV, &CSearchRecDlg::OnBnClickedBtnPrevPage)
    ON_BN_CLICKED(IDC_BTN_NEXT, &CSearchRecDlg::OnBnClickedBtnNextPage)
    ON_BN_CLICKED(IDC_BTN_BYFILE, &CSearchRecDlg::OnBnClickedBtnByFile)
    ON_BN_CLICKED(IDC_BTN_BYDATE, &CSearchRecDlg::OnBnClickedBtnByDate)
    ON_BN_CLICKED(IDC_CHECK_SYNC, &CSearchRecDlg::OnBnClickedCheckSync)
    ON_CBN_SELCHANGE(IDC_COMBO_SOURCE, &CSearchRecDlg::OnCbnSelchangeSource)
    ON_CBN_SELCHANGE(IDC_COMBO_MEDIA, &CSearchRecDlg::OnCbnSelchangeMedia)
    ON_MESSAGE(WM_DEV_RECFILE_RESPONSE, &CSearchRecDlg::OnSearchRemoteRecFileResponse)
    ON_MESSAGE(WM_NVR_RECFILE_RESPONSE, &CSearchRecDlg::OnQueryNVRRecFileResponse)
    ON_MESSAGE(WM_TIMEBAR_DBLCLK, &CSearchRecDlg::OnTimeBarDblClk)
    ON_MESSAGE(WM_PLAYER_STOP, &CSearchRecDlg::OnPlayerStop)
    ON_MESSAGE(WM_RELAY_DAY_SETUP, &CSearchRecDlg::OnRelayDaySetup)
    ON_MESSAGE(WM_DAY_SEARCH_DONE, &CSearchRecDlg::OnDaySearchDone)
    ON_BN_CLICKED(IDC_BTN_SYNC_PLAY, &CSearchRecDlg::OnBnClickedSyncPlay)
    ON_BN_CLICKED(IDC_BTN_CUT, &CSearchRecDlg::OnBnClickedCutClip)
    ON_BN_CLICKED(IDC_BTN_DOWNLOAD, &CSearchRecDlg::OnBnClickedDownload)
    ON_BN_CLICKED(IDC_CHECK_ALL, &CSearchRecDlg::OnBnClickedCheckAll)
    ON_BN_CLICKED(IDC_BTN_DL_BYTIME, &CSearchRecDlg::OnBnClickedDownloadByTime)
    ON_BN_CLICKED(IDC_BTN_DL_STOP, &CSearchRecDlg::OnBnClickedStopDownloadByTime)
    ON_MESSAGE(WM_DOWNLOAD_PROGRESS, &CSearchRecDlg::OnDownloadProgress)
    ON_MESSAGE(WM_DEV_TRANSFER_FAILED, &CSearchRecDlg::OnTransferEnd)
END_MESSAGE_MAP()

void RegisterSearchRecPage()
{
    // The caller gets either a fully created page or nullptr: when Create fails, the lambda
    // deletes the page itself, so no half-built page leaves it.
    RegisterPageFactory("CSearchRecDlg", [](CWnd* parent) -> CDialog* {
        auto* page = new CSearchRecDlg(parent);
        if (!page->Create(CSearchRecDlg::IDD, parent)) {
            delete page;
            return nullptr;
        }
        return page;
    });
}

CSearchRecDlg::CSearchRecDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    // Brings each slot to its free state. PlayBackStatus{} has nIndex -1 and, through the
    // RecDayMap constructor, a minute map full of 'C'. RelayDayStatus{} also has nIndex -1, but
    // its minute map is filled with zero bytes, not with letters.
    for (int i = 0; i < kSlots; ++i) {
        m_nPlayRow[i] = -1;
        m_oPBStatus[i] = PlayBackStatus{};
        m_oRelayDayStatus[i] = RelayDayStatus{};
    }
}

CSearchRecDlg::~CSearchRecDlg()
{
    // The flag goes up before the joins; joining first would mean waiting for searches that had
    // not been told to stop. The joins come before the rest of the teardown, so the search threads
    // have ended by the time players and windows go. This wait blocks the thread that destroys the
    // page.
    m_pDaySearchStop->store(true);
    for (DaySearchThread& t : m_lstDaySearch)
        t.thread.join();
    // The hook belongs to full screen, so a page destroyed in that state has to take it down here,
    // or it would outlive the page.
    if (m_bFullScreen)
        RemoveKeyboardHook();
    DestroyPlayers();
    // Deleting a Qt child also removes it from its parent's list, so the base class does not
    // delete it a second time. The pointers are cleared because methods such as ShowMsgId and
    // ShowByDateControls test them for null.
    delete m_pToolbar;
    m_pToolbar = nullptr;
    delete m_pMsgDlg;
    m_pMsgDlg = nullptr;
    delete m_pDevListDlg;
    m_pDevListDlg = nullptr;
    delete m_pTimeBar;
    m_pTimeBar = nullptr;
}

// ---------------------------------------------------------------------------
// Controls

void CSearchRecDlg::CreateControls()
{
    resize(1024, 700);
    m_pGroup = new CTGroupBox(this);
    qelm::SetControlId(m_pGroup, IDC_GROUP_QUERY);
    // No pointer is kept: the page owns the label as its Qt parent, and later code finds it
    // through its id. Ids therefore have to be unique within the page.
    for (const LabelText& l : kLabels)
        qelm::SetControlId(new CTransparentStatic(this), l.id);
    // A plain QLabel kept out of kLabels, so the caption loop does not touch it and it starts
    // empty.
    qelm::SetControlId(new QLabel(this), IDC_STATIC_DLSTATE);

    // The buttons have neither face nor caption yet; OnInitDialog supplies both. It also uses
    // several GetDlgItem results without a null test, so these controls must exist before it gets
    // there.
    for (UINT id : {IDC_BTN_SEARCH, IDC_BTN_PREV, IDC_BTN_NEXT, IDC_BTN_DOWNLOAD, IDC_BTN_BYFILE, IDC_BTN_BYDATE,
                    IDC_BTN_DL_BYTIME, IDC_BTN_DL_STOP, IDC_BTN_CUT}) {
        auto* b = new CGdipButton(this);
        b->SetFaceWidens(true); // the layout widens a button to its caption
        qelm::SetControlId(b, id);
    }
    // Both paging buttons start disabled, the cut button hidden.
    GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(false);
    GetDlgItem(IDC_BTN_CUT)->hide();

    m_pSyncCheck = new QCheckBox(this);
    qelm::SetControlId(m_pSyncCheck, IDC_CHECK_SYNC);
    m_pAllCheck = new QCheckBox(this);
    qelm::SetControlId(m_pAllCheck, IDC_CHECK_ALL);
    m_pSyncPlay = new QPushButton(this);
    qelm::SetControlId(m_pSyncPlay, IDC_BTN_SYNC_PLAY);

    auto combo = [this](UINT id) {
        auto* c = new QComboBox(this);
        qelm::SetControlId(c, id);
        return c;
    };
    m_pSource = combo(IDC_COMBO_SOURCE);
    m_pRecType = combo(IDC_COMBO_RECTYPE);
    m_pMedia = combo(IDC_COMBO_MEDIA);
    m_pStream = combo(IDC_COMBO_STREAM);

    auto edit = [this](UINT id) {
        auto* e = new QLineEdit(this);
        e->setMaxLength(20); // a size bound; keeps the device request within its buffer
        qelm::SetControlId(e, id);
        return e;
    };
    m_pMinSize = edit(IDC_EDIT_MINSIZE);
    m_pMaxSize = edit(IDC_EDIT_MAXSIZE);

    auto picker = [this](UINT id) {
        auto* p = new QDateTimeEdit(this);
        qelm::SetControlId(p, id);
        return p;
    };
    m_pStart = picker(IDC_DATE_START);
    m_pEnd = picker(IDC_DATE_END);
    m_pSyncTime = picker(IDC_TIME_SYNC);
    m_pQueryDate = picker(IDC_DATE_QUERY);
    // OnInitDialog sets up the formats of the other pickers but leaves this one alone, so its
    // format and first value are set here.
    m_pQueryDate->setDisplayFormat("yyyy-MM-dd");
    m_pQueryDate->setCalendarPopup(true);
    m_pQueryDate->setDate(QDate::currentDate());
    m_pDlStart = picker(IDC_TIME_DL_START);
    m_pDlEnd = picker(IDC_TIME_DL_END);

    m_pList = new CReportCtrl(this);
    qelm::SetControlId(m_pList, IDC_LIST_RECORD);
}

BOOL CSearchRecDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // 1. Labels of the search form.
    SetCtrlTextW(this, IDC_GROUP_QUERY, LoadResStringW(450).c_str()); // "Record Query"
    m_pGroup->setTitle(QString::fromStdWString(LoadResStringW(450))); // "Record Query"
    for (const LabelText& l : kLabels) {
        // Text id 0 marks a label that has no fixed caption; it stays blank until other code
        // writes to it, as SetStatus does for IDC_STATIC_STATUS.
        if (!l.text)
            continue;
        if (auto* s = GetDlgItemT<CTransparentStatic>(l.id))
            s->SetTextW(LoadResStringW(l.text).c_str());
    }

    // 2. Skinned buttons.
    auto button = [this](UINT id, UINT face, UINT text) {
        if (auto* b = GetDlgItemT<CGdipButton>(id)) {
            b->LoadImageResource(face, "PNG");
            b->SetButtonTextW(LoadResStringW(text).c_str());
        }
    };
    button(IDC_BTN_SEARCH, 189, 461);
    button(IDC_BTN_PREV, 189, 462);
    button(IDC_BTN_NEXT, 189, 463);
    button(IDC_BTN_DOWNLOAD, 189, 465);
    // Matches the source combo, which starts at entry 0: OnCbnSelchangeSource turns this button
    // off for every entry but 1.
    GetDlgItem(IDC_BTN_DOWNLOAD)->setEnabled(false);
    button(IDC_BTN_DL_BYTIME, 190, 465);
    button(IDC_BTN_DL_STOP, 190, 464);
    button(IDC_BTN_BYDATE, 190, 1091);
    button(IDC_BTN_BYFILE, 190, 1090);
    button(IDC_BTN_CUT, 190, 1527);

    // 3. The by-date panel's own captions.
    m_pSyncCheck->setText(QString::fromStdWString(LoadResStringW(1406))); // "Four-screen Sync Playback"
    m_pSyncPlay->setText(QString::fromStdWString(LoadResStringW(1407))); // "Playback"
    m_pAllCheck->setText(QString::fromStdWString(LoadResStringW(585))); // "All"

    // 4. Combo boxes, each at its first entry.
    auto fill = [](QComboBox* c, std::initializer_list<UINT> ids) {
        // Clearing a combo and adding its first item both change the current index. Blocking the
        // signals keeps the selection handlers from running on a half-filled list.
        const QSignalBlocker block(c);
        c->clear();
        for (UINT id : ids)
            c->addItem(QString::fromStdWString(LoadResStringW(id)));
        c->setCurrentIndex(0);
    };
    // Entry order matters, because the handlers test positions and not texts: source entry 1 adds
    // a third media entry, and media entry 2 switches the stream combo off.
    fill(m_pSource, {466, 467});
    fill(m_pRecType, {468, 469, 470, 471});
    fill(m_pMedia, {472, 473});
    fill(m_pStream, {468, 482, 483});

    // 5. The span: today, whole day; sizes without bounds.
    const QDate today = QDate::currentDate();
    for (QDateTimeEdit* p : {m_pStart, m_pEnd})
        p->setDisplayFormat("yyyy-MM-dd    HH:mm:ss");
    // Both ends use the same QDate value, so the span stays within one day even if midnight passes
    // during start-up.
    m_pStart->setDateTime(QDateTime(today, QTime(0, 0, 0)));
    m_pEnd->setDateTime(QDateTime(today, QTime(23, 59, 59)));
    // The text -1 stands for no bound, in the lower field as in the upper one.
    m_pMinSize->setText("-1");
    m_pMaxSize->setText("-1");

    // 6. Result list columns from its width (never so narrow that a column
    // would get no width: the list scrolls instead).
    const int w = std::max(m_pList->width(), 800);
    // The four widths add up to about w. With w = 800 the path column gets 200 + 300 = 500 and the
    // others 200 - 100 = 100 each, 800 in total. At w = 400 those three would come to 100 - 100 =
    // 0, which is what the minimum of 800 prevents. snprintf cuts the text at the buffer size if
    // translated headings are very long.
    char layout[512];
    // "File Path"
    std::snprintf(layout, sizeof layout, "%s,%d; %s,%d; %s,%d; %s,%d", LoadResString(478).c_str(), w / 4 + 300,
                  // "File Size(Bytes)", "Download Status"
                  LoadResString(479).c_str(), w / 4 - 100, LoadResString(480).c_str(), w / 4 - 100,
                  LoadResString(481).c_str(), w / 4 - 100); // "Play Status"
    m_pList->SetColumnLayout(layout);
    m_pList->SetCheckboxMode(1);
    m_pList->SetGridLines(TRUE);
    // Has to follow SetColumnLayout, which defines the columns and headings this works on.
    reportcols::WidenColumnsToHeadings(m_pList);

    // 7, 8. The players and their snapshot folder.
    CreatePlayers();
    InitPlayback();

    // 9. Cursors of the mouse modes (used by the player grid).
    const char* const cursors[] = {"aero_arrow.cur", "big.cur", "small.cur", "hand.cur"};
    // The position in the list is the index in m_hCursor: 0 is aero_arrow.cur and 3 is hand.cur.
    // Reordering the names changes which cursor an index gives.
    for (int i = 0; i < 4; ++i)
        m_hCursor[i] = LoadCursorFromFile((GetAppDir() + "Images/" + cursors[i]).c_str());

    // The page's own video toolbar (zoom tools and playback buttons); where
    // it shows is the page's layout's business.
    m_pToolbar = new CVideoToolbarDlg(this, 3);
    m_pToolbar->Create(CVideoToolbarDlg::IDD, this);
    m_pToolbar->SetButtonMode(0, 1);
    m_pToolbar->ShowPlaybackButtons(1);
    m_pToolbar->ShowWindow(SW_HIDE);

    // 10. The page's own device panel and message box.
    m_pDevListDlg = new CDeviceListDlg(this);
    m_pDevListDlg->Create(CDeviceListDlg::IDD, this);
    // In the main window the main device panel serves the page; its own
    // panel is shown only when the page sits on an extension monitor.
    m_pDevListDlg->ShowWindow(SW_HIDE);
    m_pMsgDlg = new CResMsgDlg(this);
    m_pMsgDlg->Create(CResMsgDlg::IDD, this);

    // 11. The time line.
    CreateTimeBar();

    // 13. Laid out, by-file mode.
    m_bInitDone = 1;
    // Runs only now that the players, toolbar, panels and time line exist and m_bInitDone is set.
    LayoutPage();
    // Calling the click handler sets the visible controls and m_bSearchByDate together, so the two
    // agree from the start.
    OnBnClickedBtnByFile();

    // 14. Synchronous start and download by time start disabled and hidden.
    GetDlgItem(IDC_TIME_SYNC)->setEnabled(false);
    GetDlgItem(IDC_BTN_SYNC_PLAY)->setEnabled(false);
    // An unchecked box goes with the disabled time picker and play button above;
    // OnBnClickedCheckSync enables both when it is checked.
    m_pSyncCheck->setChecked(false);
    GetDlgItem(IDC_BTN_DL_BYTIME)->setEnabled(false);
    GetDlgItem(IDC_BTN_DL_STOP)->setEnabled(false);
    GetDlgItem(IDC_BTN_CUT)->hide();
    // A QDateTimeEdit still holds a date when its format shows only a time, so only the time part
    // of these three means anything.
    for (QDateTimeEdit* p : {m_pSyncTime, m_pDlStart, m_pDlEnd})
        p->setDisplayFormat("HH:mm:ss");
    // The lookup has no null test, so each id in the table must have been created in
    // CreateControls.
    for (UINT id : kDownloadByTimeIds)
        GetDlgItem(id)->hide();
    return TRUE;
}

std::string CSearchRecDlg::LastMessage() const
{
    return m_strLastMsg;
}

void CSearchRecDlg::ShowMsgId(UINT id)
{
    // Stored before the box is tested and shown, so LastMessage returns the text even when there
    // is no message box.
    m_strLastMsg = LoadResString(id);
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO, 0);
}

// Does nothing when the label cannot be found.
void CSearchRecDlg::SetStatus(const std::string& text)
{
    if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_STATUS)) {
        s->SetText(text.c_str());
        s->PaintText();
    }
}

// ---------------------------------------------------------------------------
// Panel state (the layout itself is in search_rec_dlg_layout.cpp)

void CSearchRecDlg::ApplyPanelState()
{
    // Full screen overrides the panel flag without changing it, so the user's choice still holds
    // once full screen ends.
    const bool shown = !m_bFullScreen && m_bShowSearchPanel;
    for (UINT id : {IDC_BTN_BYFILE, IDC_BTN_BYDATE, IDC_BTN_CUT})
        GetDlgItem(id)->setVisible(shown);
    if (shown) {
        // Goes through the click handlers, so the controls shown always follow the stored mode.
        if (m_bSearchByDate)
            OnBnClickedBtnByDate();
        else
            OnBnClickedBtnByFile();
    } else {
        // Hides both sets directly and leaves m_bSearchByDate alone. A page hidden in by-date mode
        // thus comes back in by-date mode.
        ShowByFileControls(false);
        ShowByDateControls(false);
    }
}

void CSearchRecDlg::ShowByFileControls(bool show)
{
    // Only visibility changes here, not the enabled state: a disabled download or paging button is
    // still disabled when the mode returns. Ids without a control are skipped.
    for (UINT id : kByFileIds)
        if (QWidget* c = GetDlgItem(id))
            c->setVisible(show);
}

void CSearchRecDlg::ShowByDateControls(bool show)
{
    for (UINT id : kByDateIds)
        if (QWidget* c = GetDlgItem(id))
            c->setVisible(show);
    // The time line is a dialog of its own and is not in the id table, so it is switched through
    // its pointer, which may be null.
    if (m_pTimeBar)
        m_pTimeBar->setVisible(show);
}

// Serves as click handler and as a plain call from OnInitDialog and ApplyPanelState. Repeating it
// ends in the same state, so callers need not check the current mode.
void CSearchRecDlg::OnBnClickedBtnByFile()
{
    ShowByDateControls(false);
    ShowByFileControls(true);
    m_bSearchByDate = 0;
}

void CSearchRecDlg::OnBnClickedBtnByDate()
{
    ShowByFileControls(false);
    ShowByDateControls(true);
    m_bSearchByDate = 1;
}

void CSearchRecDlg::ToggleSearchPanel()
{
    // The flag flips before LayoutPage so that the layout works with the new state. update() then
    // queues a repaint of the background and the player frame.
    m_bShowSearchPanel = !m_bShowSearchPanel;
    LayoutPage();
    update();
}

void CSearchRecDlg::OnPaint()
{
    QPainter painter(this);
    CGdiManger gdi;
    // The background covers the whole page, so it has to be drawn first; the control colours and
    // the player frame go on top with the same painter.
    gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.jpg").c_str(), CRect(0, 0, width(), height()), &painter);
    PaintControlColours(painter);
    PaintPlayerFrame(painter);
}

// ---------------------------------------------------------------------------
// Form rules

void CSearchRecDlg::FillMediaCombo(bool withPicture)
{
    // Read before the combo is cleared, since clearing resets the index to -1.
    const int sel = m_pMedia->currentIndex();
    {
        // The inner block limits how long signals are held back: the refill does not trigger the
        // selection handler, and signals work again before the call below it.
        const QSignalBlocker block(m_pMedia);
        m_pMedia->clear();
        for (UINT id : {472u, 473u})
            m_pMedia->addItem(QString::fromStdWString(LoadResStringW(id)));
        if (withPicture)
            m_pMedia->addItem(QString::fromStdWString(LoadResStringW(508))); // "Picture"
        // Keeps the earlier choice where it still exists. With the picture entry, index 1 stays 1
        // and -1 becomes 0. Without it, 0 and 1 stay, while 2 falls back to 0 because that entry
        // is gone.
        m_pMedia->setCurrentIndex(withPicture || (sel >= 0 && sel < 2) ? std::max(sel, 0) : 0);
    }
    // The refill was silent, so the handler is called by hand. When the choice drops from 2 to 0,
    // this is what enables the stream combo again.
    OnCbnSelchangeMedia();
}

void CSearchRecDlg::OnCbnSelchangeSource()
{
    if (m_pSource->currentIndex() == 1) {
        FillMediaCombo(true);
    } else {
        // Entry 1 takes the other branch, which leaves the button's state as it is.
        GetDlgItem(IDC_BTN_DOWNLOAD)->setEnabled(false);
        FillMediaCombo(false);
    }
}

void CSearchRecDlg::OnCbnSelchangeMedia()
{
    // Index 2 exists only after FillMediaCombo(true). An empty selection, -1, leaves the stream
    // combo enabled.
    m_pStream->setEnabled(m_pMedia->currentIndex() != 2);
}

void CSearchRecDlg::OnBnClickedCheckSync()
{
    // Takes the state from the box instead of toggling, so the picker and the button cannot drift
    // apart from it.
    const bool on = m_pSyncCheck->isChecked();
    GetDlgItem(IDC_TIME_SYNC)->setEnabled(on);
    GetDlgItem(IDC_BTN_SYNC_PLAY)->setEnabled(on);
}
