// The factories of the alarm pages and their close steps.
#include "alarms/alarm_list_dlg.h"
#include "alarms/alm_act_dlg.h"
#include "alarms/search_alarm_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "mainwnd/close_steps.h"
#include "mainwnd/ipc_client_dlg.h"

#include <QPointer>

namespace {

void RegisterAlarmCloseSteps()
{
    // Both the panel and the linkage window factories call this, in whichever order the pages are
    // built; the flag keeps each step from being registered twice.
    static bool done = false;
    if (done)
        return;
    done = true;
    RegisterCloseStep(CloseStage::LinkageOff, "alarm linkage off", [] {
        // The windows are looked up when the step runs, not captured at registration, so one that
        // is already gone is simply skipped.
        if (CAlarmListDlg* panel = CAlarmListDlg::Instance())
            panel->LinkageOff();
        if (CAlmActDlg* act = CAlmActDlg::Instance())
            act->CloseLinkageWindow();
        if (g_pMainDlg && g_pMainDlg->VideoToolbar())
            g_pMainDlg->VideoToolbar()->SetButtonImage(CVideoToolbarDlg::IDC_BTN_ALARMACT, 230);
    });
    RegisterCloseStep(CloseStage::AlarmLogWriter, "alarm log writer", [] {
        if (CAlarmListDlg* panel = CAlarmListDlg::Instance())
            panel->StopLogWriter();
    });
}

} // namespace

void RegisterAlarmPages()
{
    RegisterPageFactory("CAlarmListDlg", [](CWnd* parent) -> CDialog* {
        auto* panel = new CAlarmListDlg(parent);
        // A page that cannot be created is deleted here and reported as null; on success the
        // caller gets the pointer.
        if (!panel->Create(CAlarmListDlg::IDD, parent)) {
            delete panel;
            return nullptr;
        }
        RegisterAlarmCloseSteps();
        return panel;
    });
    RegisterPageFactory("CAlmActDlg", [](CWnd* parent) -> CDialog* {
        auto* act = new CAlmActDlg(parent);
        if (!act->Create(CAlmActDlg::IDD, parent)) {
            delete act;
            return nullptr;
        }
        // The linkage window is built hidden; the alarm panel asks for it to be shown by a message
        // when an alarm arrives with linkage on.
        act->ShowWindow(SW_HIDE);
        RegisterAlarmCloseSteps();
        return act;
    });
    RegisterPageFactory("CSearchAlarmDlg", [](CWnd* parent) -> CDialog* {
        auto* page = new CSearchAlarmDlg(CRect(), parent);
        if (!page->Create(CSearchAlarmDlg::IDD, parent)) {
            delete page;
            return nullptr;
        }
        return page;
    });
}
