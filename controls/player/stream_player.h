// Stand-in of the closed stream player control ("StreamPlayer"): a child
// widget holding renders that decode with libavcodec (on the feeding thread,
// or on a thread of the render's own), scale with libswscale and paint the
// latest picture with Qt.
#pragma once

#include "controls/media_params.h"
#include "controls/picture/picture_view.h"
#include "controls/player/sound_output.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qelm {
struct StreamPlayerRender;
struct PictureNotice;
}

class StreamPlayerControl : public QWidget {
public:
    enum Kind : int32_t { kAudio = 0, kVideo = 1 };
    enum ZoomMode : int32_t { kZoomOff = 0, kZoomIn = 1, kZoomOut = 2, kZoomMove = 3 };
    enum PicFormat : int32_t { kPicYuv = 0, kPicJpg = 1, kPicBmp = 2 };

    explicit StreamPlayerControl(QWidget* parent = nullptr);
    ~StreamPlayerControl() override;
    StreamPlayerControl(const StreamPlayerControl&) = delete;
    StreamPlayerControl& operator=(const StreamPlayerControl&) = delete;

    // Dispatch methods. Results: 0 done, -1 refused (unknown render, bad
    // record, unsupported codec, decoder failure). SetupDecoder, InputData and
    // CloseDecoder may be called from any thread; the rest on the UI thread.
    // InputData decodes on the caller's thread, or, for a render that
    // decodes on its own thread (DecodeOnOwnThread), queues the frame and
    // returns (0 once queued).
    int32_t SetupDecoder(int32_t kind, int32_t renderId, const uint8_t* param, int32_t length);
    int32_t InputData(int32_t kind, int32_t renderId, const uint8_t* frame, int32_t length, const uint8_t* header,
                      int32_t headerLength);
    int32_t CloseDecoder(int32_t kind, int32_t renderId);
    int32_t CreateRender(const char* name);
    int32_t DestroyRender(int32_t renderId);
    int32_t SetSound(int32_t renderId, int32_t on);
    int32_t SetZoomMode(int32_t renderId, int32_t mode);
    void SetShowLastFrame(int32_t show);
    void SnapShot(int32_t renderId, int32_t format, const char* path);
    int32_t SetRecordMark(int32_t streamId, int32_t on);
    int32_t SetFullDisplay(int32_t fill);
    int32_t ReleaseWithoutWait();
    int32_t SetTalkMark(int32_t streamId, int32_t on);
    // A text across the picture while the stream is lost ("" none), so that a
    // lost camera is told from an empty pane at a glance.
    int32_t SetLossMark(const char* text);
    int32_t Flip(int32_t streamId, int32_t mode);
    int32_t SetBufferTick(int32_t tick);
    int32_t SetBufferCount(int32_t count);

    // From now on the render decodes on a thread of its own: InputData only
    // queues, so a caller that also records never waits for a picture. A
    // render that falls behind its stream (its queue past kMaxLagMs of
    // pictures by their stamps, or kMaxQueuedFrames frames, or
    // kMaxQueuedBytes) gives way: it leaves out the pictures before the
    // newest key picture it holds, or all it holds and those up to the next
    // key picture, which a decoder must start from. It says so once in the
    // log per episode, which ends with a key picture's group decoded whole.
    // Any thread; -1 for an unknown render.
    int32_t DecodeOnOwnThread(int32_t renderId);
    static constexpr double kMaxLagMs = 1000;
    static constexpr size_t kMaxQueuedFrames = 250;
    static constexpr size_t kMaxQueuedBytes = size_t(16) << 20;   // two of the pull's largest frames

    // For tests and the pane: pictures decoded so far by a render (-1 when
    // the render does not exist), and whether the widget shows one.
    int64_t DecodedPictures(int32_t renderId) const;
    int64_t DecodedAudioFrames(int32_t renderId) const;
    // Pictures a render left out to catch up with its stream (0 while it
    // keeps up, -1 when the render does not exist).
    int64_t SkippedPictures(int32_t renderId) const;
    // Runs before each picture is decoded, on the thread that decodes it,
    // with the render's id (empty: none); for tests, which hold a render's
    // decoding back with it.
    void SetDecodeGate(std::function<void(int32_t renderId)> gate);
    // PCM bytes made for the sound output of a render with sound on.
    int64_t SoundBytes(int32_t renderId) const;
    bool HasPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<qelm::StreamPlayerRender> FindRender(int32_t renderId) const;
    void PushTargetSize();
    void PollPictures();
    void PumpSound();
    void StopSound();
    QRectF PictureRect(const QSize& source) const;
    std::vector<qelm::Picture> CurrentPictures() const;
    // Where each picture goes in the pane, as painted.
    std::vector<QRectF> PicturePlaces(const std::vector<qelm::Picture>& pictures) const;

    mutable std::mutex m_mutex;  // guards m_renders and m_decodeGate
    std::function<void(int32_t)> m_decodeGate;
    std::map<int32_t, std::shared_ptr<qelm::StreamPlayerRender>> m_renders;

    // Tells the UI thread a render has a new picture; shared with the renders
    // so a decoding thread never posts to a control being destroyed.
    std::shared_ptr<qelm::PictureNotice> m_notice;
    QTimer m_poll;               // pumps the sound output while a render plays sound
    bool m_fill = false;         // fill the pane, else keep the aspect ratio
    std::atomic<bool> m_showLastFrame{false};
    bool m_flip = false;
    bool m_recordMark = false;
    bool m_talkMark = false;
    QString m_lossMark;
    qelm::PictureZoom m_zoom;    // shown part of the picture and the mouse modes
    int32_t m_soundRender = 0;   // render whose sound is played, 0 none
    qelm::SoundOutput m_sound;
    QSize m_shownSize;           // size of the picture painted last, for mouse mapping
    // The pictures' places at the last paint of the whole pane; empty when a
    // paint since left part of the pane as another layout had it. A new
    // picture in the same places repaints only them: the black around them
    // and the overlays there stay as painted.
    std::vector<QRect> m_paintedPlaces;
};
