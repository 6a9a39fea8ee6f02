// RTP payloads back into the units the stream pull hands on: H.264 (single
// NAL unit, STAP-A, FU-A) and H.265 (single, AP, FU) access units in Annex-B
// form, MPEG-4 part 2 (MP4V-ES) frames, G.711 mu-law packets and AAC frames
// (mpeg4-generic AU headers). A unit touched by a sequence gap is dropped
// whole, never handed on broken; a unit that begins cleanly right after a
// finished one is kept, since over the RTSP connection a gap there mostly
// means the camera numbers otherwise (one counter over its tracks). No I/O:
// packets in, units out.
#pragma once

#include "controls/pull/rtsp_wire.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qelm::rtsp {

class UnitSink {
public:
    virtual ~UnitSink() = default;
    // One whole unit; ts on the track's clock, unwrapped. key: an MPEG-4
    // I-VOP (H.264/H.265 keys are the shaper's to find, audio is always key).
    virtual void Unit(const uint8_t* data, size_t size, int64_t ts, bool key) = 0;
    // A unit grew past the limit and was dropped with the rest of its time
    // stamp; bytes = what it had reached.
    virtual void Oversized(size_t bytes) = 0;
};

// A track's order by its sequence numbers. A step of one follows on, a
// small step forward is a gap (packets lost), a step back is a late or
// repeated packet. A jump of more than kMaxGap either way, or kLateRun late
// packets in a row that follow one another, is a new numbering (an encoder
// restarted within the session): it becomes the base, as after a gap. Else a
// single jump would leave every later packet "late" until the numbers came
// round again.
class RtpSequence {
public:
    enum class Order { kNext, kGap, kLate };
    static constexpr int kMaxGap = 3000;
    static constexpr int kLateRun = 4;

    Order Next(uint16_t seq);

private:
    bool m_have = false;
    uint16_t m_last = 0;
    int m_lateRun = 0;   // late packets in a row, each one after the one before
    uint16_t m_lateLast = 0;
};

// Where a track's packet came from: its source (SSRC) and, over UDP, the
// port of the camera's host that sent it (0 over the RTSP connection).
struct RtpSource {
    uint32_t ssrc = 0;
    int port = 0;
    bool operator==(const RtpSource&) const = default;
};

// Where a packet stands in its source's numbering: its sequence number and
// RTP time.
struct RtpMark {
    uint16_t seq = 0;
    uint32_t time = 0;
};

// Which source a track's packets are taken from. Over the RTSP connection
// nobody but the camera sends: a new source is its encoder restarted, taken
// at once. Over UDP anyone who can send with the camera's address can send,
// so a source is the camera's by what the camera said over its RTSP
// connection, which a stranger does not see: the SSRC its SETUP answer
// named; else the sequence number and RTP time its PLAY answer's RTP-Info
// named, a source whose first packet heard continues from them (a few lost
// or sent before the answer; its first picture a while late). Sources that
// do not are on trial meanwhile, their packets the caller's to try apart
// from the stream; a camera whose packets never match what it named (one of
// them proved, none matched for kUnmatchedFor) is judged as one that named
// nothing; its source, coming later still, takes the stream from the one
// held meanwhile with its first packet (TookOver), since only the camera
// knows the numbers. For such a camera the first trial that brings a picture
// is held (Proved); sources after it are still tried, and one that brings
// pictures too is a rival (Rival): the caller sets the session up again
// where nobody else sends, or, where there is no such place, keeps the held
// one (KeepHeld). Once one is held, no other source's packets are taken for
// as long as the session lasts, however long the held one is silent. A camera
// whose encoder restarts under a new source over UDP goes quiet to the
// stream and is set up again by the no-media watch (media_watch.h), as any
// stream that stops. Up to kTrials sources are tried at once; a new one takes
// the slot of the one heard least lately. No I/O: the caller gives the time.
class RtpSourceHold {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict {
        kTake,        // the held source's
        kNewSource,   // over the RTSP connection: a new source, held from now
        kNamed,       // over UDP: the source the PLAY answer named, held from this packet on
        kTry,         // over UDP, a source on trial, in slot *trial
        kDrop,
    };
    static constexpr size_t kTrials = 2;
    // How far the first packet heard of the named source may be from the
    // numbers named: packets lost or put in order after it, or sent before
    // the answer (the reorder's window either way).
    static constexpr int kSeqSlack = 64;
    // Its RTP time: a picture's before, and the set-up time's after (a
    // camera whose first picture comes seconds late).
    static constexpr std::chrono::seconds kTimeAfter{20};
    // How long a proved source waits for the named one before the camera
    // counts as one that named nothing.
    static constexpr std::chrono::seconds kUnmatchedFor{4};

