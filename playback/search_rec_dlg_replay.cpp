// The record search page's remote replays: device files and recorder days
// through the device-control component, another client's files and days
// through the relay library, and the players' buttons sent to those sources.
#include "playback/search_rec_dlg.h"

#include "controls/media_params.h"
#include "core/log.h"
#include "devices/device_services.h"
#include "media/sink_targets.h"
#include "platform/fixed_field.h"
#include "platform/sync.h"
#include "playback/playback_toll_bar.h"
#include "ui/report_ctrl.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kHeadSize = 20;    // replay block head; the frame kind is byte 14
constexpr int kKindByte = 14;
// Size passed with each frame in FeedFrame, so a header buffer handed to that method must hold at
// least a whole MediaFrameHeader.
constexpr int kFrameHeaderSize = int(sizeof(MediaFrameHeader));

// Player button commands of event 4.
enum PlayerCommand : int32_t {
    kCmdContinue = 1,
    kCmdPause = 2,
    kCmdStop = 3,
    kCmdFast = 4,
    kCmdPrevious = 6,
    kCmdNext = 7,
    kCmdSlow = 8,
    kCmdSeek = 9,
    kCmdNormal = 12,
};

// Relay speed code of a fast factor or slow divisor; 1 for anything else,
// 0 for normal speed.
int RelaySpeedCode(int command, int value)
{
    // Codes run upwards with each doubling: fast 2 to 32 gives 2 to 6, slow 2 to 32 gives 7 to 11.
    // Fast 8 is therefore 4 and slow 8 is 9.
    static const struct {
        int command, value, code;
    } kTable[] = {
        {kCmdFast, 2, 2},  {kCmdFast, 4, 3},  {kCmdFast, 8, 4},  {kCmdFast, 16, 5},  {kCmdFast, 32, 6},
        {kCmdSlow, 2, 7},  {kCmdSlow, 4, 8},  {kCmdSlow, 8, 9},  {kCmdSlow, 16, 10}, {kCmdSlow, 32, 11},
    };
    if (command == kCmdNormal)
        return 0;
    for (const auto& e : kTable)
        if (e.command == command && e.value == value)
            return e.code;
    // Reached for a factor outside the table, such as fast 3, and for any command that is not
    // fast, slow or normal.
    return 1;
}

// Text between the first opening tag and the closing tag after it. The tag has to appear exactly
// as written, without attributes, and the content is returned as it stands, without unescaping. A
// missing opening or closing tag gives an empty string, which callers treat like an empty element.
std::string ElementText(const std::string& xml, const char* tag)
{
    const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    const size_t a = xml.find(open);
    if (a == std::string::npos)
        return {};
    const size_t b = xml.find(close, a + open.size());
    return b == std::string::npos ? std::string() : xml.substr(a + open.size(), b - a - open.size());
}

// The player's records from a peer's descriptions; a peer's configuration
// count is clamped to the record's 256 bytes.
VideoParam BuildVideoParam(const VideoParam& d)
{
    VideoParam v{};
    // An empty codec name means there is no such stream. The record then stays all zero, and
    // StartStream tests the same first character to skip it.
    if (!d.codecName[0])
        return v;
    qelm::CopyZeroFilled(v.codecName, d.codecName);
    v.width = d.width;
    v.height = d.height;
    v.extra = 0;
    v.frameRate = d.frameRate;
    v.bitRate = d.bitRate;
    // A negative count becomes 0 and one above the array size becomes that size, so the copy below
    // stays inside both records and configLength matches what was copied.
    const int n = std::clamp<int>(d.configLength, 0, int(sizeof v.config));
    std::memcpy(v.config, d.config, size_t(n));
    v.configLength = int16_t(n);
    return v;
}

AudioParam BuildAudioParam(const AudioParam& d)
{
    AudioParam a{};
    if (!d.codecName[0])
        return a;
    qelm::CopyZeroFilled(a.codecName, d.codecName);
    a.sampleRate = d.sampleRate;
    a.bitsPerSample = d.bitsPerSample;
    a.channels = d.channels;
    a.extra1 = d.extra1;
    a.extra2 = d.extra2;
    return a;
}

// Bytes a Base64 text decodes to: three per four letters, less the padding.
int32_t DecodedSize(const std::string& text)
{
    // An eight-character text ending in "==" gives 8 * 3 / 4 - 2 = 4 bytes. An empty text gives 0,
    // which OnMediaParamRecv uses to detect that there is no audio.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return int32_t(text.size() * 3 / 4 - pad);
}

std::string Base64Of(const void* p, size_t n)
{
    return QByteArray(static_cast<const char*>(p), qsizetype(n)).toBase64().toStdString();
}

