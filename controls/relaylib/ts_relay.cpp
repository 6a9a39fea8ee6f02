// The relay library's calls, over the transport of ts_net_transport.h. Every
// call is journaled. Answers for a request handle the transport never gave
// out (a handler driven straight through DeliverToWindow) go nowhere.
#include "controls/relaylib/ts_relay.h"

#include "controls/journal.h"
#include "controls/relaylib/ts_net_transport.h"
#include "controls/relaylib/ts_relay_callbacks.h"
#include "controls/relaylib/ts_relay_internal.h"
#include "platform/logsink.h"
#include "platform/message.h"
#include "platform/text.h"
#include "platform/fixed_field.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

using qelm::Journal;
using qelm::ts::CallbackHub;
namespace net = qelm::ts::net;

namespace {

// The mutex guards the fields below it. Code here holds it just long enough to read or write them
// and lets go before calling the hub, the journal or the window.
struct LibraryState {
    std::mutex mutex;
    // Target of DeliverToWindow and AskLoginCheck. It is null until TS_SetMsgWnd gives a window
    // and again after TS_Release; while it is null, DeliverToWindow posts nothing and releases the
    // records it was handed.
    HWND msgWnd = nullptr;
    bool initialised = false;
};

// The state is built on first use and deliberately never deleted, so a thread still running while
// the process tears down its statics can go on locking the mutex.
LibraryState& State()
{
    static LibraryState* s = new LibraryState;
    return *s;
}

net::Transport& Net()
{
    return net::Transport::Default();
}

// Turns a null pointer into an empty string. Constructing std::string from null is undefined, and
// these entry points journal their text arguments as the caller passed them.
std::string Text(const char* s)
{
    return s ? s : "";
}

// Reads at most kTsNameSize characters, since a name that fills its record field has no
// terminator. Callers pass the field itself, or null when they have no record, which gives an
// empty name.
std::string RecName(const char* recordName)
{
    return recordName ? std::string(recordName, strnlen(recordName, kTsNameSize)) : std::string();
}

// Same bounded read as RecName, for the codec name of an optional parameter block; a null block is
// journaled as an empty name.
std::string VideoName(const VideoParam* v)
{
    return v ? std::string(v->codecName, strnlen(v->codecName, sizeof v->codecName)) : std::string();
}

std::string AudioName(const AudioParam* a)
{
    return a ? std::string(a->codecName, strnlen(a->codecName, sizeof a->codecName)) : std::string();
}

// Formats as year-month-day hour:minute:second with zero padding: 2024, 3, 5, 7, 8, 9 becomes
// "2024-03-05 07:08:09". Null gives an empty string, which is how a search with no end time
// travels.
std::string TimeText(const TsSystemTime* t)
{
    if (!t)
        return {};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t->wYear, t->wMonth, t->wDay, t->wHour,
                  t->wMinute, t->wSecond);
    return buf;
}

bool ValidLocalAddr(const char* addr)
{
    in_addr a{};
    return addr && inet_pton(AF_INET, addr, &a) == 1;
}

// Where wParam and lParam of each message carry library records.
enum class Payload { None, Record, RecordAndAlarm };

// Tells DeliverToWindow which of the two message parameters are pointers to library records. A new
// message needs a case here, or it is refused as unknown. The class matters: calling a plain
// number a record would have it checked and released as a pointer, and calling a record None would
// leave it without an owner. For an unknown message *out is left untouched.
bool MessagePayload(UINT msg, Payload* out)
{
    switch (msg) {
    case WM_TS_PARENT_LOST:
    case WM_TS_DEVLIST_REQ:
    case WM_TS_DEVLIST_CHANGED:
        *out = Payload::None;
        return true;
    // The one message with two allocations: the record in wParam and the alarm in lParam. Both
    // need releasing if it is not delivered.
    case WM_TS_ALARM:
        *out = Payload::RecordAndAlarm;
        return true;
    case WM_TS_DEVLIST:
    case WM_TS_CHANNEL_STATE:
    case WM_TS_VIDEO_REQ:
    case WM_TS_VIDEO_RSP:
    case WM_TS_VIDEO_CLOSE:
    case WM_TS_VIDEO_REQ_END:
    case WM_TS_SEARCH:
    case WM_TS_SEARCH_END:
    case WM_TS_REPLAY_START:
    case WM_TS_REPLAY_START_RSP:
    case WM_TS_REPLAY_CTRL:
    case WM_TS_REPLAY_SEEK:
    case WM_TS_REPLAY_SPEED:
    case WM_TS_REPLAY_STOPPED:
    case WM_TS_DLOAD_START:
    case WM_TS_DLOAD_ACK:
    case WM_TS_DLOAD_STOP:
    case WM_TS_DLOAD_END:
    case WM_TS_PTZ:
    case WM_TS_PRESET_LIST_REQ:
    case WM_TS_PRESET_LIST:
    case WM_TS_PRESET:
    case WM_TS_PTZ_ADVANCE:
    case WM_TS_SEARCH_BYDATE:
    case WM_TS_SEARCH_BYDATE_RSP:
    case WM_TS_REPLAY_BYDATE_START:
    case WM_TS_REPLAY_BYDATE_CTRL:
    case WM_TS_REPLAY_BYDATE_SEEK:
    case WM_TS_REPLAY_BYDATE_SPEED:
    case WM_TS_REPLAY_BYDATE_STOPPED:
        *out = Payload::Record;
        return true;
    default:
        return false; // WM_TS_LOGIN_CHECK is sent, not posted; the gaps are no messages
    }
}

// The window layer's release of a message nobody took.
void ReleaseUndeliveredRecord(WPARAM w, LPARAM)
{
    qelm::ts::ReleaseAllocation(reinterpret_cast<void*>(w));
}

// The counterpart for Payload::RecordAndAlarm. DeliverToWindow lets the alarm be null, so the
// second release may be given a null pointer.
void ReleaseUndeliveredRecordAndAlarm(WPARAM w, LPARAM l)
{
    qelm::ts::ReleaseAllocation(reinterpret_cast<void*>(w));
    qelm::ts::ReleaseAllocation(reinterpret_cast<void*>(l));
}

} // namespace