    // atOnce: over the RTSP connection.
    explicit RtpSourceHold(bool atOnce = false) : m_atOnce(atOnce) {}

    // The source the camera named in its SETUP answer, held from now, from
    // whichever port until one is latched.
    void Expect(uint32_t ssrc);
    // What the PLAY answer's RTP-Info named for the track, on a clock of
    // clockRate: heeded unless a source is held already.
    void Named(const RtpStart& start, int clockRate);
    // kTry: *trial is the packet's slot, *fresh tells that the slot was just
    // given to this source (the trial before in it is over).
    Verdict Judge(const RtpSource& s, const RtpMark& mark, Clock::time_point now, size_t* trial = nullptr,
                  bool* fresh = nullptr);
    // The trial in slot brought a picture while none was held. False while
    // the named source may still come (*unmatched: the camera was judged as
    // one that named nothing just now); else its source is held from now and
    // every trial ends.
    bool MayProve(Clock::time_point now, bool* unmatched = nullptr);
    RtpSource Proved(size_t slot);
    // A trial brought pictures while a source held by its picture is: a
    // second source within the session.
    bool Rival() const { return m_have && m_byPicture; }
    // The held source stays, and no other is tried from now on.
    void KeepHeld() { m_byPicture = false; }
    // After kNamed: the named source took the stream from one held by its
    // picture (the caller begins a new numbering).
    bool TookOver() const { return m_tookOver; }
    // Whether a sender report under ssrc is the held source's (one of
    // another proves nothing).
    bool Reports(uint32_t ssrc) const { return m_have && ssrc == m_held.ssrc; }
    // The slot on trial under ssrc, else -1.
    int TrialOf(uint32_t ssrc) const;
    // The held source brought a picture from port: its port from now.
    void Latch(int port);
    bool Holds() const { return m_have; }
    // The held source's port is not known yet (named by SSRC alone).
    bool AnyPort() const { return m_anyPort; }
    uint32_t Source() const { return m_held.ssrc; }
    RtpSource Held() const { return m_held; }
    // The source on trial in slot (after kTry).
    RtpSource OnTrial(size_t slot) const { return m_trials[slot].source; }

private:
    struct Trial {
        bool used = false;
        RtpSource source;
        Clock::time_point last;
    };
    bool Matches(const RtpSource& s) const;
    bool Continues(const RtpMark& mark) const;
    size_t SlotOf(const RtpSource& s) const;   // kTrials: none
    Verdict TrySlot(const RtpSource& s, Clock::time_point now, size_t* trial, bool* fresh);

    bool m_atOnce;
    bool m_have = false;
    bool m_anyPort = false;
    bool m_byPicture = false;   // held as the first to bring a picture
    RtpSource m_held;
    bool m_named = false;        // RTP-Info named numbers, none matched yet
    RtpStart m_start;
    int64_t m_timeAfter = 0;     // kTimeAfter in the clock's ticks
    int64_t m_timeBefore = 0;
    bool m_waiting = false;      // a trial proved while the named source was awaited
    Clock::time_point m_waitingSince;
    // A source on the named numbers takes the stream from one held by its
    // picture only while the camera's own could still come (its RTP time at
    // most kTimeAfter on), and only where both numbers were named: a
    // stranger's guesses at them are bounded by that time.
    bool MayTakeOver(Clock::time_point now) const;
    bool m_unmatched = false;    // judged as one that named nothing: trials may be held
    bool m_tookOver = false;
    Trial m_trials[kTrials];
};

class Depacketizer {
public:
    // A 4K key frame at a high bit rate is 1-2 MB; a unit growing past this
    // is a peer that never ends its fragments.
    static constexpr size_t kMaxUnit = 4u << 20;
    static constexpr int kAacFrameSamples = 1024;

    explicit Depacketizer(const SdpMedia& media, size_t maxUnit = kMaxUnit);

