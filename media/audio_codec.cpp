// The talk-back decoder: packet queue, prebuffering and G.711 mu-law playback.
#include "media/audio_codec.h"

#include "controls/media_params.h"
#include "core/log.h"
#include "platform/clock.h"

#include <chrono>
#include <cstring>

namespace {

// 132, on the 16-bit scale that MulawToLinear works in. LinearToMulaw works on 14 bits and uses a
// quarter of it, 33.
constexpr int kMulawBias = 0x84;

// The decode thread's polling step. Where the thread holds m_lock it releases it first, so that
// InputData can queue packets meanwhile.
void Sleep5()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

int16_t MulawToLinear(uint8_t mulaw)
{
    // Mu-law bytes are stored inverted. 0xCE becomes 0x31: its low bits give 8 + 132 = 140,
    // segment 3 shifts that to 1120, and taking the bias off leaves 988.
    const int u = ~mulaw & 0xFF;
    int t = ((u & 0x0F) << 3) + kMulawBias;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (kMulawBias - t) : (t - kMulawBias));
}

uint8_t LinearToMulaw(int16_t linear)
{
    // On the 14-bit magnitude, as the G.711 reference does.
    int pcm = linear >> 2;
    // The mask inverts the code and carries the sign: 0xFF leaves the top bit set for positive
    // samples, 0x7F leaves it clear for negative ones.
    int mask = 0xFF;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7F;
    }
    if (pcm > 8159)
        pcm = 8159;
    pcm += kMulawBias >> 2;
    int seg = 0;
    // Finds the segment. A sample of 1000 is 250 here and 283 with the bias, which passes 63, 127
    // and 255 but not 511, so seg is 3 and the code is 0x31 ^ 0xFF = 0xCE.
    while (seg < 8 && pcm > (0x40 << seg) - 1)
        ++seg;
    // A clipped 8159 becomes 8192 with the bias and passes all eight limits, so it gets the
    // outermost code: 0x80 for positive, 0x00 for negative.
    if (seg >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((seg << 4) | ((pcm >> (seg + 1)) & 0x0F)) ^ mask);
}

// out must have room for n samples, which is twice as many bytes as in holds.
void G711MulawDecode(const uint8_t* in, int n, int16_t* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = MulawToLinear(in[i]);
}

void G711MulawEncode(const int16_t* in, int n, uint8_t* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = LinearToMulaw(in[i]);
}

CAudioCodec::CAudioCodec() = default;

CAudioCodec::~CAudioCodec()
{
    // Joins the decode thread; destroying a std::thread that is still joinable would end the
    // program.
    CloseDec();
}

std::size_t CAudioCodec::QueuedPackets()
{
    std::lock_guard lock(m_lock);
    return audiopack.size();
}

void CAudioCodec::ClampParameters()
{
    // The device's talk answer sets these; a format the ring cannot hold is
    // replaced by the talk-back default.
    const int32_t rate = m_nSampleRate, bits = m_nBitsPerSample, channels = m_nChannels;
    // Each value is tested on its own, so one that is out of range does not cost the others their
    // setting.
    if (m_nSampleRate < 8000 || m_nSampleRate > 48000)
        m_nSampleRate = 8000;
    if (m_nBitsPerSample != 8 && m_nBitsPerSample != 16)
        m_nBitsPerSample = 16;
    if (m_nChannels < 1 || m_nChannels > 2)
        m_nChannels = 1;
    if (rate != m_nSampleRate || bits != m_nBitsPerSample || channels != m_nChannels)
        QLOG(kLogError, "samplerate=%d, bitspersample=%d, channels=%d out of range, using %d, %d, %d.", rate,
             bits, channels, m_nSampleRate, m_nBitsPerSample, m_nChannels);
}