// Media parameters of a stream the page feeds, then play.
void StartStream(CPlayBackAtl* p, const VideoParam& v, const AudioParam& a, int seconds)
{
    if (v.codecName[0]) {
        // The parameter travels as Base64 text, but the size beside it is that of the raw record,
        // not the length of the text. Audio is set only when there is video as well.
        p->SetMediaParam(Base64Of(&v, sizeof v).c_str(), int32_t(sizeof v), PlayBackControl::kVideoParam);
        if (a.codecName[0])
            p->SetMediaParam(Base64Of(&a, sizeof a).c_str(), int32_t(sizeof a), PlayBackControl::kAudioParam);
    }
    // Index 0 takes the length of the stream and index 1 the position in it. Play and
    // EnableStreamInput are left to the callers, which call them after this.
    p->SetPlaySeconds(0, seconds);
}

bool SameDescription(const VideoParam& a, const VideoParam& b)
{
    // The comparison is bounded by the field, because a name may fill it without a terminator.
    // Frame rate, bit rate and configuration bytes take no part, so a difference in those alone
    // does not count as a new description.
    return strncmp(a.codecName, b.codecName, sizeof a.codecName) == 0 && a.width == b.width &&
           a.height == b.height && a.extra == b.extra;
}

bool SameDescription(const AudioParam& a, const AudioParam& b)
{
    return strncmp(a.codecName, b.codecName, sizeof a.codecName) == 0 && a.sampleRate == b.sampleRate &&
           a.bitsPerSample == b.bitsPerSample && a.channels == b.channels;
}

MediaFrameHeader HeaderOf(const TsFrameInfo& info)
{
    // Zeroed first, so fields the relay does not supply reach the player as 0.
    MediaFrameHeader h{};
    h.keyFrame = info.nKeyFrame;
    h.timeStamp = info.dTimeStamp;
    return h;
}

std::string TimeText(int y, int m, int d, int second)
{
    // Second 3725 of 5 March 2024 becomes "20240305010205": 3725 / 3600 is 1 hour, the remaining
    // 125 seconds are 2 minutes and 5 seconds.
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y, m, d, second / 3600, second % 3600 / 60,
                  second % 60);
    return text;
}

} // namespace

// Common way into a player for device and relay frames. Kind 0 goes in as video and any other
// value as audio, so callers must map their own kinds to 0 or 1 first. The player's result is
// returned unchanged.
int CSearchRecDlg::FeedFrame(CPlayBackAtl* player, int kind, const uint8_t* data, int length, const uint8_t* header)
{
    const int index = PlayerIndex(player);
    const int r = kind == 0 ? player->InputVideoData(data, length, header, kFrameHeaderSize)
                            : player->InputAudioData(data, length, header, kFrameHeaderSize);
    // Counts frames the player accepted, and only for players that belong to this page.
    if (r == 0 && index >= 0)
        ++m_nFramesFed[index];
    return r;
}

// Matches address, recorder type and channel together, since one recorder has an entry per channel
// under the same address. The result points into g_lstDevInfo and is valid only while that entry
// exists.
const DeviceInfo* CSearchRecDlg::FindNvrChannel(const char* szKey, int nChannel) const
{
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.IPAddr, szKey) == 0 && d.DevType == kDevTypeNvr && d.CurNVRChannel == nChannel)
            return &d;
    return nullptr;
}

// ---- device files -------------------------------------------------------------

int CSearchRecDlg::StartDeviceFileReplay(const char* szRemotePath, int nRow)
{
    // The device is found by the name of the one currently selected in m_oDevInfo; the first match
    // is used.
    const DeviceInfo* dev = nullptr;
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevName, m_oDevInfo.DevName) == 0) {
            dev = &d;
            break;
        }
    if (!dev || !dev->pAuxPtzCtrl)
        return 0;
    CAuxPtzCtrl* aux = dev->pAuxPtzCtrl;
    const int32_t id = dev->AuxPtzId;
    // This is the one case that returns -1. A missing device, a missing control or no available
    // player returns 0, the same as a started replay.
    if (aux->Dispatch23(id) == 0)
        return -1;
    const int32_t v = int32_t(aux->Dispatch22(id));
    const int i = ChooseDirectPlayer(true);
    if (i < 0)
        return 0;
    // m_map holds one player per AuxPtzId, and incoming data is routed by that id alone. A replay
    // already running under the id is therefore ended, and its list row cleared, before the id is
    // given to the new player.
    if (auto it = m_map.find(id); it != m_map.end()) {
        if (it->second)
            it->second->Stop();
        aux->ControlReplay(id, 7, 0);
        const int old = PlayerIndex(it->second);
        if (old >= 0) {
            EmptyPlayStatus(m_nPlayRow[old]);
            m_nPlayRow[old] = -1;
        }
        m_map.erase(it);
    }
    CPlayBackAtl* p = m_pPlayer[i];
    // The entry is made before StartFileReplay, so parameters and frames that arrive as soon as
    // the replay starts already find their player.
    m_map[id] = p;
    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg: m_map insert player%d, AuxPtzId=%ld", i, long(id));
    m_nPlayRow[i] = nRow;
    p->Stop();
    p->Control(8, v);
    aux->StartFileReplay(id, szRemotePath);
    std::snprintf(m_szPlayFile[i], sizeof m_szPlayFile[i], "%s", szRemotePath);
    return 0;
}