    void Packet(const RtpPacket& p, UnitSink& sink);
    // The track's packets come from a new source: the open unit is dropped
    // and the next packet begins a numbering, as after a gap.
    void NewSource();
    // Units dropped for gaps or malformed payloads so far.
    uint64_t Dropped() const { return m_dropped; }
    Codec CodecOf() const { return m_codec; }
    // A unit is under way: the next packets belong to it.
    bool Open() const { return m_open; }

private:
    void AfterGap(const RtpPacket& p, int64_t ts);
    void Video(const RtpPacket& p, UnitSink& sink);
    void Aac(const RtpPacket& p, int64_t ts, UnitSink& sink);
    void H264Payload(const uint8_t* d, size_t n);
    void H265Payload(const uint8_t* d, size_t n);
    void AppendNal(const uint8_t* header, size_t headerSize, const uint8_t* d, size_t n, bool startCode);
    void Finish(UnitSink& sink);
    void Drop();

    Codec m_codec;
    size_t m_max;
    TimestampUnwrapper m_unwrap;
    RtpSequence m_sequence;
    bool m_newSource = false;   // the next packet is a new source's first

    // The unit being collected.
    std::vector<uint8_t> m_unit;
    int64_t m_ts = 0;
    bool m_open = false;      // m_unit holds a unit of m_ts that goes on in the next packets
    bool m_broken = false;    // the unit of m_ts is dropped
    bool m_fuOpen = false;    // a fragmented NAL unit is under way
    size_t m_aacExpected = 0; // AAC: the size of a fragmented frame
    uint64_t m_dropped = 0;
};

// RTP over UDP, before the depacketizer: datagrams that come out of order
// are put back in order, and a missing one is waited for a little. An
// in-order packet is handed on at once, marker included. A packet after a
// gap waits, with those after it, until the missing one comes, kWindow
// packets wait, or kWait passed; then all go on in order and the depacketizer
// drops the unit the gap broke, as over TCP. A track whose gaps between units
// are never filled (a camera numbering its tracks with one counter) has its
// clean starts after a finished unit handed on at once from then on: the
// depacketizer keeps those. A jump of kWindow or more is handed on at once
// (a new numbering is the depacketizer's to judge). No I/O: the caller gives
// the time and calls Expire at Deadline.
class RtpReorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kWindow = 64;   // packets that wait at most: a gap wider is a loss or a jump
    static constexpr std::chrono::milliseconds kWait{100};   // from the first that waits

    explicit RtpReorder(Depacketizer& depack) : m_depack(depack) {}

    // One datagram that ParseRtp read as p (p points into d).
    void Packet(const uint8_t* d, size_t n, const RtpPacket& p, Clock::time_point now, UnitSink& sink);
    // The track's packets come from a new source (RtpSourceHold): what waited
    // goes on, and the next packet begins a numbering.
    void NewSource(UnitSink& sink);
    // Hands on what waited since kWait before now.
    void Expire(Clock::time_point now, UnitSink& sink);
    // When Expire has to run; max while nothing waits.
    Clock::time_point Deadline() const;
    size_t Waiting() const { return m_waiting.size(); }

private:
    void Hand(const RtpPacket& p, UnitSink& sink);
    void HandWaiting(bool all, UnitSink& sink);
    void GiveUp(UnitSink& sink);

    Depacketizer& m_depack;
    bool m_have = false;
    uint16_t m_next = 0;   // the number the next in-order packet has
    Clock::time_point m_since;   // when the first that waits came
    uint16_t m_origin = 0;       // m_next then: the waiting are keyed by their steps from it
    bool m_waitBetweenUnits = false;    // the first that waits began a unit after a finished one
    bool m_skipsBetweenUnits = false;   // such a gap was never filled
    int m_lateRun = 0;          // late packets in a row, each after the one before
    uint16_t m_lateLast = 0;
    std::map<int, std::vector<uint8_t>> m_waiting;
};

// Whether a payload of the codec begins a unit (a whole NAL unit, an
// aggregate or a fragment's start, a start code): after a gap that is kept.
bool BeginsUnit(Codec codec, const uint8_t* d, size_t n);

// Whether a unit (Annex-B for H.264/H.265) holds a picture a decoder can
// begin at: an IDR or IRAP slice, an I-VOP. Sound frames all are.
bool BeginsDecoding(Codec codec, const uint8_t* d, size_t n);

// Whether an MPEG-4 part 2 frame holds an I-VOP.
bool Mpeg4IsKey(const uint8_t* d, size_t n);

} // namespace qelm::rtsp
