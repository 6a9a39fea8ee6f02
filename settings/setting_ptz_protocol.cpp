/*
 * Loads or unloads a shared library for PTZ control and remembers the choice in an XML file.
 * Opening the page reads the file and, if a choice is stored, starts a one-shot timer that loads
 * the library; Save loads it at once and then writes the file. The handle and its exported
 * function are kept by the host, so a load begins by unloading what the host holds. Combo index 0
 * is the single protocol and -1 means none. Unticking the box unloads the library but leaves the
 * file alone, while Cancel also removes the stored choice.
 */
#include "settings/setting_ptz_protocol.h"

#include "core/config_store.h"
#include "core/log.h"
#include "platform/text.h"
#include "ptz/ptz_dlg.h"
#include "res/strings.h"
#include "settings/page_layout.h"
#include "settings/setting_boxes.h"
#include "settings/sys_setting_host.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <tinyxml.h>

#include <dlfcn.h>

BEGIN_MESSAGE_MAP(CSettingPtzProtocol, CDialog)
    ON_BN_CLICKED(CSettingPtzProtocol::IDC_CHECK_PROTOCOL, &CSettingPtzProtocol::OnBnClickedCheckProtocol)
    ON_BN_CLICKED(CSettingPtzProtocol::IDC_BTN_SAVE, &CSettingPtzProtocol::OnBnClickedSave)
    ON_BN_CLICKED(CSettingPtzProtocol::IDC_BTN_CANCEL, &CSettingPtzProtocol::OnBnClickedCancel)
END_MESSAGE_MAP()

namespace {

constexpr PagePlace kProtocolLayout[] = {
    {CSettingPtzProtocol::IDC_CHECK_PROTOCOL, 20, 20, 300, 22},
    {CSettingPtzProtocol::IDC_COMBO_PROTOCOL, 20, 52, 300, 26},
    {CSettingPtzProtocol::IDC_BTN_SAVE, 20, 96, 100, 28},
    {CSettingPtzProtocol::IDC_BTN_CANCEL, 136, 96, 100, 28},
};

std::wstring Str(UINT id)
{
    return LoadResStringW(id);
}

} // namespace

CSettingPtzProtocol::CSettingPtzProtocol(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

void CSettingPtzProtocol::CreateControls()
{
    // Called back with a control id, this returns the widget to use for it. The check and combo
    // boxes are kept in members because the handlers need them; the ids left over are the two push
    // buttons.
    BuildPageControls(this, kWidth, kHeight, kProtocolLayout, [this](UINT id) -> QWidget* {
        if (id == IDC_CHECK_PROTOCOL)
            return m_pCheck = new CSettingCheckBox(this);
        if (id == IDC_COMBO_PROTOCOL)
            return m_pCombo = new QComboBox(this);
        return new QPushButton(this);
    });
}

BOOL CSettingPtzProtocol::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(Str(1016).c_str()); // "PTZ Protocol"
    SetDlgItemText(IDC_CHECK_PROTOCOL, Str(1017).c_str()); // "Select PTZ Protocol"
    SetDlgItemText(IDC_BTN_SAVE, Str(1018).c_str()); // "Save"
    SetDlgItemText(IDC_BTN_CANCEL, Str(1019).c_str()); // "Cancel"
    m_pCheck->setChecked(false);
    m_pCombo->clear();
    m_pCombo->addItem(QString::fromStdWString(Str(1020))); // "305 PTZ Protocol"
    // Qt selects the first entry when it is added to an empty combo, so the selection is taken
    // back to show that nothing is chosen yet.
    m_pCombo->setCurrentIndex(-1);
    m_pCombo->setEnabled(false);

    const std::string path = ConfigFilePath(kFileName);
    TiXmlDocument doc;
    const qelm::cfg::LoadResult loaded = qelm::cfg::LoadXmlFile(path, doc);
    // A file that cannot be loaded is replaced by the template, which holds no choice, so the page
    // stays unticked and no timer starts.
    if (loaded != qelm::cfg::LoadResult::Ok) {
        // A damaged file is kept aside before the template replaces it.
        std::string keptAs;
        if (!qelm::cfg::ReplaceWithTemplate(path, loaded, kTemplate, &keptAs))
            QLOG(kLogError, "cannot write %s", path.c_str());
        else if (!keptAs.empty())
            QLOG(kLogError, "%s was damaged, kept as %s", path.c_str(), keptAs.c_str());
        return TRUE;
    }
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* choice = root ? root->FirstChildElement() : nullptr;
    int selIndex = 0;
    // The first child element counts whatever its name is. A missing SelIndex, or one that is not
    // a number, leaves the page unticked; with one entry in the combo, 0 selects it and 3 selects
    // nothing.
    if (choice && choice->QueryIntAttribute("SelIndex", &selIndex) == TIXML_SUCCESS) {
        // Only entries the combo has; anything else selects nothing.
        m_pCombo->setCurrentIndex(selIndex >= 0 && selIndex < m_pCombo->count() ? selIndex : -1);
        m_pCheck->setChecked(true);
        m_pCombo->setEnabled(true);
        SetTimer(kTimerApply, 1000);
    }
    return TRUE;
}

