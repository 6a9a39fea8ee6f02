// The one device-tree object: registers the configured devices with the
// closed controls after login, holds the state icons, and fills every tree
// of devices, users, roles, plans, channels and maps.
#pragma once

#include "core/dev_index.h"
#include "core/devinfo.h"
#include "devices/device_services.h"

#include <QIcon>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CAuxPtzCtrl;
class CAuxPTZEvents;
class CRtspPullCtrl;
class QTreeWidget;
class QTreeWidgetItem;

// The process-wide control drivers and the device-control sink, created by
// CDevTree::Init and kept for the life of the process.
extern CAuxPtzCtrl* g_pAuxPtzCtrl;
extern CAuxPTZEvents* g_pAuxPTZEvents;
extern CRtspPullCtrl* g_pRtspPullCtrl;

// Gives a device record those drivers and a fresh pair of stream sinks, which
// take their picture size from the ONVIF profile when onvifProfile is set.
void GiveDeviceSinks(DeviceInfo& d, bool onvifProfile = false);

// Posted to the main window when the P2P states were written back.
inline constexpr UINT WM_DEVLIST_RELOAD = WM_USER + 10;

// What a tree item carries.
enum class TreeData : int { None = 0, Group, Device, Relay, Plan, User, UserGroup, Role };

namespace devtree {
// Item helpers: the icon index and the data of an item.
void SetItemImage(QTreeWidgetItem* item, int image);
int GetItemImage(const QTreeWidgetItem* item);
void SetItemData(QTreeWidgetItem* item, TreeData kind, const void* data);
TreeData ItemKind(const QTreeWidgetItem* item);
void* ItemPtr(const QTreeWidgetItem* item);
// The item's device record, only while it is still a record of g_lstDevInfo
// (a stale item yields null). Takes g_csDevList.
DeviceInfo* ItemDevice(const QTreeWidgetItem* item);
// The record key a device item keeps: its record's DevName and DevId.
QString ItemDevName(const QTreeWidgetItem* item);
QString ItemDevId(const QTreeWidgetItem* item);
// Whether a change of this data role changes what an item stands for.
bool IsKeyRole(int role);
// The same for group and plan items: null once the group or plan is gone.
DevGroupInfo* ItemGroup(const QTreeWidgetItem* item);
RecScheme* ItemPlan(const QTreeWidgetItem* item);
RelayDevItem* ItemRelay(const QTreeWidgetItem* item);
// The last n characters of text.
std::string RightChars(const char* text, int n);
} // namespace devtree

class CDevTree {
public:
    static CDevTree* GetInstance();

    // Registers every record of g_lstDevInfo with the controls; always 0.
    // UI thread.
    int Init();
    // Stops the P2P status thread and waits for it (at exit, and before a
    // second Init).
    void StopP2PStatusThread();
    bool IsP2PStatusThreadRunning() const { return m_p2pThread.joinable(); }
    // Where the P2P status thread asks for device states (port 80 unless set).
    void SetCloudInfoPort(int port) { m_nCloudPort = port; }
    // 2,000 ms unless set (tests shorten it).
    void SetP2PDelay(int ms) { m_nP2PDelayMs = ms; }

    // The fourteen 16 x 16 state icons (bitmap 143).
    std::vector<QIcon> m_ImageList;
    // What the P2P status thread asks about and writes back of a record
    // (not the whole record: a cloud account may bring thousands).
    struct P2PQuery {
        int32_t DevType = 0;
        int32_t CurNVRChannel = 0;
        int32_t Online = 0;
        std::string DevId, DevDomainName, LoginName, LoginPsw;
    };
    std::vector<P2PQuery> m_lstP2PDev;