// --- life, window, callbacks -------------------------------------------------------

int TS_Init()
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().initialised = true;
    }
    // Undoes the SetReleased(true) of TS_Release, so the library can be started again in the same
    // process. It runs after the state lock is dropped.
    CallbackHub::Instance().SetReleased(false);
    Journal::Call("TS_Init", {}, 1);
    return 1;
}

// Takes things down from source to sink: first the transport, which supplies the data, then the
// hub that queues it for the callbacks, then the window. With the hub cleared first, a transport
// still running could go on feeding it. Callbacks and window have to be set again after the next
// TS_Init.
int TS_Release()
{
    Net().Shutdown();
    CallbackHub& hub = CallbackHub::Instance();
    hub.SetReleased(true);
    hub.Stop();
    hub.Clear();
    {
        LibraryState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.initialised = false;
        // From here on DeliverToWindow finds no window, so a late message is not posted and its
        // records are released.
        s.msgWnd = nullptr;
    }
    Journal::Call("TS_Release", {}, 1);
    return 1;
}

// Replaces the window for later messages; those already posted stay with the old one. Null is
// accepted and turns posting off. DeliverToWindow and AskLoginCheck copy the handle under the same
// lock, so they see either the old or the new one.
void TS_SetMsgWnd(HWND hWnd)
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().msgWnd = hWnd;
    }
    Journal::Call("TS_SetMsgWnd", {hWnd});
}

void TS_SetGetUserIdCallback(TsGetUserIdCallback cb, void* pUser)
{
    // The hub takes callbacks as untyped pointers, with the job kind saying which signature is
    // behind it. The kind and the callback type must therefore be kept paired in each of these
    // setters.
    CallbackHub::Instance().SetGlobal(qelm::ts::Job::UserId, reinterpret_cast<void*>(cb), pUser);
    Journal::Call("TS_SetGetUserIdCallback", {reinterpret_cast<void*>(cb), pUser});
}

void TS_SetRealReplayCallback(TsReplayDataCallback cb, void* pUser)
{
    // Job::Replay is also the kind FeedReplayData puts on its jobs; that shared value is what
    // links the queued data to this callback.
    CallbackHub::Instance().SetGlobal(qelm::ts::Job::Replay, reinterpret_cast<void*>(cb), pUser);
    Journal::Call("TS_SetRealReplayCallback", {reinterpret_cast<void*>(cb), pUser});
}

void TS_SetDownloadRealDataCallback(TsDownloadDataCallback cb, void* pUser)
{
    CallbackHub::Instance().SetGlobal(qelm::ts::Job::Download, reinterpret_cast<void*>(cb), pUser);
    Journal::Call("TS_SetDownloadRealDataCallback", {reinterpret_cast<void*>(cb), pUser});
}

void TS_SetReplayByDateCallback(TsReplayByDateCallback cb, void* pUser)
{
    CallbackHub::Instance().SetGlobal(qelm::ts::Job::ByDate, reinterpret_cast<void*>(cb), pUser);
    Journal::Call("TS_SetReplayByDateCallback", {reinterpret_cast<void*>(cb), pUser});
}

// Unlike the global callbacks above, this one is registered for a single stream, keyed by name,
// stream type and channel. TS_InviteCloseDeviceVideo builds its key from the same three values, so
// they must match exactly.
void TS_SetRealDataCallback(TsRealDataCallback cb, const char* szName, int nStreamType, int nChannel, void* pUser)
{
    CallbackHub::Instance().SetRealData(qelm::ts::RealKey(szName, nStreamType, nChannel), cb, pUser);
    Journal::Call("TS_SetRealDataCallback",
                  {reinterpret_cast<void*>(cb), Text(szName), nStreamType, nChannel, pUser});
}

// --- server side -----------------------------------------------------------------------

int TS_StartTS(const char* szLocalAddr, int nPort, int nChannelCount, int nUserCount)
{
    int r = 0;
    std::string why;
    // The arguments are checked before the transport sees them: port 1 to 65535, and at least one
    // channel and one user. Port 0 is refused, so the system is never asked to pick a port.
    if (!ValidLocalAddr(szLocalAddr) || nPort <= 0 || nPort > 65535 || nChannelCount <= 0 || nUserCount <= 0) {
        PLATFORM_LOG(kLogError, "refused: address \"%s\", port %d, %d channels, %d users",
                     szLocalAddr ? szLocalAddr : "", nPort, nChannelCount, nUserCount);
    } else if (!Net().Start(szLocalAddr, nPort, nChannelCount, nUserCount, &why)) {
        // The address can be printed without a null check, since ValidLocalAddr has already passed
        // on this branch. The reason text comes from the transport.
        PLATFORM_LOG(kLogError, "cannot serve on %s:%d: %s", szLocalAddr, nPort, why.c_str());
    } else {
        r = 1;
    }
    Journal::Call("TS_StartTS", {Text(szLocalAddr), nPort, nChannelCount, nUserCount}, r);
    return r;
}

// Stops the hub whatever the transport answered; the result reflects the transport alone. Unlike
// TS_Release it neither clears the hub nor marks it released, and it keeps the window.
int TS_StopTS()
{
    const int r = Net().Stop() ? 1 : 0;
    CallbackHub::Instance().Stop();
    Journal::Call("TS_StopTS", {}, r);
    return r;
}

int TS_ModifyChannelCount(int nChannelCount, int nUserCount)
{
    const int r = Net().Modify(nChannelCount, nUserCount) ? 1 : 0;
    Journal::Call("TS_ModifyChannelCount", {nChannelCount, nUserCount}, r);
    return r;
}

int TS_RspDeviceList(int nResult, int nHandle, const RelayDevRecord* pItems, int nCount)
{
    // A count without its items is not sent.
    const int r = Net().RspDeviceList(nResult, nHandle, pItems, nCount) ? 1 : 0;
    // The journal gets the item pointer and the count, not the contents of the records.
    Journal::Call("TS_RspDeviceList", {nResult, nHandle, pItems, nCount}, r);
    return r;
}