// Sets up the player mapped to the id from the XML the component delivers. Kind 4 arrives during a
// running replay and restarts the player only when needed; any other kind sets the player up from
// the beginning.
void CSearchRecDlg::OnMediaParamRecv(int32_t auxPtzId, char* xml, int32_t kind)
{
    // The text is copied and the buffer released at once, so this method owns xml and the caller
    // must not use it afterwards. Every return below is then free of cleanup.
    const std::string text = xml ? xml : "";
    qelm::FreeText(xml);
    const std::string video = ElementText(text, "VideoParam");
    const std::string audio = ElementText(text, "AudioParam");
    auto it = m_map.find(auxPtzId);
    CPlayBackAtl* p = it == m_map.end() ? nullptr : it->second;

    if (kind == 4) {
        if (!p)
            return;
        const int i = PlayerIndex(p);
        bool restarted = false;
        if (!video.empty()) {
            // The Base64 text itself is compared with the one last applied to this player.
            // Unchanged parameters for a player that already has video leave the playback
            // undisturbed.
            const bool changed = i >= 0 && m_strPlayerVideo[i] != video;
            if (p->GetMediaState(0) <= 0 || changed) {
                p->Stop();
                // SendMessage returns only once the message has been handled, so the handler's
                // work on the player is finished before the new parameters go in.
                SendMessage(WM_PLAYER_STOP, 0, reinterpret_cast<LPARAM>(p));
                // Day replays are played block by block, so the length is one block, and the
                // position starts at 0 until a frame of kind 2 gives the real offset.
                p->SetPlaySeconds(0, kBlockSeconds);
                p->SetMediaParam(video.c_str(), int32_t(sizeof(VideoParam)), PlayBackControl::kVideoParam);
                p->SetPlaySeconds(1, 0);
                p->Play();
                p->EnableStreamInput(1);
                if (i >= 0)
                    m_strPlayerVideo[i] = video;
                restarted = changed;
            }
        }
        // A restart caused by changed video stops the player, so audio has to be set again even if
        // its state still reads as present.
        if (!audio.empty() && (p->GetMediaState(1) <= 0 || restarted))
            p->SetMediaParam(audio.c_str(), int32_t(sizeof(AudioParam)), PlayBackControl::kAudioParam);
        return;
    }

    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg: receive media param, AuxPtzId=%ld, MediaData=%s", long(auxPtzId), text.c_str());
    // Value for the player's Control 8, taken from the device's own control as in
    // StartDeviceFileReplay; it stays 0 when no device has this id.
    int32_t v = 0;
    for (const DeviceInfo& d : g_lstDevInfo)
        if (d.AuxPtzId == auxPtzId) {
            v = d.pAuxPtzCtrl ? int32_t(d.pAuxPtzCtrl->Dispatch22(auxPtzId)) : 0;
            break;
        }
    if (!p)
        return;
    p->Stop();
    p->Control(8, v);
    // The byte count is derived from the text here, whereas the kind 4 branch passes the fixed
    // record size.
    p->SetMediaParam(video.c_str(), DecodedSize(video), PlayBackControl::kVideoParam);
    const int32_t na = DecodedSize(audio);
    if (na > 0)
        p->SetMediaParam(audio.c_str(), na, PlayBackControl::kAudioParam);
    // A missing VideoSeconds element yields an empty string, which atoi turns into 0.
    p->SetPlaySeconds(0, std::atoi(ElementText(text, "VideoSeconds").c_str()));
    p->SetPlaySeconds(1, 0);
    p->Play();
    p->EnableStreamInput(1);
    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg: set media param success.");
}