    // --- device trees ---
    void InitDevTree(QTreeWidget* tree, int showAll);
    void InitOnlineOfflineTree(QTreeWidget* tree, int showAll);
    void AddRelayDevItems(std::list<RelayDevItem>* list, QTreeWidget* tree, QTreeWidgetItem* parent, int parentIndex,
                          int showOffline);
    void AddRelayDevItemsByState(std::list<RelayDevItem>* list, QTreeWidget* tree, QTreeWidgetItem* online,
                                 QTreeWidgetItem* offline);
    // A parent server's row under "VSS"; when its channels cannot be relayed
    // here, a row below it (and the tooltip of both) says why.
    QTreeWidgetItem* InsertRelayServer(QTreeWidget* tree, QTreeWidgetItem* vss, const Qelm2Node& server);
    // The string id of that text, 0 for none, and the text for the server
    // (its name in place of "%s"; "" for none).
    static UINT RelayRefusalText(RelayRefusal refusal);
    static std::string RelayRefusalNote(const Qelm2Node& server);
    static constexpr UINT kStrRelaySameMac = 1780, kStrRelayNoMac = 1781;
    // The crossed-out grey camera of the state strip: what cannot be used here.
    static constexpr int kRefusedIcon = 13;
    // Why a device row is offline where its icon cannot say (the network
    // guard refused its host, DeviceInfo::Guarded), "" for none: the row's
    // tooltip, kept by the state refreshes.
    static QString StateNote(const DeviceInfo& d);
    static constexpr UINT kStrGuardedHost = 1790;
    // The state icons of every device row.
    void RefreshDevTreeState(QTreeWidget* tree);
    // Those of the rows of these records only (a status change touches a few
    // rows of thousands); a null list refreshes every row.
    void RefreshDevTreeState(QTreeWidget* tree, const DevKeys* changed);
    // Rows read by state refreshes and alarm icons, for tests (the walks of
    // the rows' index are DevTreeLeaves::RowsWalked).
    std::size_t StateRowsRead() const { return m_stateRowsRead; }
    void RefreshVssTreeState(QTreeWidget* tree);
    void SetDevAlarmIcon(QTreeWidget* tree, const char* name, int flag);
    void SetVssChannelIcon(QTreeWidget* tree, const char* devName, const char* mac, int flag);
    void SetMapAlarmIcon(QTreeWidget* tree, const char* name, int flag);
    int FindInTree(QTreeWidget* tree, const char* key);

    // --- other trees ---
    int InitUserTree(QTreeWidget* tree);
    int InitRoleTree(QTreeWidget* tree);
    int InitRecStrategyTree(QTreeWidget* tree);
    int InitChannelList(QTreeWidget* tree);
    int InitOnlineDevTree(QTreeWidget* tree);
    int InitSceneTree(QTreeWidget* tree);
    QTreeWidgetItem* FindItemByText(QTreeWidget* tree, const char* text);
    int InsertSceneItem(QTreeWidget* tree, const char* name, const char* parentName);

    // Icon rules.
    static int IconRuleA(const DeviceInfo& d);
    static int IconRuleC(const DeviceInfo& d);
    static int IconRuleB(const DeviceInfo& d);
    // -1 for a state that gets no item.
    static int RelayStateIcon(int state);
    static bool StreamRowsShown();

    QTreeWidgetItem* InsertItem(QTreeWidget* tree, QTreeWidgetItem* parent, const std::string& text, int image,
                                TreeData kind = TreeData::None, const void* data = nullptr);

private:
    void ShowRowState(QTreeWidgetItem* row, const DeviceInfo& d);

    std::size_t m_stateRowsRead = 0;
    CDevTree();
    ~CDevTree() = default;
    void LoadImageList();
    void P2PStatusThread();
    void QueryP2PDevice(P2PQuery& copy, char* buffer, int capacity);
    void RegisterDevice(DeviceInfo& d, char* lastServer, std::size_t serverSize);
    // Type, channel and id as one key.
    static std::string P2PKey(int32_t type, int32_t channel, const char* devId);
    static void ExpandAllSelectRoot(QTreeWidget* tree, QTreeWidgetItem* root);

    std::thread m_p2pThread;
    std::unordered_map<std::string, size_t> m_p2pIndex;   // P2PKey -> first entry of m_lstP2PDev
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_bStop = false;
    HWND m_hNotifyWnd = nullptr;
    std::atomic<int> m_nCloudPort{80};
    std::atomic<int> m_nP2PDelayMs{2000};
};