void CSettingPtzProtocol::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kTimerApply) {
        CDialog::OnTimer(nIDEvent);
        return;
    }
    // One shot. The combo is read now and not when the timer was set, so unticking or cancelling
    // within that second leaves index -1 and nothing is loaded.
    KillTimer(kTimerApply);
    if (m_pCombo->currentIndex() == 0)
        ApplyPtzProtocol();
}

void CSettingPtzProtocol::UnloadPtzProtocol()
{
    ISysSettingHost* host = SysSettingHost();
    // With nothing loaded only the nulls are set again, so repeated calls do no harm. Both
    // pointers must be cleared together, because the function lies inside the library just closed.
    if (void* handle = host->PtzLibraryHandle())
        dlclose(handle);
    host->SetPtzLibrary(nullptr, nullptr);
}

bool CSettingPtzProtocol::ApplyPtzProtocol()
{
    // The old handle is closed first; otherwise dlopen would return the same mapping with a higher
    // reference count and the later dlclose would not unload it.
    UnloadPtzProtocol();
    ISysSettingHost* host = SysSettingHost();
    const std::string path = host->PtzLibraryPath();
    // RTLD_NOW makes unresolved symbols fail here and not at the first call; RTLD_LOCAL keeps the
    // library's symbols out of the lookup of others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    PtzProtocolFn fn = nullptr;
    if (!handle) {
        const char* why = dlerror();
        QLOG(kLogError, "cannot load %s: %s", path.c_str(), why ? why : "");
    } else {
        // A library without this export stays loaded with a null function, and the return value
        // still tells only of the load.
        fn = reinterpret_cast<PtzProtocolFn>(dlsym(handle, "GetPtzProtocolData"));
        if (!fn)
            QLOG(kLogError, "%s has no GetPtzProtocolData", path.c_str());
    }
    host->SetPtzLibrary(handle, fn);
    // The panel lists the auxiliary commands even without the library, as
    // its commands then say the library is missing.
    if (CPTZDlg* panel = host->PtzPanel())
        panel->AddLibraryAdvanceEntries();
    return handle != nullptr;
}

bool CSettingPtzProtocol::StoreChoice(int selIndex)
{
    const std::string path = ConfigFilePath(kFileName);
    TiXmlDocument doc;
    // A file that cannot be read is left untouched, so whatever it holds is not overwritten.
    if (qelm::cfg::LoadXmlFile(path, doc) != qelm::cfg::LoadResult::Ok || !doc.RootElement()) {
        QLOG(kLogError, "cannot read %s, nothing written", path.c_str());
        return false;
    }
    TiXmlElement* root = doc.RootElement();
    // Clear drops the children, so at most one choice is ever stored. With selIndex -1 the root
    // stays empty, which OnInitDialog reads as no choice.
    root->Clear();
    if (selIndex >= 0) {
        TiXmlElement choice("PtzProtocol");
        choice.SetAttribute("SelIndex", selIndex);
        // TinyXML inserts a copy, so the local element may go out of scope.
        root->InsertEndChild(choice);
    }
    if (!qelm::cfg::SaveXmlFile(path, doc)) {
        QLOG(kLogError, "cannot write %s", path.c_str());
        return false;
    }
    return true;
}

void CSettingPtzProtocol::OnBnClickedSave()
{
    ISysSettingHost* host = SysSettingHost();
    if (m_pCombo->currentIndex() != 0) {
        QLOG(kLogInfo, "no protocol chosen, nothing saved");
        host->ShowMainMsg(Str(kStrNothingChosen));
        return;
    }
    // Both steps run whatever the other gives: a choice whose library failed to load is still
    // stored and tried again at the next start. A write failure is reported ahead of a load
    // failure.
    const bool loaded = ApplyPtzProtocol();
    const bool stored = StoreChoice(0);
    if (!stored)
        host->ShowMainMsg(Str(kStrNotWritten));
    else if (!loaded)
        host->ShowMainMsg(Str(kStrLibraryNotLoaded));
    else
        host->ShowMainMsg(Str(261)); // "Save successfully!"
}

void CSettingPtzProtocol::OnBnClickedCheckProtocol()
{
    // Ticking only opens the combo; the library is loaded by Save.
    if (m_pCheck->isChecked()) {
        m_pCombo->setEnabled(true);
        return;
    }
    UnloadPtzProtocol();
    m_pCombo->setCurrentIndex(-1);
    m_pCombo->setEnabled(false);
    if (CPTZDlg* panel = SysSettingHost()->PtzPanel())
        panel->FillAdvancePtzCombo();
}

void CSettingPtzProtocol::OnBnClickedCancel()
{
    m_pCheck->setChecked(false);
    m_pCombo->setCurrentIndex(-1);
    m_pCombo->setEnabled(false);
    // The panel keeps its auxiliary entries until the box is ticked and
    // unticked again or the program restarts.
    UnloadPtzProtocol();
    StoreChoice(-1);
}
