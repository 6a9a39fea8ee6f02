// The remote configuration sub-page (template 340) and the modeless window
// of the video panes (template 367): hosts of the devices' own configuration
// screens, drawn by the remote-configuration libraries.
#pragma once

#include "core/remote_config_window.h"
#include "platform/dialog.h"

#include <string>

class CResMsgDlg;
struct DeviceInfo;

namespace remotecfg {
// The language tag the camera library takes for a UI language index.
const char* LanguageTag(int languageIndex);
// The NVR library's language code for a UI language index.
int NvrLanguageCode(int languageIndex);
// The address the camera library is given: "p2p://<domain>" for platform
// devices, else the IP address.
std::string CameraAddress(const DeviceInfo& device, int* port);
} // namespace remotecfg

class CDlgRemoteConfig : public CDialog {
public:
    enum { IDD = 340 };
    explicit CDlgRemoteConfig(CWnd* pParent = nullptr);
    ~CDlgRemoteConfig() override;

    void ShowDeviceConfig(DeviceInfo* device);
    void HideDeviceConfig();

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

    int CameraHandle() const { return m_nHandle; }
    int NvrShown() const { return m_bNvr; }
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }

protected:
    void OnPaint() override;

private:
    void CloseCameraUi();

    int m_nHandle = -1;
    int m_bNvr = 0;
    CResMsgDlg* m_pMsgDlg = nullptr;
};

class CRemoteConfigModel : public CDialog, public IRemoteConfigWindow {
public:
    enum { IDD = 367 };
    explicit CRemoteConfigModel(CWnd* pParent = nullptr);
    ~CRemoteConfigModel() override;

    void ShowDeviceConfig(DeviceInfo* device) override;
    CWnd* Window() override { return this; }

    BOOL OnInitDialog() override;
    void OnCancel() override;

    int CameraHandle() const { return m_nHandle; }
    const CRect& Home() const { return m_rcHome; }
    // The size of the remote configuration page the window copies.
    static void SetHomeSize(int width, int height);

private:
    void CloseCameraUi();

    DeviceInfo* m_pDevice = nullptr;
    int m_nHandle = 0;
    CRect m_rcHome;
};

// Registers the pane window's factory.
void RegisterRemoteConfigModel();