// Returns 0 when opened or already open, -2 when the renderer cannot start and -1 when there is no
// sound buffer. Both failures drop the renderer and leave m_bOpen clear, so a later call can try
// again.
int CAudioCodec::OpenDec(HWND hWnd)
{
    if (m_bOpen) {
        // text as the system gives it
        WriteLog(kLogInfo, "CAudioCodec: decode have opened.");
        return 0;
    }
    ClampParameters();
    m_pRenderer.reset();
    m_pRenderer = std::make_unique<AudioRenderer>();

    PcmFormat format;
    format.formatTag = 1;
    format.channels = uint16_t(m_nChannels);
    format.samplesPerSec = uint32_t(m_nSampleRate >= 32000 ? m_nSampleRate : m_nSampleRate * m_nChannels);
    format.bitsPerSample = uint16_t(m_nBitsPerSample);
    format.blockAlign = uint16_t(m_nBitsPerSample / 8 * m_nChannels);
    format.avgBytesPerSec = format.blockAlign * format.samplesPerSec;

    if (!m_pRenderer->Init(hWnd)) {
        m_pRenderer.reset();
        return -2;
    }
    m_pSoundBuffer = nullptr;
    // An audio type other than these two leaves the buffer null and ends in the failure below.
    if (m_nAudioType == kG711Mulaw)
        m_pSoundBuffer = m_pRenderer->AllocDSoundBuffer(format, 10240);
    else if (m_nAudioType == kOtherCodec)
        m_pSoundBuffer = m_pRenderer->AllocDSoundBuffer(format, 20480);
    if (!m_pSoundBuffer) {
        // text as the system gives it
        WriteLog(kLogError, "CAudioCodec: alloc dsound buffer failed.");
        m_pRenderer.reset();
        return -1;
    }
    m_pRenderer->SetVolume(m_pSoundBuffer, 100);
    m_bPlaying = 0;
    // Must be set before the thread starts, because its loop runs only while this is set.
    m_bOpen = 1;
    m_bThreadFinished = 0;
    m_thread = std::thread([this] { DecodeAudioData(); });
    return 0;
}

int CAudioCodec::InputData(const uint8_t* packet, int length)
{
    if (!m_bOpen) {
        // text as the system gives it
        WriteLog(kLogError, "CAudioCodec: decode hav't open,decode refuse.");
        return -1;
    }
    // Device data: only whole packets that fit a block are queued.
    if (!packet || length < kHeadSize) {
        QLOG(kLogError, "packet of %d bytes is shorter than its header, dropped.", packet ? length : 0);
        return -1;
    }
    if (length > kBlockSize) {
        QLOG(kLogError, "packet of %d bytes exceeds %d bytes, dropped.", length, kBlockSize);
        return -1;
    }
    PacketHead head;
    // Copied out because the packet pointer need not be aligned for PacketHead.
    std::memcpy(&head, packet, sizeof(head));
    // text as the system gives it
    WriteLog(kLogInfo, "CAudioCodec: pPacketHead->pack_seq = %d", head.pack_seq);
    // length is at least kHeadSize here, so the difference cannot be negative. The check ensures
    // that the payload the decoder later reads was really received.
    if (int(head.size) > length - kHeadSize) {
        QLOG(kLogError, "payload_size=%d exceeds the %d bytes received, dropped.", head.size, length - kHeadSize);
        return -1;
    }

    std::unique_ptr<Packet> block(new (std::nothrow) Packet);
    if (!block) {
        // text as the system gives it
        WriteLog(kLogError, "CAudioCodec: new audio decode buffer failed.");
        return -1;
    }
    std::memcpy(block->data.data(), packet, size_t(length));
    block->length = length;

    // Taken only now, so that allocating and copying do not hold up the decode thread.
    std::lock_guard lock(m_lock);
    auto it = audiopack.find(head.key);
    // A packet with a key already queued replaces the old one. This comes before the limit check,
    // so it is accepted even when the queue is full.
    if (it != audiopack.end()) {
        it->second = std::move(block);
        return 0;
    }
    if (audiopack.size() >= kMaxQueued) {
        QLOG(kLogError, "%d packets queued already, packet %d dropped.", int(audiopack.size()), head.pack_seq);
        return -1;
    }
    audiopack.emplace(head.key, std::move(block));
    return 0;
}