// Routes one block to the player mapped to the id. Kinds 0 and 1 are plain video and audio; kinds
// 2 and 3 are video and audio that also need the state of the day cells.
void CSearchRecDlg::OnMediaDataRecv(int32_t auxPtzId, const uint8_t* data, int32_t length, const uint8_t* header)
{
    auto it = m_map.find(auxPtzId);
    CPlayBackAtl* p = it == m_map.end() ? nullptr : it->second;
    // A block shorter than its head has no payload.
    if (!p || !data || length < kHeadSize || !header)
        return;
    const int kind = data[kKindByte];
    const uint8_t* payload = data + kHeadSize;
    const int n = length - kHeadSize;
    const int i = PlayerIndex(p);
    switch (kind) {
    case 0:
    case 1: FeedFrame(p, kind, payload, n, header); break;
    case 2: {
        MediaFrameHeader h;
        // Copied rather than cast, since a byte pointer need not be aligned for the structure. The
        // buffer must hold a full MediaFrameHeader.
        std::memcpy(&h, header, sizeof h);
        const int64_t t = int64_t(h.timeStamp);
        // The timestamp is in milliseconds and is split into a block start and an offset within
        // the block. With a block of 600 seconds, for example, 1325000 gives an offset of 125000
        // and a block start of 1325 - 125 = 1200 seconds.
        const int64_t offset = t % (int64_t(kBlockSeconds) * 1000);
        const int blockStart = int(t / 1000 - offset / 1000);
        // The cell playing on this player learns which block it is in. The test on i keeps an
        // unknown player, index -1, from matching a cell that holds no player.
        for (PlayBackStatus& cell : m_oPBStatus)
            if (cell.bPlaying && cell.nPlayer == i && i >= 0) {
                cell.nFileStartSec = blockStart;
                break;
            }
        // The offset is handed over only while the player reports -1 for state 2; later frames do
        // not move the position again.
        if (p->GetMediaState(2) == -1)
            p->SetPlaySeconds(1, int(offset / 1000));
        FeedFrame(p, 0, payload, n, header);
        break;
    }
    case 3: {
        // Audio may still arrive after its cell was stopped. If the player has no audio yet and
        // the first cell of this device and channel is neither playing nor bound to a player, the
        // frame is dropped instead of starting sound for a stopped replay.
        if (p->GetMediaState(1) <= 0) {
            const DeviceInfo* dev = nullptr;
            for (const DeviceInfo& d : g_lstDevInfo)
                if (d.AuxPtzId == auxPtzId) {
                    dev = &d;
                    break;
                }
            if (dev) {
                for (const PlayBackStatus& cell : m_oPBStatus) {
                    if (std::strcmp(cell.szDevKey, dev->IPAddr) != 0 || cell.oDayMap.nChannel != dev->CurNVRChannel)
                        continue;
                    if (!cell.bPlaying && cell.nPlayer == -1) {
                        // text as the system gives it
                        WriteLog(kLogInfo, "OnMediaDataRecv: player stop, refuse input media data.");
                        return;
                    }
                    break;
                }
            }
        }
        FeedFrame(p, 1, payload, n, header);
        break;
    }
    default: break;
    }
}

// ---- recorder days -------------------------------------------------------------

int CSearchRecDlg::OnNVRReplay(PlayBackStatus cell, int nSecond)
{
    const int ch = cell.oDayMap.nChannel;
    const DeviceInfo* dev = FindNvrChannel(cell.szDevKey, ch);
    if (!dev || !dev->pAuxPtzCtrl)
        return -1;
    const std::string time = TimeText(cell.nYear, cell.nMonth, cell.nDay, nSecond);
    const int i = ChooseDayPlayer();
    if (i < 0)
        return -1;
    CAuxPtzCtrl* aux = dev->pAuxPtzCtrl;
    const int32_t id = dev->AuxPtzId;
    // One player per id, as with device files: the earlier replay is stopped on both sides before
    // the id is mapped anew.
    if (auto it = m_map.find(id); it != m_map.end()) {
        if (it->second)
            it->second->Stop();
        aux->ControlNvrReplay(id, ch, 7, 0, nullptr);
        // text as the system gives it
        WriteLog(kLogInfo, "OnNVRReplay: m_map erase player%d, AuxPtzId=%ld", PlayerIndex(it->second), long(id));
        m_map.erase(it);
    }
    // Mapped before the start call so that early frames are not lost; the failure path below takes
    // the entry out again.
    m_map[id] = m_pPlayer[i];
    const int r = aux->StartNvrReplay(id, ch, time.c_str());
    // text as the system gives it
    WriteLog(kLogInfo, "OnNVRReplay: m_map insert player%d, AuxPtzId=%ld, Channel=%ld, PlayTime=%s", i, long(id), long(ch),
             time.c_str());
    if (r == -6)
        ShowMsgId(1481); // "The device is downloading records, please sto..."
    if (r != 0) {
        // A replay that did not start must not route later frames to this player.
        m_map.erase(id);
        return -1;
    }
    return i;
}

// Handles the end of a replay reported by the component. Codes other than 7 are ignored, as is an
// id with no mapped player.
void CSearchRecDlg::OnNVRReplayEnd(int32_t auxPtzId, int32_t code, int32_t channel)
{
    if (code != 7)
        return;
    auto it = m_map.find(auxPtzId);
    if (it == m_map.end())
        return;
    const int i = PlayerIndex(it->second);
    if (i >= 0)
        EmptyPlayStatus(m_nPlayRow[i]);
    if (it->second)
        it->second->Stop();
    // With the entry gone, OnMediaDataRecv finds no player for the id and discards frames that are
    // still on their way.
    m_map.erase(it);
    std::string key;
    {
        // The lock covers just the lookup. The address is copied out, so the cells below are
        // updated without holding the device list.
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (d.AuxPtzId == auxPtzId && d.CurNVRChannel == channel) {
                key = d.IPAddr;
                break;
            }
    }
    if (key.empty())
        return;
    // There is no break, so each playing cell with this address and channel is reset.
    for (PlayBackStatus& cell : m_oPBStatus)
        if (key == cell.szDevKey && cell.oDayMap.nChannel == channel && cell.bPlaying) {
            cell.nFileStartSec = 0;
            cell.bPlaying = 0;
            cell.nPlayer = -1;
        }
}

