// The joystick settings page: KeyboardParams.txt in and out, and the restart
// of the main window's keyboard reader.
#include "ptz/kb_config.h"

#include "core/config_store.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/main_pages.h"
#include "platform/text.h"
#include "ptz/ptz_keyboard_text.h"
#include "ptz/ptz_keyboard.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <fstream>
#include <sstream>

// Lays out a page of line settings from a table, fills it from a one-line text file and writes
// that file back on Save. The combo index joins the two directions: the value tables turn a stored
// value into an index on load and an index into a value on save, so items and tables must keep the
// same order. Controls have to exist before OnInitDialog fills them, and be filled before the file
// is loaded. Save checks the port, writes the file, and only then touches the live setting and the
// main window's reader.
BEGIN_MESSAGE_MAP(CKbConfig, CDialog)
    ON_BN_CLICKED(CKbConfig::IDC_BTN_SAVE, &CKbConfig::OnBnClickedSave)
END_MESSAGE_MAP()

namespace {

// One control and its rectangle. The widget class is not stored here: CreateControls derives it
// from the id, and an id it does not list becomes a label.
struct KeyPlace {
    unsigned id;
    int x, y, w, h;
};
// Template 234 in pixels.
constexpr KeyPlace kKeyLayout[] = {
    {CKbConfig::IDC_STATIC_SWITCH, 40, 34, 200, 22},    {CKbConfig::IDC_COMBO_SWITCH, 250, 32, 180, 26},
    {CKbConfig::IDC_STATIC_PORT, 40, 72, 200, 22},      {CKbConfig::IDC_EDIT_PORT, 250, 70, 180, 26},
    {CKbConfig::IDC_STATIC_BAUD, 40, 110, 200, 22},     {CKbConfig::IDC_COMBO_BAUD, 250, 108, 180, 26},
    {CKbConfig::IDC_STATIC_DATABITS, 40, 148, 200, 22}, {CKbConfig::IDC_COMBO_DATABITS, 250, 146, 180, 26},
    {CKbConfig::IDC_STATIC_STOPBITS, 40, 186, 200, 22}, {CKbConfig::IDC_COMBO_STOPBITS, 250, 184, 180, 26},
    {CKbConfig::IDC_STATIC_PARITY, 40, 224, 200, 22},   {CKbConfig::IDC_COMBO_PARITY, 250, 222, 180, 26},
    {CKbConfig::IDC_STATIC_FLOW, 40, 262, 200, 22},     {CKbConfig::IDC_COMBO_FLOW, 250, 260, 180, 26},
    {CKbConfig::IDC_RADIO_FOCUS, 40, 306, 390, 22},     {CKbConfig::IDC_RADIO_ALL, 40, 336, 390, 22},
    {CKbConfig::IDC_BTN_SAVE, 340, 384, 90, 28},
};
constexpr int kKeyboardWidth = 680;
constexpr int kKeyboardHeight = 466;

// Pairs a control with the string resource OnInitDialog puts on it.
constexpr struct {
    unsigned id;
    unsigned caption;
} kLabels[] = {
    {CKbConfig::IDC_STATIC_SWITCH, 262},   {CKbConfig::IDC_STATIC_PORT, 263},   {CKbConfig::IDC_STATIC_BAUD, 264},
    {CKbConfig::IDC_STATIC_DATABITS, 265}, {CKbConfig::IDC_STATIC_STOPBITS, 266}, {CKbConfig::IDC_STATIC_PARITY, 267},
    {CKbConfig::IDC_STATIC_FLOW, 268},     {CKbConfig::IDC_BTN_SAVE, 269},      {CKbConfig::IDC_RADIO_FOCUS, 1417},
    {CKbConfig::IDC_RADIO_ALL, 1418},
};

// Each position here equals the combo index of the same choice in OnInitDialog; reordering one
// side alone would save the wrong value.
constexpr int kBauds[] = {2400, 4800, 9600, 19200};
// Tenths of a stop bit: index 1 is shown as "1.5" and stored as 15.
constexpr int kStopBits[] = {10, 15, 20};
// The words stored in the file. The combos show translated resource strings instead, so matching
// goes by index and not by the visible text.
const char* const kParities[] = {"NONE", "ODD", "EVEN"};
const char* const kFlows[] = {"NONE", "HARDWARE", "SOFTWARE"};

// The controls the switch enables.
constexpr unsigned kLineControls[] = {CKbConfig::IDC_COMBO_BAUD,     CKbConfig::IDC_EDIT_PORT,
                                      CKbConfig::IDC_COMBO_DATABITS, CKbConfig::IDC_COMBO_STOPBITS,
                                      CKbConfig::IDC_COMBO_PARITY,   CKbConfig::IDC_COMBO_FLOW,
                                      CKbConfig::IDC_RADIO_FOCUS,    CKbConfig::IDC_RADIO_ALL};

// Returns the first match. The -1 for an unknown value goes straight to setCurrentIndex, which
// then leaves the combo unselected.
template <typename T, std::size_t N>
int IndexOf(const T (&items)[N], const T& value)
{
    for (std::size_t i = 0; i < N; ++i)
        if (items[i] == value)
            return int(i);
    return -1;
}

// Compares through std::string because == on two char pointers would compare addresses. The value
// must not be null.
int IndexOfText(const char* const (&items)[3], const char* value)
{
    for (int i = 0; i < 3; ++i)
        if (std::string(items[i]) == value)
            return i;
    return -1;
}

} // namespace