void CAudioCodec::DecodeAudioData()
{
    // text as the system gives it
    WriteLog(kLogInfo, "begin decode audio data.");
    bool prebuffering = true;
    int64_t lastPlayed = 0;
    bool played = false;
    int16_t pcm[kMaxPayload];
    const auto now = [this] { return m_now ? m_now() : qelm::SteadyMs(); };

    while (m_bOpen) {
        if (!m_pRenderer || !m_pSoundBuffer || m_nAudioType != kG711Mulaw) {
            Sleep5();
            continue;
        }
        std::unique_lock lock(m_lock);
        // Playback starts only with kPrebuffer packets queued. Once the queue runs empty the full
        // prebuffer is required again, and the renderer is reset and muted while waiting.
        if (audiopack.empty() || (prebuffering && audiopack.size() < size_t(kPrebuffer))) {
            prebuffering = true;
            m_pRenderer->Reset();
            m_pRenderer->SetVolume(m_pSoundBuffer, 0);
            lock.unlock();
            Sleep5();
            continue;
        }
        prebuffering = false;
        const int room = m_pRenderer->GetRoomState();
        // The packet is still in the queue at this point, so waiting for room loses nothing.
        if (room == 0) {
            lock.unlock();
            Sleep5();
            continue;
        }
        // Mutes, then holds back while the last packet was taken less than kResumeMs ago and fewer
        // than kResumePackets are queued. Either limit ends the wait, so a short queue is still
        // played out in time.
        if (room == -1) {
            m_pRenderer->SetVolume(m_pSoundBuffer, 0);
            if (played && now() - lastPlayed < kResumeMs && audiopack.size() < size_t(kResumePackets)) {
                // text as the system gives it
                WriteLog(kLogInfo, "pAudioCodec->audiopack.size() == %d", int(audiopack.size()));
                lock.unlock();
                Sleep5();
                continue;
            }
        }

        // From here the packet is out of the queue, so one rejected below is dropped and not tried
        // again.
        auto first = audiopack.begin();
        std::unique_ptr<Packet> packet = std::move(first->second);
        audiopack.erase(first);
        lastPlayed = now();
        played = true;

        PacketHead head;
        std::memcpy(&head, packet->data.data(), sizeof(head));
        // pcm holds kMaxPayload samples and each payload byte becomes one sample, so a larger size
        // would run past the array.
        if (head.size > kMaxPayload || head.kind == 0) {
            // text as the system gives it
            WriteLog(kLogError, "Decode audio data failed. payload_size=%d, streamtype=%d", head.size, head.kind);
            lock.unlock();
            Sleep5();
            continue;
        }
        G711MulawDecode(packet->data.data() + kHeadSize, head.size, pcm);
        m_pRenderer->SetVolume(m_pSoundBuffer, 100);
        // Each byte became a 16-bit sample, so a payload of 160 bytes is written as 320. m_lock is
        // still held and is released at the end of the pass.
        m_pRenderer->Write(m_pSoundBuffer, reinterpret_cast<const uint8_t*>(pcm), head.size * 2);
        m_bPlaying = 1;
    }
    m_bThreadFinished = 1;
}

int CAudioCodec::CloseDec()
{
    if (!m_bOpen)
        return 0;
    // Cleared first, since the join below waits for the loop to see it.
    m_bOpen = 0;
    // Joined before m_lock is taken: the thread needs that lock to finish its pass, so joining
    // with it held could wait for ever.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_lock);
    audiopack.clear();
    // The thread has ended, so nothing else in the decoder is writing to the buffer. It is stopped
    // and its pointer cleared before the renderer that supplied it goes.
    if (m_pSoundBuffer)
        m_pSoundBuffer->Stop();
    m_pSoundBuffer = nullptr;
    m_pRenderer.reset();
    // text as the system gives it
    WriteLog(kLogInfo, "CAudioCodec: close decoder.");
    return 0;
}