void TS_ReportDeviceState(const char* szName, int nChannel, int nState)
{
    Net().ReportDeviceState(szName, nChannel, nState);
    Journal::Call("TS_ReportDeviceState", {Text(szName), nChannel, nState});
}

void TS_NotifyUpdateDeviceList()
{
    Net().NotifyUpdateDeviceList();
    Journal::Call("TS_NotifyUpdateDeviceList", {});
}

void TS_ReportAlarmInfo(const char* szName, int nChannel, const _ALARM_INFO* pAlarm)
{
    Net().ReportAlarmInfo(szName, nChannel, pAlarm);
    // An alarm type of -1 in the journal stands for a call made without an alarm record.
    Journal::Call("TS_ReportAlarmInfo", {Text(szName), nChannel, pAlarm ? pAlarm->alarmType : -1});
}

// Returns the transport's live handle unchanged rather than folding it to 0 or 1. TS_ReportAVData
// and TS_CloseDeviceVideo take that handle to name the stream.
int TS_RspDeviceVideo(int nResult, const char* szName, int nStreamType, int nChannel, int nPeer, int nHandle,
                      const VideoParam* pVideo, const AudioParam* pAudio)
{
    const int live = Net().RspDeviceVideo(nResult, szName, nStreamType, nChannel, nPeer, nHandle, pVideo, pAudio);
    Journal::Call("TS_RspDeviceVideo", {nResult, Text(szName), nStreamType, nChannel, nPeer, nHandle,
                                        VideoName(pVideo), AudioName(pAudio)},
                  live);
    return live;
}

// The caller gets no result: whether the transport still had the stream open shows only in the
// journal, as 1 or 0. The media bytes are not journaled, just their length, and a missing frame
// info is written as zeros.
void TS_ReportAVData(int nLiveHandle, const char* szName, int nStreamType, int nChannel, int nKind,
                     const char* pData, int nLen, const TsFrameInfo* pInfo)
{
    const bool open = Net().ReportAVData(nLiveHandle, szName, nStreamType, nChannel, nKind, pData, nLen, pInfo);
    Journal::Call("TS_ReportAVData", {nLiveHandle, Text(szName), nStreamType, nChannel, nKind, nLen,
                                      pInfo ? pInfo->nKeyFrame : 0, pInfo ? pInfo->nSeq : 0u},
                  open ? 1 : 0);
}

void TS_CloseDeviceVideo(int nLiveHandle)
{
    const int r = Net().CloseDeviceVideo(nLiveHandle) ? 1 : 0;
    Journal::Call("TS_CloseDeviceVideo", {nLiveHandle}, r);
}

// nPeer reaches the journal only; the transport finds whom to answer from nHandle. The same holds
// for the other replay and download answers below that take both, so a wrong handle cannot be made
// up for by a right peer.
void TS_RspReplaySearch(int nResult, int nPeer, int nHandle, const TsSearchRequest* pRequest, int nMedia,
                        int nSource, int nCount, const char* szText)
{
    Net().RspReplaySearch(nResult, nHandle, pRequest, nMedia, nSource, nCount, szText);
    Journal::Call("TS_RspReplaySearch", {nResult, nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr),
                                         nMedia, nSource, nCount, Text(szText)});
}

// Besides nPeer, tDate too is only journaled. The transport gets the day through pRequest.
void TS_RspReplaySearchByDate(int nResult, int nPeer, int nHandle, const TsSearchByDateRequest* pRequest,
                              int nChannel, const char* pMinuteMap, int64_t tDate)
{
    Net().RspReplaySearchByDate(nResult, nHandle, pRequest, nChannel, pMinuteMap);
    // The minute map is read up to its full size at most, because a completely filled map has no
    // terminator. It stops at the first zero byte if there is one.
    const std::string map = pMinuteMap ? std::string(pMinuteMap, strnlen(pMinuteMap, kTsMinuteMapSize)) : "";
    Journal::Call("TS_RspReplaySearchByDate", {nResult, nPeer, nHandle,
                                               RecName(pRequest ? pRequest->szName : nullptr), nChannel, map, tDate});
}

// Both parameter blocks may be null as far as the journal is concerned, which takes only their
// codec names. The transport gets the pointers as they came.
void TS_RspReplayStart(int nResult, int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA,
                       int nValueB, const VideoParam* pVideo, const AudioParam* pAudio, const char* szPath,
                       int nDuration)
{
    Net().RspReplayStart(nResult, nHandle, pRequest, nValueA, nValueB, pVideo, pAudio, szPath, nDuration);
    Journal::Call("TS_RspReplayStart", {nResult, nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr),
                                        nValueA, nValueB, VideoName(pVideo), AudioName(pAudio), Text(szPath),
                                        nDuration});
}

// Called for each piece of a replay, so the journal line is kept to numbers and the path: length
// and sequence number, with neither the bytes nor the name in the request.
void TS_ReportReplayData(int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA, int nValueB,
                         int nKind, const char* pData, int nLen, const TsFrameInfo* pInfo, const char* szPath)
{
    Net().ReportReplayData(nHandle, pRequest, nValueA, nValueB, nKind, pData, nLen, pInfo, szPath);
    Journal::Call("TS_ReportReplayData", {nPeer, nHandle, nValueA, nValueB, nKind, nLen,
                                          pInfo ? pInfo->nSeq : 0u, Text(szPath)});
}

void TS_NotifyReplayStop(int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA, int nValueB,
                         const char* szPath)
{
    Net().NotifyReplayStop(nHandle, pRequest, nValueA, nValueB, szPath);
    Journal::Call("TS_NotifyReplayStop", {nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr), nValueA,
                                          nValueB, Text(szPath)});
}