void RegisterKbConfigPage()
{
    RegisterPageFactory("CKbConfig", [](CWnd* parent) -> CDialog* {
        auto* page = new CKbConfig(parent);
        // The factory hands out a page whose window exists, or null; a page that failed to create
        // is deleted here, as nobody else holds it.
        if (!page->Create(CKbConfig::IDD, parent)) {
            delete page;
            return nullptr;
        }
        return page;
    });
}

CKbConfig::CKbConfig(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

CKbConfig::~CKbConfig()
{
    // Null unless ShowMsg had to make its own box; deleting null does nothing.
    delete m_pOwnMsgDlg;
}

std::string CKbConfig::ParamsFilePath()
{
    return KeyboardParamsPath();
}

void CKbConfig::CreateControls()
{
    resize(kKeyboardWidth, kKeyboardHeight);
    for (const KeyPlace& p : kKeyLayout) {
        QWidget* w = nullptr;
        switch (p.id) {
        case IDC_COMBO_SWITCH:
        case IDC_COMBO_BAUD:
        case IDC_COMBO_DATABITS:
        case IDC_COMBO_STOPBITS:
        case IDC_COMBO_PARITY:
        case IDC_COMBO_FLOW:
            w = new QComboBox(this);
            break;
        case IDC_EDIT_PORT: {
            auto* edit = new QLineEdit(this);
            edit->setMaxLength(kKbPortTextMax);
            w = edit;
            break;
        }
        case IDC_RADIO_FOCUS:
        case IDC_RADIO_ALL:
            w = new QRadioButton(this);
            break;
        case IDC_BTN_SAVE:
            w = new QPushButton(this);
            break;
        default:
            w = new QLabel(this);
            break;
        }
        w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, p.id);
    }
    // This signal also fires when code changes the index, so filling and loading the switch combo
    // block it.
    QObject::connect(GetDlgItemT<QComboBox>(IDC_COMBO_SWITCH), &QComboBox::currentIndexChanged, this,
                     [this](int) { OnCbnSelchangeSwitch(); });
}

// -1 means either no such combo or nothing selected; callers treat both alike.
int CKbConfig::ComboIndex(unsigned id) const
{
    auto* c = GetDlgItemT<QComboBox>(id);
    return c ? c->currentIndex() : -1;
}

void CKbConfig::SelectCombo(unsigned id, int index)
{
    if (auto* c = GetDlgItemT<QComboBox>(id))
        c->setCurrentIndex(index);
}

