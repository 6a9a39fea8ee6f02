// CVideoWnd: asking an ONVIF camera for its stream addresses without holding
// the UI thread. The query may take seconds on a slow camera; the pane shows
// that it is connecting, and the answer, posted back, opens the stream then.
// A stop, a new watch or the pane's end meanwhile makes the answer stale: it
// is dropped by its ticket, and a pane that is gone never receives it.
#include "liveview/video_wnd.h"

#include "controls/onvif/onvif.h"
#include "core/log.h"
#include "platform/message.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QLabel>

#include <cstring>

namespace {

constexpr UINT kStrConnecting = 1710;

struct ProfileAnswer {
    uint32_t ticket = 0;
    int rc = -1;
    _OVF_DEV_INFO info{};
};

} // namespace

BEGIN_MESSAGE_MAP(CVideoWnd, CDialog)
    ON_MESSAGE(CVideoWnd::WM_PANE_ONVIF_PROFILES, &CVideoWnd::OnOnvifProfiles)
END_MESSAGE_MAP()

void CVideoWnd::JoinProfileQueries(bool all)
{
    for (auto it = m_lstProfileQuery.begin(); it != m_lstProfileQuery.end();) {
        if (!all && !it->done->load()) {
            ++it;
            continue;
        }
        if (it->thread.joinable())
            it->thread.join();
        it = m_lstProfileQuery.erase(it);
    }
}

void CVideoWnd::StartProfileQuery(const DeviceInfo& listed, const DeviceInfo& req, int keepOld)
{
    DropProfileQuery();
    JoinProfileQueries(false);
    m_bConnecting = 1;
    m_nConnectKeepOld = keepOld;
    m_ConnectReq = req;
    m_DevInfo = listed;
    const uint32_t ticket = ++m_nConnectTicket;
    QLOG(kLogInfo, "asking the ONVIF camera for its streams, DevName=%s", listed.DevName);

    if (m_pRenderArea) {
        if (!m_pConnectLabel) {
            m_pConnectLabel = new QLabel(m_pRenderArea);
            m_pConnectLabel->setAlignment(Qt::AlignCenter);
            m_pConnectLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
            QPalette pal = m_pConnectLabel->palette();
            pal.setColor(QPalette::WindowText, Qt::white);
            m_pConnectLabel->setPalette(pal);
        }
        m_pConnectLabel->setText(QString::fromStdWString(LoadResStringW(kStrConnecting)));
        m_pConnectLabel->setGeometry(0, 0, m_pRenderArea->width(), m_pRenderArea->height());
        m_pConnectLabel->show();
        m_pConnectLabel->raise();
    }

    // The worker holds copies only: the record may leave the list and the
    // pane may go before it is done.
    const std::string addr = listed.OnvifSerAddr, user = listed.LoginName, password = listed.LoginPsw;
    const HWND hwnd = GetSafeHwnd();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([addr, user, password, hwnd, ticket, done] {
        auto* answer = new ProfileAnswer;
        answer->ticket = ticket;
        answer->rc = OVF_GetDevInfo(addr.c_str(), user.c_str(), password.c_str(), &answer->info);
        if (!PostPayload(hwnd, WM_PANE_ONVIF_PROFILES, 0, answer))
            delete answer;
        done->store(true);
    });
    m_lstProfileQuery.push_back({std::move(t), done});
}

void CVideoWnd::DropProfileQuery()
{
    if (!m_bConnecting)
        return;
    QLOG(kLogInfo, "stream address query dropped, DevName=%s", m_DevInfo.DevName);
    ++m_nConnectTicket; // an answer still on its way is stale now
    m_bConnecting = 0;
    m_ConnectReq = DeviceInfo{};
    m_DevInfo = DeviceInfo{};
    if (m_pConnectLabel)
        m_pConnectLabel->hide();
}

LRESULT CVideoWnd::OnOnvifProfiles(WPARAM, LPARAM lParam)
{
    std::unique_ptr<ProfileAnswer> answer(reinterpret_cast<ProfileAnswer*>(lParam));
    JoinProfileQueries(false);
    if (!answer || !m_bConnecting || answer->ticket != m_nConnectTicket)
        return 0;
    const DeviceInfo req = m_ConnectReq;
    const int keepOld = m_nConnectKeepOld;
    DropProfileQuery();
    DeviceInfo* d = FindListed(req);
    if (!d) {
        QLOG(kLogError, "device left the list while its streams were asked for, DevName=%s", req.DevName);
        return 0;
    }
    if (answer->rc == 0)
        std::memcpy(&d->OnvifInfo, &answer->info, sizeof d->OnvifInfo);
    else
        QLOG(kLogError, "the ONVIF camera gave no stream addresses, error=%d, DevName=%s", answer->rc, req.DevName);
    // The listed record as it is now, with the resolution the pane asked for.
    DeviceInfo again = *d;
    qelm::CopyBounded(again.Resolution, sizeof again.Resolution, req.Resolution);
    m_bNoProfileQuery = true;
    AddWatch(&again, keepOld);
    m_bNoProfileQuery = false;
    return 0;
}
