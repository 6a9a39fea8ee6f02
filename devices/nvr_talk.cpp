// NVR talk-back: the talk answer's audio parameters and the decoder's life.
#include "devices/nvr_talk.h"

#include "core/config_store.h"
#include "core/log.h"
#include "media/sink_targets.h"
#include "platform/xml_guard.h"

#include <tinyxml.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Frees the handed-over answer text on every way out.
struct OwnedText {
    char* text;
    ~OwnedText() { qelm::FreeText(text); }
};

// Looks at direct children only and returns the first with that name. A null parent gives null, so
// calls can be nested without a test between them.
const TiXmlElement* Child(const TiXmlElement* parent, const char* name)
{
    for (const TiXmlElement* e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
        if (e->ValueStr() == name)
            return e;
    return nullptr;
}

bool ParseAnswer(const char* xml, TiXmlDocument& doc)
{
    // Reads one byte past the limit at most, which is enough to tell a text of exactly 65536
    // bytes, still accepted, from a longer one.
    const std::string_view text(xml, strnlen(xml, CNvrTalkAudio::kMaxAnswerBytes + 1));
    // Nesting is checked before parsing because TinyXML descends recursively, and deep nesting
    // would use up the stack.
    if (text.size() > size_t(CNvrTalkAudio::kMaxAnswerBytes) || !qelm::XmlNestingWithin(text))
        return false;
    doc.Parse(std::string(text).c_str());
    return !doc.Error() && doc.RootElement();
}

} // namespace

int CNvrTalkAudio::OnNVRSpeakParam(int32_t, char* xml)
{
    OwnedText owned{xml};
    // These values stand for each attribute the answer lacks. An answer without RA_START_RESPONSE
    // still opens a decoder, for mu-law at 8000 Hz, 16 bits, one channel.
    int audioType = CAudioCodec::kG711Mulaw, sampleRate = 8000, bits = 16, channels = 1;

    TiXmlDocument doc;
    // A rejected answer returns before the reset below, so a decoder that is already running keeps
    // going.
    if (!xml || !ParseAnswer(xml, doc)) {
        // text as the system gives it
        WriteLog(kLogError, "OnNVRSpeakParam(): xml parse failed. xml=%.512s", xml ? xml : "");
        return -1;
    }
    if (const TiXmlElement* resp = Child(Child(doc.RootElement(), "MESSAGE_BODY"), "RA_START_RESPONSE")) {
        // Any codec name without "AAC" in capitals is taken as mu-law.
        if (const char* codec = resp->Attribute("AudioCodec"))
            audioType = std::strstr(codec, "AAC") ? CAudioCodec::kOtherCodec : CAudioCodec::kG711Mulaw;
        if (const char* v = resp->Attribute("Samplerate"))
            sampleRate = qelm::cfg::ParseDecimal(v);
        if (const char* v = resp->Attribute("BitsPerSample"))
            bits = qelm::cfg::ParseDecimal(v);
        if (const char* v = resp->Attribute("Channels"))
            channels = qelm::cfg::ParseDecimal(v);
    }

    // The old decoder goes first; the pointer never outlives it.
    m_pAudioCodec.reset();
    // Both ways report failure as a null pointer, the plain one through nothrow, and so meet in
    // the single test below.
    if (m_makeCodec)
        m_pAudioCodec = m_makeCodec();
    else
        m_pAudioCodec.reset(new (std::nothrow) CAudioCodec);
    if (!m_pAudioCodec) {
        // text as the system gives it
        WriteLog(kLogError, "OnNVRSpeakParam(): new audiocodec failed.");
        return -3;
    }
    // The format has to be in place before OpenDec, which is passed only the window. If opening
    // fails, the object stays until the next answer or ReleaseAudioCodec(0).
    CAudioCodec& codec = *m_pAudioCodec;
    codec.m_nAudioType = audioType;
    codec.m_nSampleRate = sampleRate;
    codec.m_nBitsPerSample = bits;
    codec.m_nChannels = channels;
    const int result = codec.OpenDec(m_hMainWnd);
    if (result == 0)
        // text as the system gives it
        WriteLog(kLogInfo,
                 "OnNVRSpeakParam(): m_pAudioCodec OpenDec success. audio_type=%d, samplerate=%d, bitspersample=%d, "
                 "channels=%d",
                 codec.m_nAudioType, codec.m_nSampleRate, codec.m_nBitsPerSample, codec.m_nChannels);
    else
        // text as the system gives it
        WriteLog(kLogError, "OnNVRSpeakParam(): m_pAudioCodec OpenDec failed.");
    return result;
}

int CNvrTalkAudio::OnNVRSpeakMediaData(int32_t, const uint8_t* packet, int32_t length, const int32_t*)
{
    // Packets that come before the talk answer or after the release are logged and dropped, and
    // the result is still 0.
    if (!m_pAudioCodec) {
        // text as the system gives it
        WriteLog(kLogError, "OnNVRSpeakMediaData(): m_pAudioCodec is null,but recv nvr speak media data.");
        return 0;
    }
    m_pAudioCodec->InputData(packet, length);
    return 0;
}

int CNvrTalkAudio::ReleaseAudioCodec(int keep)
{
    // Any value other than 0 leaves the decoder as it is.
    if (keep == 0)
        m_pAudioCodec.reset();
    return 0;
}