BOOL CKbConfig::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Adding the first item to an empty combo selects it and emits a change, hence the blocker and
    // the final reset to -1. The combo pointer is used unchecked, so the id must belong to a combo
    // already made.
    auto fill = [this](unsigned id, std::initializer_list<std::wstring> items) {
        auto* c = GetDlgItemT<QComboBox>(id);
        const QSignalBlocker quiet(c);
        c->clear();
        for (const std::wstring& s : items)
            c->addItem(QString::fromStdWString(s));
        c->setCurrentIndex(-1);
    };
    fill(IDC_COMBO_SWITCH, {LoadResStringW(243), LoadResStringW(244)}); // "Enable", "Disable"
    fill(IDC_COMBO_BAUD, {L"2400", L"4800", L"9600", L"19200"});
    fill(IDC_COMBO_DATABITS, {L"5", L"6", L"7", L"8"});
    fill(IDC_COMBO_STOPBITS, {L"1", L"1.5", L"2"});
    fill(IDC_COMBO_PARITY, {LoadResStringW(245), LoadResStringW(246), LoadResStringW(247)}); // "None", "Odd", "Even"
    // "None", "Hardware control", "Software control"
    fill(IDC_COMBO_FLOW, {LoadResStringW(245), LoadResStringW(248), LoadResStringW(249)});
    for (const auto& l : kLabels)
        SetDlgItemText(l.id, LoadResStringW(l.caption).c_str());
    SetWindowText(LoadResStringW(270).c_str()); // "Joystick Setting"

    // Has to follow the fills: an index set on an empty combo selects nothing.
    LoadKeyboardParams();
    if (g_DispInfoSetting.KbConfigMode == 1)
        CheckDlgButton(IDC_RADIO_ALL, 1);
    else
        CheckDlgButton(IDC_RADIO_FOCUS, 1);
    return TRUE;
}

// Without a file the global switch goes to 0 and the controls keep the state OnInitDialog gave
// them, with no combo selected.
bool CKbConfig::LoadKeyboardParams()
{
    std::ifstream in(ParamsFilePath(), std::ios::binary);
    if (!in) {
        g_nKeyboardSwitch = 0;
        return false;
    }
    // One line; more than a page of text is not a parameter file.
    std::string text(4096, '\0');
    // A file shorter than the buffer ends the read early; gcount tells the real length, and the
    // resize drops the unused zero bytes.
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    const KbPageFields f = ReadKbPageText(text);

    g_nKeyboardSwitch = f.Switch;
    {
        // Blocked so the handler does not run halfway through loading; EnableLineControls below
        // does its work explicitly.
        const QSignalBlocker quiet(GetDlgItem(IDC_COMBO_SWITCH));
        SelectCombo(IDC_COMBO_SWITCH, f.Switch != 0 ? 0 : 1);
    }
    // The port is shown only if the reader matched at least two fields, otherwise the box stays
    // blank.
    SetDlgItemText(IDC_EDIT_PORT, f.matched >= 2 ? std::to_string(f.COMPort).c_str() : "");
    SelectCombo(IDC_COMBO_BAUD, IndexOf(kBauds, f.BandRate));
    // 5 to 8 map to 0 to 3, so 8 data bits select index 3; other values clear the selection.
    SelectCombo(IDC_COMBO_DATABITS, f.DataBits >= 5 && f.DataBits <= 8 ? f.DataBits - 5 : -1);
    SelectCombo(IDC_COMBO_STOPBITS, IndexOf(kStopBits, f.StopBits));
    SelectCombo(IDC_COMBO_PARITY, IndexOfText(kParities, f.Verify));
    SelectCombo(IDC_COMBO_FLOW, IndexOfText(kFlows, f.FlowControl));
    EnableLineControls(f.Switch != 0);
    return true;
}

// The switch and the Save button are not in the list, so a page turned off can still be turned on
// and saved.
void CKbConfig::EnableLineControls(bool on)
{
    for (unsigned id : kLineControls)
        if (QWidget* w = GetDlgItem(id))
            w->setEnabled(on);
}