// A by-date replay can run over several recordings, so each piece can bring its own codec
// parameters, first flag and file start. FeedReplayDataByDate takes the matching set on the
// receiving side.
void TS_ReportReplayDataByDate(int nPeer, int nHandle, const TsReplayByDateRequest* pRequest, int nChannel,
                               int nKind, const char* pData, int nLen, const TsFrameInfo* pInfo,
                               const VideoParam* pVideo, const AudioParam* pAudio, int bFirst, int nDuration,
                               int nFileStartSec)
{
    Net().ReportReplayDataByDate(nHandle, pRequest, nChannel, nKind, pData, nLen, pInfo, pVideo, pAudio, bFirst,
                                 nDuration, nFileStartSec);
    Journal::Call("TS_ReportReplayDataByDate",
                  {nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr), nChannel, nKind, nLen,
                   pInfo ? pInfo->nSeq : 0u, VideoName(pVideo), AudioName(pAudio), bFirst, nDuration,
                   nFileStartSec});
}

void TS_NotifyReplayStopByDate(int nPeer, int nHandle, const TsReplayByDateRequest* pRequest, int nChannel)
{
    Net().NotifyReplayStopByDate(nHandle, pRequest, nChannel);
    Journal::Call("TS_NotifyReplayStopByDate",
                  {nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr), nChannel});
}

void TS_RspDloadStart(int nResult, int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA,
                      int nValueB, int nType, int64_t llSize, const char* szPath)
{
    Net().RspDloadStart(nResult, nHandle, pRequest, nValueA, nValueB, nType, llSize, szPath);
    Journal::Call("TS_RspDloadStart", {nResult, nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr),
                                       nValueA, nValueB, nType, llSize, Text(szPath)});
}

// Each piece carries its offset and the total size along with its length, so its place in the file
// does not depend on counting earlier pieces.
void TS_ReportDloadData(int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA, int nValueB,
                        int nType, const char* pData, int nLen, int64_t llOffset, int64_t llSize, const char* szPath)
{
    Net().ReportDloadData(nHandle, pRequest, nValueA, nValueB, nType, pData, nLen, llOffset, llSize, szPath);
    Journal::Call("TS_ReportDloadData",
                  {nPeer, nHandle, nValueA, nValueB, nType, nLen, llOffset, llSize, Text(szPath)});
}

void TS_NotifyDloadStop(int nPeer, int nHandle, const TsReplayRequest* pRequest, int nValueA, int nValueB,
                        const char* szPath)
{
    Net().NotifyDloadStop(nHandle, pRequest, nValueA, nValueB, szPath);
    Journal::Call("TS_NotifyDloadStop", {nPeer, nHandle, RecName(pRequest ? pRequest->szName : nullptr), nValueA,
                                         nValueB, Text(szPath)});
}

// nZero goes to the journal and no further. The transport's int result is passed on as it is.
int TS_RspInvitePreset(const char* szName, int nZero, int nChannel, const char* szText)
{
    const int r = Net().RspInvitePreset(szName, nChannel, szText);
    Journal::Call("TS_RspInvitePreset", {Text(szName), nZero, nChannel, Text(szText)}, r);
    return r;
}

// --- client side -------------------------------------------------------------------------

int TS_Login(const char* szAddr, int nPort, const char* szUser, const char* szDigest)
{
    const int r = Net().Login(szAddr, nPort, szUser, szDigest);
    // The digest itself never goes into the journal. Three asterisks show that one was given, and
    // an empty string that it was null or empty.
    Journal::Call("TS_Login", {Text(szAddr), nPort, Text(szUser), (szDigest && *szDigest) ? "***" : ""}, r);
    return r;
}

// Logs out at the transport first, then has the hub close what belongs to this login, so the
// caller need not stop each replay or download beforehand.
void TS_LoginOut(int nLoginId)
{
    Net().Logout(nLoginId);
    CallbackHub::Instance().CloseLogin(nLoginId);
    Journal::Call("TS_LoginOut", {nLoginId});
}

int TS_InviteDeviceList(int nLoginId)
{
    // This request has no body, hence the null pointer and zero length. A result of 1 means the
    // transport took the request, not that a list has arrived.
    const int r = Net().Send(nLoginId, net::Encode(net::kDevListReq, nullptr, 0)) ? 1 : 0;
    Journal::Call("TS_InviteDeviceList", {nLoginId}, r);
    return r;
}

int TS_IsInnerIp(int nLoginId)
{
    const int r = Net().IsInner(nLoginId) ? 1 : 0;
    Journal::Call("TS_IsInnerIp", {nLoginId}, r);
    return r;
}

namespace {

// Builds the record shared by opening and closing a video, so both name the stream in the same
// way. Fields not set here go out as zero, and the name is limited to kTsNameSize.
TsVideoRequest VideoRequest(int login, const char* name, int streamType, int channel)
{
    TsVideoRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, name);
    req.nStreamType = streamType;
    req.nChannel = channel;
    req.nPeer = login;
    return req;
}

// Common way out for client requests that carry a record. The kind tells the receiver how to read
// the body, so each caller must pair it with the right record type. Returns 1 when the transport
// accepted the send, else 0; an answer comes separately.
template <class T>
int SendRecord(int login, uint16_t kind, const T& rec)
{
    return Net().Send(login, net::EncodeRecord(kind, rec)) ? 1 : 0;
}

} // namespace

int TS_InviteDeviceVideo(int nLoginId, const char* szName, int nStreamFlag, int nChannel)
{
    const int r = SendRecord(nLoginId, net::kVideoReq, VideoRequest(nLoginId, szName, nStreamFlag, nChannel));
    Journal::Call("TS_InviteDeviceVideo", {nLoginId, Text(szName), nStreamFlag, nChannel}, r);
    return r;
}

// The local session is closed first, whether or not the request then gets through, so a lost
// connection does not keep it open.
int TS_InviteCloseDeviceVideo(int nLoginId, const char* szName, int nStreamType, int nChannel)
{
    CallbackHub::Instance().CloseSession(qelm::ts::RealKey(szName, nStreamType, nChannel));
    const int r = SendRecord(nLoginId, net::kVideoClose, VideoRequest(nLoginId, szName, nStreamType, nChannel));
    Journal::Call("TS_InviteCloseDeviceVideo", {nLoginId, Text(szName), nStreamType, nChannel}, r);
    return r;
}

