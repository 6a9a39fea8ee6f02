// The playback control's worker: one thread per record file or fed stream
// that reads the file (libavformat) or takes the fed frames, decodes them,
// paces the pictures by their times (pause, step, rates, seeks), scales each
// picture for the view and decodes the sound. Kept apart from the widget
// (playback_control.*), which paints, draws the bar and handles the mouse and
// the dispatch methods: the widget asks through the calls below and reads
// what the worker shows; nothing here touches a widget.
//
// The widget makes, starts, stops and drops a worker on the UI thread; a
// feeding thread reaches a stream's worker only through Queue, holding its
// own reference. The worker tells the widget of a new picture, a new second,
// a file's end and a full queue while paused through the callback given to
// Start, from its own thread (or a feeder's): the widget posts those on to
// the UI thread. Stop withdraws the callback before it returns.
#pragma once

#include "controls/media_params.h"
#include "controls/picture/picture_view.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

struct AVFrame;

namespace qelm {

struct PlayBackShared;

// What the worker tells the widget (the callback's note; value is the second
// for kNoteSecond, else 0).
enum PlayBackNote : int {
    kNoteRepaint = 0,  // a new picture; no other is announced until PictureNoticed
    kNoteSecond = 1,   // the picture shown is of a new second
    kNoteEnded = 2,    // a file played to its end
    kNoteHold = 3,     // a paused stream has frames enough: TakeHold tells whether to pause its source
};
using PlayBackNotify = std::function<void(int note, int64_t value)>;

// Decoded sound, stamped with the time of the pictures it goes with.
struct PlayBackSound {
    int64_t ms = 0;
    int rate = 0;
    int channels = 0;
    QByteArray pcm;
};

// How the frame shown was paced: its time (ms, -1 none), when the player's
// clock had it due and when it let it through, and the run of that clock
// it belongs to. Each run starts at a frame shown at once (the first, after
// a seek, step, pause or rate change, or after falling a second behind)
// and has every later frame due its time apart at the rate: a load delays
// the frames, never their schedule.
struct PlayBackPace {
    int64_t ms = -1;
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::time_point at;
    uint64_t run = 0;
};

// What a step asks of a fed stream's source.
enum class SourceAsk { kNone, kPause, kContinue };

class PlayBackWorker {
public:
    // A record file's worker, not yet started; null (logged) when the path is
    // not a regular file or the file has no video that decodes.
    static std::shared_ptr<PlayBackWorker> OpenFile(const char* path);
    // A fed stream's worker for the media records the owner set (null: none),
    // its first frame at second `position` (-1: 0); null when its video codec
    // is unknown.
    static std::shared_ptr<PlayBackWorker> ForStream(const VideoParam* video, const AudioParam* audio,
                                                     int32_t position);
    ~PlayBackWorker();
    PlayBackWorker(const PlayBackWorker&) = delete;
    PlayBackWorker& operator=(const PlayBackWorker&) = delete;

    bool IsStream() const { return m_stream; }
    // A file's length in whole seconds (0 unknown).
    int32_t FileSeconds() const { return m_fileSeconds; }

    // UI thread. Start runs the thread; Stop ends and joins it and withdraws
    // the callback, and what was shown stays readable.
    void Start(PlayBackNotify notify, bool sound);
    void Stop();

    // UI thread: what the widget asks.
    // The picture area, filling or keeping the proportions, zoomed (then at the source size).
    void SetView(QSize area, bool fill, bool zoomed);
    // A file's rate: 1 normal, >1 factor, <-1 divisor.
    void SetRate(int32_t rate);
    void SetSound(bool on);
    // A file seeks to that second; a stream's next frame is that second.
    void SetPosition(int32_t seconds);
    void SetInput(bool on);
    // A file's pause button: the new paused state. Step: pause on the next frame.
    bool TogglePause();
    void Step();
    void Unpause();
    // A fed stream's pause button and step: they hold the pictures here; the
    // step says what the source should do.
    void HoldPictures(bool paused);
    SourceAsk StepStream();
    // After kNoteHold: true when the source should pause now.
    bool TakeHold();
    // The sound due for the picture shown (dropped at a rate other than 1).
    std::vector<PlayBackSound> TakeDueSound(int32_t rate, bool paused);
    // The widget has taken the kNoteRepaint: the next picture announces itself.
    void PictureNoticed();

    // Any thread: a fed frame. -1 when input is off, the queue is full (video
    // then waits for a key frame) or video waits for a key frame.
    int32_t Queue(bool video, const uint8_t* data, int32_t length, const MediaFrameHeader& h);

    // What is shown: the picture, frames shown so far, the time of the frame
    // shown (ms, -1 none) and its pacing, that frame at the video size, or
    // saved as JPG.
    Picture CurrentPicture() const;
    int64_t FramesShown() const;
    int64_t ShownTime() const;
    PlayBackPace ShownPace() const;
    QImage ShownImage() const;
    bool SaveShown(const QString& path) const;

private:
    explicit PlayBackWorker(bool stream);
    AVFrame* RefShownFrame() const;

    const std::shared_ptr<PlayBackShared> m_sh;
    const bool m_stream;
    int32_t m_fileSeconds = 0;
    std::thread m_thread;
};

} // namespace qelm