// Index 0 is "Enable"; an unselected combo (-1) counts as off.
void CKbConfig::OnCbnSelchangeSwitch()
{
    EnableLineControls(ComboIndex(IDC_COMBO_SWITCH) == 0);
}

// Prefers the main window's message box. Without one, a private box is made on first use and kept
// for later messages.
void CKbConfig::ShowMsg(unsigned id)
{
    CResMsgDlg* box = g_pMainDlg ? g_pMainDlg->MsgDlg() : nullptr;
    if (!box) {
        if (!m_pOwnMsgDlg) {
            m_pOwnMsgDlg = new CResMsgDlg(nullptr);
            m_pOwnMsgDlg->Create(CResMsgDlg::IDD, this);
        }
        box = m_pOwnMsgDlg;
    }
    box->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO, 0);
}

void CKbConfig::OnBnClickedSave()
{
    const std::string port = GetDlgItemText(IDC_EDIT_PORT);
    // The port is checked even when the keyboard is being switched off. 0 or 256 is refused, the
    // box is reset to "1" and nothing is saved.
    const int value = KbDecimal(port.c_str());
    // A comma in the port text would split the line into more fields than
    // the reader takes: refused as a bad port number.
    if (value < 1 || value > 255 || port.find(',') != std::string::npos) {
        ShowMsg(277); // "The COM port enter error please enter an inte..."
        SetDlgItemText(IDC_EDIT_PORT, "1");
        return;
    }
    const bool enable = ComboIndex(IDC_COMBO_SWITCH) == 0;
    const int baud = ComboIndex(IDC_COMBO_BAUD);
    const int data = ComboIndex(IDC_COMBO_DATABITS);
    const int stop = ComboIndex(IDC_COMBO_STOPBITS);
    const int parity = ComboIndex(IDC_COMBO_PARITY);
    const int flow = ComboIndex(IDC_COMBO_FLOW);
    // Indexes become stored values: baud index 2 gives 9600, data index 3 gives 8, stop index 1
    // gives 15. An unselected combo gives 0 or an empty text.
    const std::string line = BuildKbLine(enable ? 1 : 0, port, baud >= 0 && baud < 4 ? kBauds[baud] : 0,
                                         data >= 0 && data < 4 ? data + 5 : 0,
                                         stop >= 0 && stop < 3 ? kStopBits[stop] : 0,
                                         parity >= 0 && parity < 3 ? kParities[parity] : "",
                                         flow >= 0 && flow < 3 ? kFlows[flow] : "");
    // Written whole or not at all: a failed save keeps the old file.
    if (!qelm::cfg::WriteFileAtomic(ParamsFilePath(), line)) {
        QLOG(kLogError, "%s not written, the old file stays!", ParamsFilePath().c_str());
        ShowMsg(kStrSaveFailed);
        return;
    }
    // Set after the write succeeded, so a failed save leaves the running mode alone. The mode is
    // not part of the line built above.
    g_DispInfoSetting.KbConfigMode = IsDlgButtonChecked(IDC_RADIO_FOCUS) ? 0 : 1;

    if (g_pMainDlg) {
        IKeyboardCtrl* kb = g_pMainDlg->KeyboardCtrl();
        if (enable) {
            // A client started with the keyboard off gets its reader now.
            if (!kb)
                kb = g_pMainDlg->CreateKeyboardCtrl();
            if (kb) {
                // Stopping first makes this a restart for a reader already running; the parameters
                // are then fetched and handed over after the start.
                kb->StopHandleKBMsg();
                kb->StartHandleKCMsg();
                std::string params;
                kb->GetKeyboardParams(params);
                kb->SetKeyboardControlParams(params.c_str());
            }
        } else if (kb) {
            // The reader is stopped but not destroyed here.
            kb->StopHandleKBMsg();
        }
    }
    ShowMsg(261); // "Save successfully!"
}