void CSearchRecDlg::OnCtrolNVRReplay(int command, int value, PlayBackStatus& cell)
{
    const int ch = cell.oDayMap.nChannel;
    const DeviceInfo* dev = FindNvrChannel(cell.szDevKey, ch);
    if (!dev || !dev->pAuxPtzCtrl)
        return;
    // A seek is given as seconds relative to the start of the current block and sent as an
    // absolute time. With a block of 600 seconds and the bar at 1325, b becomes 1200; a value of
    // 50 leads to 1250, and a value of 600, the next block, to 1800.
    if (command == kCmdSeek) {
        int b = m_pTimeBar ? m_pTimeBar->GetRowPos(cell.nIndex) : 0;
        b -= b % kBlockSeconds;
        // Keeps the target within the day: 86399 is 23:59:59.
        const int s = std::clamp(b + value, 0, 86399);
        const std::string time = TimeText(cell.nYear, cell.nMonth, cell.nDay, s);
        dev->pAuxPtzCtrl->ControlNvrReplay(dev->AuxPtzId, ch, kCmdSeek, value, time.c_str());
        // text as the system gives it
        WriteLog(kLogInfo, "OnCtrolNVRReplay: seek time = %s", time.c_str());
        // A jump of a block or more leaves the current block, so its recorded start moves along. A
        // shorter seek stays relative to the same start.
        if (value >= kBlockSeconds || value <= -kBlockSeconds)
            cell.nFileStartSec += value;
        return;
    }
    // Fast factors 0 and 1 are not sent to a recorder. For relay replays the same values mean
    // pause and continue.
    if (command == kCmdFast && (value == 0 || value == 1))
        return;
    dev->pAuxPtzCtrl->ControlNvrReplay(dev->AuxPtzId, ch, command, value, nullptr);
}

LRESULT CSearchRecDlg::OnPlayerStop(WPARAM, LPARAM lParam)
{
    auto* p = reinterpret_cast<CPlayBackAtl*>(lParam);
    // The pointer comes out of a message, so it is looked up among the page's players before it is
    // used.
    if (PlayerIndex(p) >= 0)
        p->Control(8, 0);
    return 0;
}

// ---- player buttons ---------------------------------------------------------------