int TS_SetPtzDirection(int nLoginId, const char* szName, int nStreamField, int nChannel, int nCode, int nPanSpeed,
                       int nTiltSpeed)
{
    TsPtzRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    // The stream field travels in the record member named reserved. It is filled in here, so that
    // member cannot be treated as padding or put to another use. TS_SetPtzAdvance does the same.
    req.reserved = nStreamField;
    req.nChannel = nChannel;
    req.nPanSpeed = nPanSpeed;
    req.nTiltSpeed = nTiltSpeed;
    req.nCode = nCode;
    const int r = SendRecord(nLoginId, net::kPtz, req);
    Journal::Call("TS_SetPtzDirection",
                  {nLoginId, Text(szName), nStreamField, nChannel, nCode, nPanSpeed, nTiltSpeed}, r);
    return r;
}

int TS_SetPtzAdvance(int nLoginId, const char* szName, int nStreamField, int nChannel, int nCommand)
{
    TsPtzAdvanceRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    req.reserved = nStreamField;
    req.nChannel = nChannel;
    req.nCode = nCommand;
    const int r = SendRecord(nLoginId, net::kPtzAdvance, req);
    Journal::Call("TS_SetPtzAdvance", {nLoginId, Text(szName), nStreamField, nChannel, nCommand}, r);
    return r;
}

int TS_InvitePreset(int nLoginId, const char* szName, int nZero, int nChannel)
{
    TsNameRecord req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    // The argument is sent as given; it is not forced to zero, whatever its name suggests.
    req.reserved = nZero;
    req.nChannel = nChannel;
    const int r = SendRecord(nLoginId, net::kPresetListReq, req);
    Journal::Call("TS_InvitePreset", {nLoginId, Text(szName), nZero, nChannel}, r);
    return r;
}

// Here the reserved member carries nOperation, whereas TS_InvitePreset puts nZero there. In this
// call nZero is only journaled.
int TS_SetPtzPreset(int nLoginId, const char* szName, int nZero, int nChannel, int nOperation, const char* szText)
{
    // Held on the heap because the record includes a whole preset text buffer. make_unique
    // value-initialises it, so it starts zeroed like the records built with {} elsewhere.
    auto req = std::make_unique<TsPresetRecord>();
    qelm::CopyZeroFilled(req->szName, kTsNameSize, szName);
    req->reserved = nOperation;
    req->nChannel = nChannel;
    qelm::CopyZeroFilled(req->szText, kTsPresetTextSize, szText);
    const int r = SendRecord(nLoginId, net::kPreset, *req);
    Journal::Call("TS_SetPtzPreset", {nLoginId, Text(szName), nZero, nChannel, nOperation, Text(szText)}, r);
    return r;
}

// The two ends of the range arrive in different forms, the start as an OLE date (days since 30
// December 1899, the fraction being the time of day) and the end as a broken-down time. Both are
// sent as text. For example, 45000.5 is noon on 15 March 2023.
int TS_InviteReplaySearch(int nLoginId, const char* szName, int nStream, int nChannel, int nMedia, int nKind,
                          int nSource, int nPage, double dtStart, const TsSystemTime* pEnd, int64_t llMinSize,
                          int64_t llMaxSize)
{
    TsSearchRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    req.nStream = nStream;
    req.nChannel = nChannel;
    req.nMedia = nMedia;
    req.nKind = nKind;
    req.nSource = nSource;
    req.nPage = nPage;
    req.llMinSize = llMinSize;
    req.llMaxSize = llMaxSize;
    qelm::CopyZeroFilled(req.szStart, sizeof req.szStart, net::OleDateText(dtStart).c_str());
    // With a null pEnd the text is empty and the field stays all zeros. The temporary string lives
    // until the end of the statement, long enough for the copy.
    qelm::CopyZeroFilled(req.szEnd, sizeof req.szEnd, TimeText(pEnd).c_str());
    req.nPeer = nLoginId;
    const int r = SendRecord(nLoginId, net::kSearch, req);
    Journal::Call("TS_InviteReplaySearch", {nLoginId, Text(szName), nStream, nChannel, nMedia, nKind, nSource, nPage,
                                            dtStart, TimeText(pEnd), llMinSize, llMaxSize},
                  r);
    return r;
}

// Only year, month and day are sent; a time of day in pDay shows up in the journal alone.
int TS_InviteReplaySearchByDate(int nLoginId, const char* szName, int nChannel, const TsSystemTime* pDay)
{
    TsSearchByDateRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    req.nChannel = nChannel;
    req.nPeer = nLoginId;
    if (pDay) {
        req.nYear = pDay->wYear;
        req.nMonth = pDay->wMonth;
        req.nDay = pDay->wDay;
    }
    // Without a day there is nothing to search, so the request is not sent and the result is 0.
    // The call is still journaled, with an empty date.
    const int r = pDay ? SendRecord(nLoginId, net::kSearchByDate, req) : 0;
    Journal::Call("TS_InviteReplaySearchByDate", {nLoginId, Text(szName), nChannel, TimeText(pDay)}, r);
    return r;
}

namespace {

// Shared by replay and download starts, which both name a file by its path. Both pass the stream
// flag as a and the channel as b, and the message kind tells the two requests apart.
TsReplayRequest FileRequest(int login, const char* name, int a, int b, const char* path)
{
    TsReplayRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, name);
    req.nValueA = a;
    req.nValueB = b;
    qelm::CopyZeroFilled(req.szPath, kTsPathSize, path);
    req.nPeer = login;
    return req;
}

} // namespace

int TS_InviteReplayStart(int nLoginId, const char* szName, int nStreamFlag, int nChannel, int nOne,
                         const char* szPath)
{
    // The session is opened before the request goes out, because data may come back on another
    // thread before the send returns. Its key is login and path, so TS_InviteReplayStop must be
    // given the same path to close it. nOne is only journaled.
    CallbackHub::Instance().OpenSession(qelm::ts::ReplayKey(nLoginId, szPath));
    const int r =
        SendRecord(nLoginId, net::kReplayStart, FileRequest(nLoginId, szName, nStreamFlag, nChannel, szPath));
    Journal::Call("TS_InviteReplayStart", {nLoginId, Text(szName), nStreamFlag, nChannel, nOne, Text(szPath)}, r);
    return r;
}

