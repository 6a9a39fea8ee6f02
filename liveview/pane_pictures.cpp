// "pane-pictures" of the automation endpoint: the pictures each device's
// live render has decoded so far, so that a bench driving the real program
// can tell every pane keeps its rate.
#include "controls/player/stream_player.h"
#include "core/devinfo.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/automation.h"
#include "platform/sync.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QJsonObject PanePictures(const QJsonObject&)
{
    QJsonArray devices;
    qelm::CsLock lock(g_csDevList);
    for (DeviceInfo& d : g_lstDevInfo)
        for (CRtspEvents* sink : {d.pRtspEvent1, d.pRtspEvent2}) {
            CStreamPlayerCtrl* render = sink ? sink->GetMainRender() : nullptr;
            if (!render || !render->GetControl())
                continue;
            devices.append(QJsonObject{
                {"device", QString::fromLocal8Bit(d.DevId)},
                {"pictures", qint64(render->GetControl()->DecodedPictures(sink->GetMainRenderId()))}});
            break;
        }
    return {{"ok", true}, {"devices", devices}};
}

} // namespace

void RegisterPanePicturesRequest()
{
    qelm::RegisterAutomationRequest("pane-pictures", PanePictures);
}