void CSearchRecDlg::OnPlayerCommand(int32_t ctrlId, int32_t command, int32_t value)
{
    const int p = ctrlId - int(kFirstPlayerId);
    CPlayBackAtl* player = GetPlayer(p);
    if (!player)
        return;
    switch (command) {
    case kCmdContinue: case kCmdPause: case kCmdStop: case kCmdFast: case kCmdPrevious: case kCmdNext:
    case kCmdSlow: case kCmdSeek: case kCmdNormal: break;
    default: return;
    }
    for (int i = 0; i < kSlots; ++i) {
        PlayBackStatus& cell = m_oPBStatus[i];
        if (cell.nPlayer == p && cell.bPlaying) {
            // The cell is cleared before the command goes out, so late audio is already refused by
            // OnMediaDataRecv. Its device key, channel and index stay, because the command below
            // needs them.
            if (command == kCmdStop) {
                cell.bPlaying = 0;
                cell.nPlayer = -1;
                cell.nFileStartSec = 0;
                if (m_pTimeBar)
                    m_pTimeBar->SetRowPos(cell.nIndex, 0);
            }
            // Recorder channels count from 1; for a lower number only the local state changes.
            if (cell.oDayMap.nChannel >= 1) {
                // Next and previous become seeks of one whole block forward or back, which also
                // moves the cell's file start.
                if (command == kCmdNext)
                    OnCtrolNVRReplay(kCmdSeek, kBlockSeconds, cell);
                else if (command == kCmdPrevious)
                    OnCtrolNVRReplay(kCmdSeek, -kBlockSeconds, cell);
                else
                    OnCtrolNVRReplay(command, value, cell);
            }
            return;
        }
        std::unique_lock<std::mutex> lock(m_csRelay);
        RelayDayStatus& slot = m_oRelayDayStatus[i];
        if (slot.nPlayer != p || !slot.bPlaying)
            continue;
        // Name and channel are copied and the lock released before the relay is called. The relay
        // handlers of this page take m_csRelay themselves, and std::mutex must not be locked twice
        // by one thread.
        const std::string name = slot.szName;
        const int ch = slot.nChannel;
        lock.unlock();
        const int login = FindRelayLoginId(name.c_str());
        switch (command) {
        case kCmdContinue: TS_InvitePeplayContinueByDate(login, name.c_str(), ch); break;
        case kCmdPause: TS_InviteReplayPauseByDate(login, name.c_str(), ch); break;
        case kCmdStop: {
            TS_InviteReplayStopByDate(login, name.c_str(), ch);
            // Locked again to reset the slot, after which OnRelayReplayDataByDate no longer
            // matches it. The emptied descriptions make the first file of a later replay count as
            // changed, so its player is set up from scratch.
            lock.lock();
            if (m_pTimeBar)
                m_pTimeBar->SetRowPos(slot.nIndex, 0);
            player->Stop();
            slot.bPlaying = 0;
            slot.nPlayer = -1;
            slot.nStartSec = 0;
            slot.oVideoParam = VideoParam{};
            slot.oAudioParam = AudioParam{};
            break;
        }
        case kCmdFast:
            // Factor 0 is sent as pause and 1 as continue; larger factors go through
            // RelaySpeedCode, so 4 is sent as code 3.
            if (value == 0)
                TS_InviteModuleReplayByDatePause(login, name.c_str(), ch);
            else if (value == 1)
                TS_InviteModulePeplayByDateContinue(login, name.c_str(), ch);
            else
                TS_InviteReplaySpeedByDate(login, name.c_str(), ch, RelaySpeedCode(command, value));
            break;
        case kCmdSlow:
        case kCmdNormal: TS_InviteReplaySpeedByDate(login, name.c_str(), ch, RelaySpeedCode(command, value)); break;
        case kCmdPrevious: TS_InviteReplayPreByDate(login, name.c_str(), ch); break;
        case kCmdNext: TS_InviteReplayNextByDate(login, name.c_str(), ch); break;
        case kCmdSeek: {
            int second;
            {
                std::lock_guard<std::mutex> g(m_csRelay);
                // The player's value is relative to the file being played, the relay wants the
                // second of the day: 90 in a file starting at 7200 gives 7290.
                second = value + slot.nStartSec;
                slot.nSeekSec = second;
            }
            TS_InviteReplaySeekByDate(login, name.c_str(), ch, second);
            break;
        }
        default: break;
        }
        return;
    }

    std::unique_lock<std::mutex> lock(m_csRelay);
    // A non-empty file name marks the player as owned by a relay file replay.
    if (!m_szRelayReplay[p][0])
        return;
    const std::string file = m_szRelayReplay[p];
    const int login = m_nRelayLogin[p];
    const TsReplayKey key = m_oRelayKey[p];
    lock.unlock();
    // Once the player has stopped, buttons have no effect on the peer, including a second stop.
    if (!player->IsPlaying())
        return;
    const int a = key.nValueA, b = key.nValueB;
    switch (command) {
    case kCmdContinue: TS_InvitePeplayContinue(login, &key, a, b, file.c_str()); break;
    case kCmdPause: TS_InviteReplayPause(login, &key, a, b, file.c_str()); break;
    case kCmdStop: {
        TS_InviteReplayStop(login, &key, a, b, file.c_str());
        player->Stop();
        std::lock_guard<std::mutex> g(m_csRelay);
        // The empty name releases the player: OnRelayReplayData compares against it and so stops
        // feeding this player.
        m_szRelayReplay[p][0] = '\0';
        m_nRelayLogin[p] = -1;
        m_oRelayKey[p] = TsReplayKey{};
        break;
    }
    case kCmdFast:
        if (value == 0)
            TS_InviteModuleReplayPause(login, &key, a, b, file.c_str());
        else if (value == 1)
            TS_InviteModulePeplayContinue(login, &key, a, b, file.c_str());
        else
            TS_InviteReplaySpeed(login, &key, a, b, RelaySpeedCode(command, value), file.c_str());
        break;
    case kCmdSlow:
    case kCmdNormal: TS_InviteReplaySpeed(login, &key, a, b, RelaySpeedCode(command, value), file.c_str()); break;
    case kCmdPrevious: TS_InviteReplayPre(login, &key, a, b, file.c_str()); break;
    case kCmdNext: TS_InviteReplayNext(login, &key, a, b, file.c_str()); break;
    // Passed on unchanged, unlike the seek by day, because the position is already relative to the
    // file.
    case kCmdSeek: TS_InviteReplaySeek(login, &key, a, b, value, file.c_str()); break;
    default: break;
    }
}

// ---- relay ----------------------------------------------------------------------

int CSearchRecDlg::FindRelayLoginId(const char* szName) const
{
    if (!szName)
        return -1;
    const char* colon = std::strchr(szName, ':');
    if (!colon)
        return -1;
    const std::string mac(szName, size_t(colon - szName));
    const std::string ip(colon + 1);
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& r : *s.pDevList)
            if (ip == r.Ip && mac == r.Mac)
                return s.LoginId;
    }
    return -1;
}