namespace {

// Control codes of a replay: previous 1, next 2, pause 3, continue 4, stop 5,
// the module's pause 6 and continue 7.
int SendReplayControl(uint16_t kind, int login, const TsReplayKey* key, int a, int b, int value, const char* path)
{
    TsReplayControl ctl{};
    // The key is optional; without it the name goes out as zeros and the path still identifies the
    // file.
    if (key)
        qelm::CopyZeroFilled(ctl.szName, kTsNameSize, key->szName);
    ctl.nValueA = a;
    ctl.nValueB = b;
    // What this number means depends on the message kind: a control code for kReplayCtrl, the
    // speed for kReplaySpeed, the seconds for kReplaySeek.
    ctl.nValue = value;
    qelm::CopyZeroFilled(ctl.szPath, kTsPathSize, path);
    return SendRecord(login, kind, ctl);
}

// Sends one control code and journals it under the name of the public call, since the code itself
// is not written down. TS_InviteReplayPause, for instance, arrives with code 3, which goes out as
// nValue in a kReplayCtrl message.
int ReplayControl(const char* call, int code, int login, const TsReplayKey* key, int a, int b, const char* path)
{
    const int r = SendReplayControl(net::kReplayCtrl, login, key, a, b, code, path);
    Journal::Call(call, {login, RecName(key ? key->szName : nullptr), a, b, Text(path)}, r);
    return r;
}

// The by-date counterpart of SendReplayControl. These replays are addressed by name and channel,
// with no path, and value again takes its meaning from the kind.
int SendByDate(uint16_t kind, int login, const char* name, int channel, int value)
{
    TsReplayByDateControl ctl{};
    qelm::CopyZeroFilled(ctl.szName, kTsNameSize, name);
    ctl.nChannel = channel;
    ctl.nValue = value;
    return SendRecord(login, kind, ctl);
}

// Uses the same code numbers as ReplayControl but sends them as kByDateCtrl, so one list of codes
// serves both sorts of replay.
int ByDateControl(const char* call, int code, int login, const char* name, int channel)
{
    const int r = SendByDate(net::kByDateCtrl, login, name, channel, code);
    Journal::Call(call, {login, Text(name), channel}, r);
    return r;
}

} // namespace

int TS_InvitePeplayContinue(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, const char* szPath)
{
    return ReplayControl("TS_InvitePeplayContinue", 4, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteReplayPause(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, const char* szPath)
{
    return ReplayControl("TS_InviteReplayPause", 3, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteReplayStop(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, const char* szPath)
{
    // Closed before the stop code is sent, with the key TS_InviteReplayStart opened: login and
    // path. pKey plays no part in finding the session.
    CallbackHub::Instance().CloseSession(qelm::ts::ReplayKey(nLoginId, szPath));
    return ReplayControl("TS_InviteReplayStop", 5, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteModuleReplayPause(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB,
                               const char* szPath)
{
    return ReplayControl("TS_InviteModuleReplayPause", 6, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteModulePeplayContinue(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB,
                                  const char* szPath)
{
    return ReplayControl("TS_InviteModulePeplayContinue", 7, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteReplayPre(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, const char* szPath)
{
    return ReplayControl("TS_InviteReplayPre", 1, nLoginId, pKey, nValueA, nValueB, szPath);
}

int TS_InviteReplayNext(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, const char* szPath)
{
    return ReplayControl("TS_InviteReplayNext", 2, nLoginId, pKey, nValueA, nValueB, szPath);
}

// Shares the record of the control codes but not their kind. That keeps a speed of 3 from being
// read as a pause.
int TS_InviteReplaySpeed(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, int nSpeed,
                         const char* szPath)
{
    const int r = SendReplayControl(net::kReplaySpeed, nLoginId, pKey, nValueA, nValueB, nSpeed, szPath);
    Journal::Call("TS_InviteReplaySpeed",
                  {nLoginId, RecName(pKey ? pKey->szName : nullptr), nValueA, nValueB, nSpeed, Text(szPath)}, r);
    return r;
}

int TS_InviteReplaySeek(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, int nSeconds,
                        const char* szPath)
{
    const int r = SendReplayControl(net::kReplaySeek, nLoginId, pKey, nValueA, nValueB, nSeconds, szPath);
    Journal::Call("TS_InviteReplaySeek",
                  {nLoginId, RecName(pKey ? pKey->szName : nullptr), nValueA, nValueB, nSeconds, Text(szPath)}, r);
    return r;
}

int TS_InviteReplayStartByDate(int nLoginId, const char* szName, int nChannel, double dtDate, int nSecOfDay)
{
    // Opened ahead of the request for the same reason as in TS_InviteReplayStart, but keyed by
    // login, name and channel. The date is not in the key, so two days of one channel under one
    // login share a session key.
    CallbackHub::Instance().OpenSession(qelm::ts::ByDateKey(nLoginId, szName, nChannel));
    TsReplayByDateRequest req{};
    qelm::CopyZeroFilled(req.szName, kTsNameSize, szName);
    req.nChannel = nChannel;
    req.nPeer = nLoginId;
    const std::string day = net::OleDateText(dtDate);
    int r = 0;
    // Takes the day from the front of the date text and ignores any time after it: "2024-03-05
    // 07:08:09" gives 2024, 3 and 5. Where to start within the day comes from nSecOfDay alone.
    // Unless all three numbers are read, no request is sent and the result is 0.
    if (std::sscanf(day.c_str(), "%d-%d-%d", &req.nYear, &req.nMonth, &req.nDay) == 3) {
        req.nStartSec = nSecOfDay;
        r = SendRecord(nLoginId, net::kByDateStart, req);
    }
    Journal::Call("TS_InviteReplayStartByDate", {nLoginId, Text(szName), nChannel, dtDate, nSecOfDay}, r);
    return r;
}

int TS_InvitePeplayContinueByDate(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InvitePeplayContinueByDate", 4, nLoginId, szName, nChannel);
}

int TS_InviteReplayPauseByDate(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InviteReplayPauseByDate", 3, nLoginId, szName, nChannel);
}

int TS_InviteReplayStopByDate(int nLoginId, const char* szName, int nChannel)
{
    // Needs the login, name and channel given to TS_InviteReplayStartByDate, or the key will not
    // match the open session.
    CallbackHub::Instance().CloseSession(qelm::ts::ByDateKey(nLoginId, szName, nChannel));
    return ByDateControl("TS_InviteReplayStopByDate", 5, nLoginId, szName, nChannel);
}

int TS_InviteModuleReplayByDatePause(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InviteModuleReplayByDatePause", 6, nLoginId, szName, nChannel);
}

int TS_InviteModulePeplayByDateContinue(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InviteModulePeplayByDateContinue", 7, nLoginId, szName, nChannel);
}

int TS_InviteReplayPreByDate(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InviteReplayPreByDate", 1, nLoginId, szName, nChannel);
}

int TS_InviteReplayNextByDate(int nLoginId, const char* szName, int nChannel)
{
    return ByDateControl("TS_InviteReplayNextByDate", 2, nLoginId, szName, nChannel);
}

int TS_InviteReplaySpeedByDate(int nLoginId, const char* szName, int nChannel, int nSpeed)
{
    const int r = SendByDate(net::kByDateSpeed, nLoginId, szName, nChannel, nSpeed);
    Journal::Call("TS_InviteReplaySpeedByDate", {nLoginId, Text(szName), nChannel, nSpeed}, r);
    return r;
}

// The position counts seconds from the start of the day, so 3600 is one in the morning. It is sent
// as given, without a range check.
int TS_InviteReplaySeekByDate(int nLoginId, const char* szName, int nChannel, int nSecOfDay)
{
    const int r = SendByDate(net::kByDateSeek, nLoginId, szName, nChannel, nSecOfDay);
    Journal::Call("TS_InviteReplaySeekByDate", {nLoginId, Text(szName), nChannel, nSecOfDay}, r);
    return r;
}

int TS_InviteDloadStart(int nLoginId, const char* szName, int nStreamFlag, int nChannel, int nOne,
                        const char* szPath)
{
    // Downloads have a key of their own, built from login and path like a replay's, so the hub can
    // tell playing a file from downloading it.
    CallbackHub::Instance().OpenSession(qelm::ts::DownloadKey(nLoginId, szPath));
    const int r =
        SendRecord(nLoginId, net::kDloadStart, FileRequest(nLoginId, szName, nStreamFlag, nChannel, szPath));
    Journal::Call("TS_InviteDloadStart", {nLoginId, Text(szName), nStreamFlag, nChannel, nOne, Text(szPath)}, r);
    return r;
}

int TS_InviteDloadStop(int nLoginId, const char* szName, int nStreamFlag, int nChannel, const char* szPath)
{
    CallbackHub::Instance().CloseSession(qelm::ts::DownloadKey(nLoginId, szPath));
    // Borrows the replay control record: stream flag and channel go in the two values, just as
    // FileRequest places them at the start of the download.
    TsReplayControl ctl{};
    qelm::CopyZeroFilled(ctl.szName, kTsNameSize, szName);
    ctl.nValueA = nStreamFlag;
    ctl.nValueB = nChannel;
    // The stop code of the replay list; the kind kDloadStop marks it as meant for a download.
    ctl.nValue = 5;
    qelm::CopyZeroFilled(ctl.szPath, kTsPathSize, szPath);
    const int r = SendRecord(nLoginId, net::kDloadStop, ctl);
    Journal::Call("TS_InviteDloadStop", {nLoginId, Text(szName), nStreamFlag, nChannel, Text(szPath)}, r);
    return r;
}

// --- the transport's side ---------------------------------------------------------------

namespace qelm::ts {

// Posts a message to the application's window and takes over the records it carries, whatever the
// outcome. On true they belong to the window's side, whose handler frees them with TS_Delete; on
// false they have been given back here. Either way the caller must not touch them again.
bool DeliverToWindow(UINT msg, WPARAM wParam, LPARAM lParam)
{
    Payload payload = Payload::None;
    const bool known = MessagePayload(msg, &payload);
    void* record = payload != Payload::None ? reinterpret_cast<void*>(wParam) : nullptr;
    // Stays null for other messages, whose lParam is a plain value. Even for an alarm message it
    // may be null, and the check below lets that through, while the main record gets no such
    // exemption.
    void* alarm = payload == Payload::RecordAndAlarm ? reinterpret_cast<void*>(lParam) : nullptr;

    auto releaseOurs = [&] {
        ReleaseAllocation(record);
        ReleaseAllocation(alarm);
    };
    if (!known) {
        // Not knowing what it carries, give back whatever of it is ours.
        PLATFORM_LOG(kLogError, "message %u is not one the library posts; not posted", msg);
        // Either parameter may be just a number, so each is looked up among the live records
        // before it is released as a pointer.
        for (void* p : {reinterpret_cast<void*>(wParam), reinterpret_cast<void*>(lParam)})
            if (IsLiveRecord(p))
                ReleaseAllocation(p);
        Journal::Event("TS_PostMessage", {msg, 0});
        return false;
    }
    // The handler gives the records back with TS_Delete: they must be ours.
    if ((payload != Payload::None && !IsLiveRecord(record)) || (alarm && !IsLiveRecord(alarm))) {
        PLATFORM_LOG(kLogError, "message %u carries a record the library did not give out; not posted", msg);
        releaseOurs();
        Journal::Event("TS_PostMessage", {msg, 0});
        return false;
    }

    HWND wnd = nullptr;
    {
        // The handle is copied under the lock and used after it, so the mutex is not held while
        // calling into the window layer.
        std::lock_guard<std::mutex> lock(State().mutex);
        wnd = State().msgWnd;
    }
    // The deleter travels with the message, for the case where the post succeeds but no handler
    // ever takes it. It must match the payload: one pointer for Record, two for RecordAndAlarm,
    // none for plain values.
    PayloadDeleter deleter = payload == Payload::Record           ? ReleaseUndeliveredRecord
                             : payload == Payload::RecordAndAlarm ? ReleaseUndeliveredRecordAndAlarm
                                                                  : nullptr;
    const bool posted = wnd && PostMessage(wnd, msg, wParam, lParam, deleter);
    // Covers both no window and a refused post; in either case the records are still ours to
    // release. After a successful post they must be left alone, as the handler may already have
    // freed them.
    if (!posted)
        releaseOurs();
    Journal::Event("TS_PostMessage", {msg, posted ? 1 : 0});
    return posted;
}

// Asks the application about a login by sending, not posting, so the calling thread waits for the
// verdict. An answer of zero from the handler becomes 0 and any other answer becomes 1.
int AskLoginCheck(const char* szUser, const char* szDigest)
{
    HWND wnd = nullptr;
    {
        // The lock must be dropped before SendMessage: the handler may call TS_SetMsgWnd, and
        // taking this non-recursive mutex again on the same thread would deadlock.
        std::lock_guard<std::mutex> lock(State().mutex);
        wnd = State().msgWnd;
    }
    // The texts stay the library's: the handler copies what it compares.
    std::string user = Text(szUser);
    // These local copies back the pointers in the message. They last because SendMessage returns
    // only after the handler has run; a handler that keeps the pointers would be left with freed
    // memory.
    std::string digest = Text(szDigest);
    int r = 1;
    if (wnd && IsWindow(wnd))
        r = SendMessage(wnd, WM_TS_LOGIN_CHECK, reinterpret_cast<WPARAM>(user.c_str()),
                        reinterpret_cast<LPARAM>(digest.c_str())) == 0
                ? 0
                : 1;
    // The user and the verdict are journaled; the digest is left out.
    Journal::Event("TS_LoginCheck", {user, r});
    return r;
}

namespace {

// Copies the data so that a queued job does not depend on the caller's buffer, which may be reused
// as soon as the feed call returns. Null data or a length of zero or less gives an empty vector,
// and the job is queued all the same.
std::vector<char> Bytes(const char* data, int len)
{
    if (!data || len <= 0)
        return {};
    return std::vector<char>(data, data + len);
}

} // namespace

// Queues one piece of live media for the callback thread. Name, stream type and channel are the
// parts of the key used by TS_SetRealDataCallback, so they must be the values registered there. No
// login is recorded, since that key has none.
bool FeedRealData(const char* szName, int nStreamType, int nChannel, int nKind, const char* pData, int nLen,
                  const TsFrameInfo& info)
{
    Job job;
    job.kind = Job::Real;
    job.name = Text(szName);
    job.streamType = nStreamType;
    job.channel = nChannel;
    job.mediaKind = nKind;
    job.data = Bytes(pData, nLen);
    job.info = info;
    // Moving the job hands over its data buffer without copying the media bytes a second time. The
    // result is the hub's word on whether it took the job.
    return CallbackHub::Instance().Enqueue(std::move(job));
}

// Login and path are what ReplayKey is made of, so the path has to equal the one given to
// TS_InviteReplayStart. The replay key is copied whole into the job for the callback.
bool FeedReplayData(int nLoginId, const TsReplayKey& key, int nKind, const char* pData, int nLen,
                    const TsFrameInfo& info, const char* szPath)
{
    Job job;
    job.kind = Job::Replay;
    job.login = nLoginId;
    job.key = key;
    job.mediaKind = nKind;
    job.data = Bytes(pData, nLen);
    job.info = info;
    job.path = Text(szPath);
    return CallbackHub::Instance().Enqueue(std::move(job));
}

bool FeedReplayDataByDate(int nLoginId, const char* szName, int nChannel, int nKind, const char* pData, int nLen,
                          const TsFrameInfo& info, const VideoParam* pVideo, const AudioParam* pAudio, int bNewFile,
                          int nSeconds, int nFileStartSec)
{
    Job job;
    job.kind = Job::ByDate;
    job.login = nLoginId;
    job.name = Text(szName);
    job.channel = nChannel;
    job.mediaKind = nKind;
    job.data = Bytes(pData, nLen);
    job.info = info;
    // The codec parameters are optional and copied by value, with a flag beside each. The flag
    // lets the hub tell absent parameters from a block of zeros, and the caller's blocks can go
    // away once this returns.
    if (pVideo) {
        job.hasVideo = true;
        job.video = *pVideo;
    }
    if (pAudio) {
        job.hasAudio = true;
        job.audio = *pAudio;
    }
    job.newFile = bNewFile;
    job.seconds = nSeconds;
    job.fileStartSec = nFileStartSec;
    return CallbackHub::Instance().Enqueue(std::move(job));
}

// The session is found by login and path, as TS_InviteDloadStart opened it. The name goes in the
// job's own name field, and only the two values of its replay key are used. Received and total are
// 64-bit, so files over 4 GB are counted correctly.
bool FeedDownloadData(int nLoginId, const char* szName, int nValueA, int nValueB, const char* pData, int nLen,
                      int64_t llReceived, int64_t llTotal, const char* szPath)
{
    Job job;
    job.kind = Job::Download;
    job.login = nLoginId;
    job.name = Text(szName);
    job.key.nValueA = nValueA;
    job.key.nValueB = nValueB;
    job.data = Bytes(pData, nLen);
    job.received = llReceived;
    job.total = llTotal;
    job.path = Text(szPath);
    return CallbackHub::Instance().Enqueue(std::move(job));
}

// Asks the hub directly instead of queuing a job like the feeds above, because the caller needs
// the returned number at once.
int QueryUserId(const char* szName)
{
    return CallbackHub::Instance().QueryUserId(szName);
}

} // namespace qelm::ts