void CSearchRecDlg::OnRelayReplayStarted(const VideoParam& video, const AudioParam& audio, int nLength,
                                         const char* szFile, const TsReplayKey& key, int nLoginId)
{
    const VideoParam v = BuildVideoParam(video);
    const AudioParam a = BuildAudioParam(audio);
    const std::string file = szFile ? szFile : "";
    // Row of the file in the list, found by the text of column 0; it stays -1 when the list does
    // not show the file.
    int row = -1;
    if (m_pList)
        for (int r = 0; r < m_pList->GetItemCount(); ++r)
            if (m_pList->GetItemText(r, 0) == file) {
                row = r;
                break;
            }
    const int i = ChooseDirectPlayer(false);
    if (i < 0) {
        // The peer is already sending at this point, so without a player for the stream it has to
        // be told to stop.
        TS_InviteReplayStop(nLoginId, &key, key.nValueA, key.nValueB, file.c_str());
        return;
    }
    CPlayBackAtl* p = m_pPlayer[i];
    {
        // Name, login and key are set together under the lock. The data handler finds its player
        // by this name, and the buttons need login and key for their requests.
        std::lock_guard<std::mutex> lock(m_csRelay);
        std::snprintf(m_szRelayReplay[i], sizeof m_szRelayReplay[i], "%s", file.c_str());
        m_nRelayLogin[i] = nLoginId;
        m_oRelayKey[i] = key;
    }
    m_nPlayRow[i] = row;
    p->Stop();
    // Device replays put a value of their own into Control 8; relay streams need 0, so a value
    // left by an earlier device replay is replaced.
    p->Control(8, 0);
    StartStream(p, v, a, nLength);
    p->SetPlaySeconds(1, 0);
    p->Play();
    p->EnableStreamInput(1);
    SetTimer(kStatusTimer, 1000);
}

// Returns 1 when a player of this page took the frame and 0 when the frame was not for it or was
// unusable. The lock is held while feeding, so the slot's name cannot be cleared halfway through.
int CSearchRecDlg::OnRelayReplayData(int kind, const char* data, int length, const TsFrameInfo& info,
                                     const char* szFile)
{
    if (!szFile || !data || length <= 0 || (kind != 0 && kind != 1))
        return 0;
    const MediaFrameHeader h = HeaderOf(info);
    std::lock_guard<std::mutex> lock(m_csRelay);
    for (int i = 0; i < kSlots; ++i)
        if (m_pPlayer[i] && std::strcmp(m_szRelayReplay[i], szFile) == 0) {
            FeedFrame(m_pPlayer[i], kind, reinterpret_cast<const uint8_t*>(data), length,
                      reinterpret_cast<const uint8_t*>(&h));
            return 1;
        }
    return 0;
}

// Feeds a relay day's frame to its slot and notes changes of file. Returns 1 when the slot belongs
// to this page, even if the call carries no usable frame, and 0 otherwise.
int CSearchRecDlg::OnRelayReplayDataByDate(const char* szName, int nChannel, int kind, const char* data, int length,
                                           const TsFrameInfo& info, const VideoParam* video, const AudioParam* audio,
                                           int bNewFile, int nSeconds, int nFileStartSec)
{
    if (!szName)
        return 0;
    const MediaFrameHeader h = HeaderOf(info);
    std::lock_guard<std::mutex> lock(m_csRelay);
    for (int i = 0; i < kSlots; ++i) {
        RelayDayStatus& slot = m_oRelayDayStatus[i];
        if (!slot.bPlaying || slot.nChannel != nChannel || std::strcmp(slot.szName, szName) != 0)
            continue;
        CPlayBackAtl* p = GetPlayer(slot.nPlayer);
        if (!p)
            return 0;
        if (bNewFile) {
            const VideoParam v = video ? *video : VideoParam{};
            const AudioParam a = audio ? *audio : AudioParam{};
            RelayDaySetup& setup = m_oRelaySetup[i];
            // A changed format needs the player restarted; the same format only needs a new length
            // and position. The flag is never cleared here, so a restart still waiting survives a
            // further file change.
            if (!SameDescription(v, slot.oVideoParam) || !SameDescription(a, slot.oAudioParam)) {
                slot.oVideoParam = v;
                slot.oAudioParam = a;
                setup.restart = 1;
            }
            setup.seconds = nSeconds;
            // Milliseconds to whole seconds: 95500 becomes 95.
            setup.position = int(info.dTimeStamp / 1000);
            slot.nStartSec = nFileStartSec;
            // The player is set up on the UI thread; this thread goes on.
            if (!setup.pending) {
                // One message per slot is outstanding at a time. Further file changes before it is
                // handled just overwrite seconds and position, and the handler takes the latest.
                setup.pending = 1;
                ::PostMessage(GetSafeHwnd(), WM_RELAY_DAY_SETUP, WPARAM(i), 0);
            }
        }
        if (!data || length <= 0 || (kind != 0 && kind != 1))
            return 1;
        FeedFrame(p, kind, reinterpret_cast<const uint8_t*>(data), length, reinterpret_cast<const uint8_t*>(&h));
        return 1;
    }
    return 0;
}

LRESULT CSearchRecDlg::OnRelayDaySetup(WPARAM wParam, LPARAM)
{
    // The slot index comes from a message and is checked before it indexes the arrays.
    const int i = int(wParam);
    if (i < 0 || i >= kSlots)
        return 0;
    RelayDaySetup setup;
    VideoParam v{};
    AudioParam a{};
    CPlayBackAtl* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        setup = m_oRelaySetup[i];
        // Reset before the checks below, so a setup for a slot stopped in the meantime is
        // discarded, and the next file change can post again.
        m_oRelaySetup[i] = RelayDaySetup{};
        const RelayDayStatus& slot = m_oRelayDayStatus[i];
        if (!setup.pending || !slot.bPlaying)
            return 0;
        p = GetPlayer(slot.nPlayer);
        // Copies are built under the lock and used after it is released, so the player is not
        // restarted while the data thread waits for m_csRelay.
        v = BuildVideoParam(slot.oVideoParam);
        a = BuildAudioParam(slot.oAudioParam);
    }
    if (!p)
        return 0;
    if (setup.restart) {
        p->Stop();
        // Called directly to set the player's Control 8 back to 0 before the new stream starts.
        OnPlayerStop(0, reinterpret_cast<LPARAM>(p));
        StartStream(p, v, a, setup.seconds);
        p->Play();
        p->EnableStreamInput(1);
    } else {
        // Same format: the player keeps running and only learns the length of the new file.
        p->SetPlaySeconds(0, setup.seconds);
    }
    p->SetPlaySeconds(1, setup.position);
    return 0;
}

// The peer ended a file replay. The player is stopped and its name cleared without a request back,
// and the first playing slot with this name is the one released.
void CSearchRecDlg::OnRelayReplayStopped(const char* szFile)
{
    if (!szFile)
        return;
    for (int i = 0; i < kSlots; ++i) {
        CPlayBackAtl* p = m_pPlayer[i];
        if (!p || !p->IsPlaying())
            continue;
        std::lock_guard<std::mutex> lock(m_csRelay);
        if (std::strcmp(m_szRelayReplay[i], szFile) != 0)
            continue;
        p->Stop();
        m_szRelayReplay[i][0] = '\0';
        m_nRelayLogin[i] = -1;
        return;
    }
}

void CSearchRecDlg::OnRelayReplayByDateStopped(const char* szName, int nChannel)
{
    if (!szName)
        return;
    std::lock_guard<std::mutex> lock(m_csRelay);
    for (RelayDayStatus& slot : m_oRelayDayStatus) {
        if (!slot.bPlaying || slot.nChannel != nChannel || std::strcmp(slot.szName, szName) != 0)
            continue;
        CPlayBackAtl* p = GetPlayer(slot.nPlayer);
        if (!p)
            continue;
        // The same local reset as the stop button makes for a relay day, but with no request to
        // the peer, which has already stopped.
        p->Stop();
        if (m_pTimeBar)
            m_pTimeBar->SetRowPos(slot.nIndex, 0);
        slot.nPlayer = -1;
        slot.bPlaying = 0;
        slot.nStartSec = 0;
        slot.oVideoParam = VideoParam{};
        slot.oAudioParam = AudioParam{};
        return;
    }
}

// Asks the peers to end what they are sending to this page. Only requests go out; slots and
// players keep their state, which the two handlers for stopped replays reset.
void CSearchRecDlg::StopAllRelayReplay()
{
    struct Stop {
        int login;
        TsReplayKey key;
        std::string name;
        int channel;
    };
    // Requests are collected under the lock and sent after it, so no relay call runs while
    // m_csRelay is held.
    std::vector<Stop> files, days;
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        for (int i = 0; i < kSlots; ++i)
            if (m_szRelayReplay[i][0] && m_pPlayer[i] && m_pPlayer[i]->IsPlaying() && m_nRelayLogin[i] > 0)
                files.push_back({m_nRelayLogin[i], m_oRelayKey[i], m_szRelayReplay[i], 0});
        for (const RelayDayStatus& slot : m_oRelayDayStatus)
            if (slot.bPlaying)
                days.push_back({0, {}, slot.szName, slot.nChannel});
    }
    for (const Stop& s : files)
        TS_InviteReplayStop(s.login, &s.key, s.key.nValueA, s.key.nValueB, s.name.c_str());
    // The login is looked up by name at this point, which is why the entries for days carry 0 and
    // an empty key.
    for (const Stop& s : days)
        TS_InviteReplayStopByDate(FindRelayLoginId(s.name.c_str()), s.name.c_str(), s.channel);
}
