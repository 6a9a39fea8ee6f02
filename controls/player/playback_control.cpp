// The playback control's widget: the picture the worker made, the control's
// own buttons, slider and time, the mouse, and the dispatch methods its owner
// calls. The worker (playback_worker.h) plays the file or the fed stream on
// its own thread; this side runs on the UI thread and raises the events.
#include "controls/player/playback_control.h"

#include "controls/journal.h"
#include "controls/media_params.h"
#include "controls/player/playback_worker.h"
#include "platform/logsink.h"
#include "platform/types.h"
#include "platform/wnd.h"

#include <QDateTime>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using qelm::PlayBackWorker;
using enum qelm::PlayBackNote;

namespace {

constexpr int kBarHeight = 28;  // the row of buttons (and, where there is room, slider and time)
constexpr int kButtonWidth = 30;
// The slider's own row above the buttons, where the pane is too narrow for
// the buttons, a usable slider and the time side by side.
constexpr int kSliderRowHeight = 16;
// The slider starts after seven buttons: 4 + 7 * 30 + 6 = 220. SliderRect asserts that the 7
// agrees with kButtonCount, so adding a button fails to compile until this is changed.
constexpr int kSliderLeft = 4 + 7 * kButtonWidth + 6, kTimeRoom = 150, kSliderRowMargin = 8;

// Packs Qt's button and modifier state into the key bits of a Windows mouse message's wParam; Ctrl
// with the left button held gives 0x0009. On a release Qt leaves the released button out of
// buttons(), as Windows does.
uint32_t MouseKeys(const QMouseEvent* e)
{
    uint32_t keys = 0;
    if (e->buttons() & Qt::LeftButton)
        keys |= 0x0001;  // MK_LBUTTON
    if (e->buttons() & Qt::RightButton)
        keys |= 0x0002;  // MK_RBUTTON
    if (e->modifiers() & Qt::ShiftModifier)
        keys |= 0x0004;
    if (e->modifiers() & Qt::ControlModifier)
        keys |= 0x0008;
    return keys;
}

// The record SetMediaParam kept (it takes whole records only), if one was set.
template <class Param>
std::optional<Param> Record(int32_t set, const QByteArray& bytes)
{
    if (!set || bytes.isNull() || bytes.size() != qsizetype(sizeof(Param)))
        return std::nullopt;
    Param p;
    memcpy(&p, bytes.constData(), sizeof p);
    return p;
}

// Negative input, such as the -1 of a second not yet shown, prints as zero. 3725 gives 01:02:05;
// hours are not wrapped at 24.
QString TimeText(int32_t seconds)
{
    seconds = std::max(0, seconds);
    return QString::asprintf("%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

} // namespace

PlayBackControl::PlayBackControl(QWidget* parent) : QWidget(parent), m_soundOut("PlayBack", this)
{
    // Qt no longer erases the background with this set, so paintEvent has to cover whatever it is
    // asked to repaint: PaintPicture fills the picture area and PaintBar the rest.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(64, kBarHeight + 8);
    setProperty(qelm::kSliderLengthProperty, SliderRect().width());
    m_soundTimer.setInterval(20);
    connect(&m_soundTimer, &QTimer::timeout, this, [this] { PumpSound(); });
}

PlayBackControl::~PlayBackControl()
{
    // Teardown must not call the owner, which may be going away itself, so the sink goes first.
    // StopWorker then ends the worker while this object is still whole, since its notes capture
    // this.
    m_sink = nullptr;
    m_soundTimer.stop();
    StopWorker();
}

void PlayBackControl::SetEventSink(IPlayBackEvents* sink) { m_sink = sink; }

// --- worker ---------------------------------------------------------------------

void PlayBackControl::StopWorker()
{
    // Raised before the worker stops, so notes it has already posted, or posts while stopping,
    // carry an old number and are ignored on arrival. The pointer itself is left to the caller.
    ++m_generation;
    if (m_worker)
        m_worker->Stop();
}

void PlayBackControl::StartWorker()
{
    const uint64_t gen = m_generation;
    qelm::PlayBackNotify notify = [this, gen](int note, int64_t value) {
        // The worker is joined before this object goes, and Qt drops the
        // posted calls of a destroyed object.
        QMetaObject::invokeMethod(
            this,
            [this, gen, note, value] {
                // If a file runs under generation 3 and OpenFile raises it to 4, the old file's
                // late kNoteEnded is dropped here instead of ending the new file.
                if (gen != m_generation)
                    return;
                if (note == kNoteRepaint) {
                    // No null test is needed: m_worker is only reset after StopWorker, and that
                    // would have changed the generation.
                    m_worker->PictureNoticed();
                    RepaintPicture();
                } else if (note == kNoteSecond) {
                    m_shownSecond = int32_t(value);
                    RaiseMessage(kProgress, std::to_string(value).c_str());
                    // The time and the slider: the picture's next frame
                    // repaints itself, so converting it twice is waste.
                    update(BarArea());
                } else if (note == kNoteEnded) {
                    // With the file chain on, the state is left alone at the end of a file, so
                    // IsPlaying still answers 1 when the owner hears kEnded. The state is settled
                    // before the event because the sink is called directly and may call back.
                    if (!m_chain)
                        m_state = kStopped;
                    update();
                    RaiseMessage(kEnded, "");
                } else if (note == kNoteHold) {
                    HoldSource();
                }
            },
            Qt::QueuedConnection);
    };
    PushView();
    m_worker->Start(std::move(notify), m_sound != 0);
}

void PlayBackControl::SetFeed(std::shared_ptr<PlayBackWorker> feed)
{
    std::lock_guard lk(m_feedMutex);
    m_feed = std::move(feed);
}

std::shared_ptr<PlayBackWorker> PlayBackControl::Feed() const
{
    // Returns a counted reference taken under the lock: a feeder on another thread keeps its
    // worker alive even if the UI thread withdraws the feed a moment later.
    std::lock_guard lk(m_feedMutex);
    return m_feed;
}

void PlayBackControl::PushView()
{
    // Whatever alters the widget's size, the fill mode or the zoom has to end up here, or the
    // worker goes on with the old view. Without a worker nothing is lost, as StartWorker pushes
    // the view again.
    if (m_worker)
        m_worker->SetView(PictureArea().size(), m_fill, m_zoom.Zoomed());
}

void PlayBackControl::ApplyRate(int32_t rate)
{
    m_rate = rate;
    // A stream's rate is not passed on, because its source sets the pace and PressButton asks the
    // owner instead. A paused or stopped control keeps its state and only remembers the rate,
    // which resuming then turns into kFast, kSlow or kPlaying.
    if (!m_stream && m_worker)
        m_worker->SetRate(rate);
    if (m_state != kClosed && m_state != kStopped && !m_paused)
        m_state = rate > 1 ? kFast : rate < -1 ? kSlow : kPlaying;
    update();
}

// --- events ----------------------------------------------------------------------

void PlayBackControl::RaiseMessage(int32_t type, const char* text)
{
    qelm::Journal::Event("PlayBack::OnMessage", {type, text});
    if (m_sink)
        m_sink->OnPlayBackMessage(type, text);
}

void PlayBackControl::RaiseCommand(int32_t command, int32_t value)
{
    qelm::Journal::Event("PlayBack::OnCommand", {command, value});
    if (m_sink)
        m_sink->OnPlayBackCommand(command, value);
}

void PlayBackControl::RaiseMouse(QMouseEvent* e, uint32_t message)
{
    const QPoint p = e->position().toPoint();
    // x goes in the low word and y in the high one, so (10, 20) becomes 1310730. Positions left of
    // or above the widget are held at 0, since -1 would wrap to 65535 in a word.
    const auto lParam = int32_t(MAKELPARAM(WORD(std::max(0, p.x())), WORD(std::max(0, p.y()))));
    if (message != WM_MOUSEMOVE)
        qelm::Journal::Event("PlayBack::OnMouse", {message, MouseKeys(e), lParam});
    if (m_sink)
        m_sink->OnPlayBackMouse(int32_t(message), int32_t(MouseKeys(e)), lParam);
}

// --- dispatch methods -----------------------------------------------------------

int32_t PlayBackControl::SetFullScreen(int32_t on)
{
    if (on && !m_fullScreen) {
        // The parent and the geometry are saved before setParent, which detaches the widget and
        // hides it; hence the explicit show in both directions. Geometry is relative to the
        // parent, so it is restored once the old parent is back. Repeating the same value leaves
        // the window as it is.
        m_oldParent = parentWidget();
        m_oldGeometry = geometry();
        m_fullScreen = true;
        setParent(nullptr, Qt::Window);
        showFullScreen();
    } else if (!on && m_fullScreen) {
        m_fullScreen = false;
        setParent(m_oldParent, Qt::Widget);
        setGeometry(m_oldGeometry);
        show();
    }
    PushView();
    qelm::Journal::Call("PlayBack::SetFullScreen", {on}, 0);
    return 0;
}

int32_t PlayBackControl::GetMouseCapture() { return m_sliderDrag || !m_zoom.DragFrame().isNull() ? 1 : 0; }

int32_t PlayBackControl::SetMediaParam(const char* base64, int32_t size, int32_t kind)
{
    int32_t result = -1;
    if (base64 && (kind == kVideoParam || kind == kAudioParam)) {
        // Strict decoding: one character outside the alphabet refuses the whole text. The decoded
        // length is what counts; the size argument is only logged. A refusal leaves an earlier
        // record and its flag in place, and an accepted record is first used at the next Play.
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray(base64), QByteArray::AbortOnBase64DecodingErrors);
        const qsizetype want = kind == kVideoParam ? qsizetype(sizeof(VideoParam)) : qsizetype(sizeof(AudioParam));
        // A record of another size would be read past its end or misread.
        if (decoded && decoded.decoded.size() == want) {
            (kind == kVideoParam ? m_videoRecord : m_audioRecord) = decoded.decoded;
            (kind == kVideoParam ? m_videoParam : m_audioParam) = 1;
            result = 0;
        }
    }
    if (result != 0)
        qelm::PlatformLog(kLogError, "PlayBack: SetMediaParam refused, kind=%d, size=%d", kind, size);
    qelm::Journal::Call("PlayBack::SetMediaParam", {size, kind}, result);
    return result;
}

int32_t PlayBackControl::InputVideoData(const uint8_t* data, int32_t length, const uint8_t* header,
                                        int32_t headerLength)
{
    return QueueFrame(true, data, length, header, headerLength);
}

int32_t PlayBackControl::InputAudioData(const uint8_t* data, int32_t length, const uint8_t* header,
                                        int32_t headerLength)
{
    return QueueFrame(false, data, length, header, headerLength);
}

int32_t PlayBackControl::QueueFrame(bool video, const uint8_t* data, int32_t length, const uint8_t* header,
                                    int32_t headerLength)
{
    // May run on a feeder's thread, so it touches no state of the control but the feed. A header
    // longer than MediaFrameHeader is accepted and its tail ignored; a shorter one is refused
    // before the copy.
    MediaFrameHeader h{};
    if (!data || length <= 0 || !header || headerLength < int32_t(sizeof h))
        return -1;
    memcpy(&h, header, sizeof h);
    // The worker changes only on the UI thread; feeders hold a reference
    // while they queue.
    std::shared_ptr<PlayBackWorker> worker = Feed();
    if (!worker)
        return -1;
    return worker->Queue(video, data, length, h);
}

// Starts stream playback from the records SetMediaParam kept. m_position is passed on rather than
// reset, so a position set through SetPlaySeconds before Play reaches the new worker. A missing
// record is passed as null and left to ForStream to judge.
int32_t PlayBackControl::Play()
{
    StopWorker();
    SetFeed(nullptr);
    m_soundOut.Stop();
    const std::optional<VideoParam> video = Record<VideoParam>(m_videoParam, m_videoRecord);
    const std::optional<AudioParam> audio = Record<AudioParam>(m_audioParam, m_audioRecord);
    auto worker = PlayBackWorker::ForStream(video ? &*video : nullptr, audio ? &*audio : nullptr, m_position);
    int32_t result = -1;
    if (worker) {
        m_worker = worker;
        m_stream = 1;
        m_rate = 1;
        m_paused = false;
        m_shownSecond = -1;
        m_file.clear();
        m_state = kPlaying;
        StartWorker();
        // Published last, so that no feeder can queue into a worker that has not been started.
        SetFeed(worker);
        result = 0;
    } else {
        qelm::PlatformLog(kLogError, "PlayBack: Play refused, unknown video codec");
    }
    update();
    qelm::Journal::Call("PlayBack::Play", {}, result);
    return result;
}

// The feed is withdrawn before the worker stops, so new frames are refused from that moment. The
// records and their flags stay for another Play, and the sound setting is kept as well.
int32_t PlayBackControl::Stop()
{
    SetFeed(nullptr);
    StopWorker();
    m_worker.reset();
    m_soundOut.Stop();
    m_stream = 0;
    m_state = kStopped;
    m_position = -1;
    m_rate = 1;
    m_paused = false;
    update();
    qelm::Journal::Call("PlayBack::Stop", {}, 0);
    return 0;
}

// A stream or file in progress ends here, whether or not the new file opens. On failure the worker
// is dropped and the state becomes kStopped, so the play button has nothing to restart.
int32_t PlayBackControl::OpenFile(const char* path)
{
    SetFeed(nullptr);
    StopWorker();
    m_soundOut.Stop();
    m_stream = 0;
    m_position = -1;
    m_rate = 1;
    m_paused = false;
    m_shownSecond = -1;
    int32_t result = -1;
    if (auto worker = PlayBackWorker::OpenFile(path)) {
        // The length comes from the file here; for a stream the owner supplies it through
        // SetPlaySeconds with 0.
        m_length = worker->FileSeconds();
        m_worker = worker;
        m_file = QString::fromUtf8(path);
        m_state = kPlaying;
        StartWorker();
        result = 0;
    }
    if (result != 0) {
        m_worker.reset();
        m_state = kStopped;
        qelm::PlatformLog(kLogError, "PlayBack: OpenFile failed, path=%s", path ? path : "");
    }
    update();
    qelm::Journal::Call("PlayBack::OpenFile", {path}, result);
    return result;
}

int32_t PlayBackControl::GetPlayState() { return m_state; }

int32_t PlayBackControl::SetCapturePath(int32_t flag, const char* folder)
{
    m_captureFolder = QString::fromUtf8(folder ? folder : "");
    qelm::Journal::Call("PlayBack::SetCapturePath", {flag, folder}, 0);
    return 0;
}

int32_t PlayBackControl::SetStretchMode(int32_t on)
{
    m_fill = on != 0;
    PushView();
    update();
    qelm::Journal::Call("PlayBack::SetStretchMode", {on}, 0);
    return 0;
}

void PlayBackControl::SetUiLanguage(int32_t flag)
{
    m_language = flag;
    qelm::Journal::Call("PlayBack::SetUiLanguage", {flag});
}

int32_t PlayBackControl::IsPlaying() { return m_state != kClosed && m_state != kStopped ? 1 : 0; }

int32_t PlayBackControl::EnableStreamInput(int32_t value)
{
    if (m_worker)
        m_worker->SetInput(value != 0);
    update();
    qelm::Journal::Call("PlayBack::EnableStreamInput", {value}, 0);
    return 0;
}

int32_t PlayBackControl::Control(int32_t code, int32_t value)
{
    int32_t result = 0;
    switch (code) {
    case kSound: SetSound(value); break;
    case kStreamMode: m_streamMode = value; break;
    case kFileChain: m_chain = value ? 1 : 0; break;
    default: result = -1; break;
    }
    qelm::Journal::Call("PlayBack::Control", {code, value}, result);
    return result;
}

// 0 sets the total length that scales the slider, 1 seeks. Without a worker the position is only
// kept, for GetMediaState and the next Play.
int32_t PlayBackControl::SetPlaySeconds(int32_t which, int32_t seconds)
{
    int32_t result = 0;
    if (which == 0) {
        m_length = std::max(0, seconds);
    } else if (which == 1) {
        m_position = seconds;
        if (m_worker) {
            m_worker->SetPosition(seconds);
            // Only a file is revived by a seek, as its worker outlives the end of the file; after
            // Stop there is no worker and the state stays kStopped.
            if (!m_stream && m_state == kStopped)
                m_state = m_paused ? kPaused : kPlaying;  // a seek after the end plays again
        }
    } else {
        result = -1;
    }
    update();
    qelm::Journal::Call("PlayBack::SetPlaySeconds", {which, seconds}, result);
    return result;
}

int32_t PlayBackControl::SetMouseMode(int32_t mode)
{
    if (mode < kMousePointer || mode > kMouseMove)
        return -1;
    m_mouseMode = mode;
    m_zoom.SetMode(mode);
    PushView();
    update();
    qelm::Journal::Call("PlayBack::SetMouseMode", {mode}, 0);
    return 0;
}

int32_t PlayBackControl::GetMediaState(int32_t which)
{
    switch (which) {
    case 0: return m_videoParam;
    case 1: return m_audioParam;
    case 2: return m_position;
    default: return -1;
    }
}

// Beyond what Stop does, the records, length and file name are forgotten. kClosed also makes
// PaintPicture draw black and the slider ignore presses. Sound, fill mode, mouse mode and capture
// folder carry over.
int32_t PlayBackControl::Close()
{
    SetFeed(nullptr);
    StopWorker();
    m_worker.reset();
    m_soundOut.Stop();
    m_stream = 0;
    m_videoParam = m_audioParam = 0;
    m_videoRecord.clear();
    m_audioRecord.clear();
    m_position = -1;
    m_shownSecond = -1;
    m_length = 0;
    m_rate = 1;
    m_paused = false;
    m_file.clear();
    m_state = kClosed;
    update();
    qelm::Journal::Call("PlayBack::Close", {}, 0);
    return 0;
}

// --- buttons ----------------------------------------------------------------------

void PlayBackControl::PressButton(int32_t button)
{
    const bool active = m_state != kClosed && m_state != kStopped;
    // Rates above 1 are multiples and those below -1 fractions, so -4 is a quarter; 0 and -1 are
    // stepped over. Faster walks -4, -2, 1, 2, 4 and on up to 32, and slower goes the other way
    // down to -32.
    const int32_t faster = m_rate < -1 ? (m_rate == -2 ? 1 : m_rate / 2) : std::min(32, m_rate * 2);
    const int32_t slower = m_rate > 1 ? m_rate / 2 : m_rate == 1 ? -2 : std::max(-32, m_rate * 2);
    qelm::Journal::Call("PlayBack::PressButton", {button});
    if (button == kBtnSound) {
        SetSound(m_sound ? 0 : 1);
        return;
    }
    if (m_stream) {
        // A fed stream is paced by its source: the owner tells it. Pause and
        // step also hold the pictures here, so they stop at once and a step
        // shows exactly one more frame.
        switch (button) {
        case kBtnPlayPause: {
            // m_worker needs no test in this branch: only Play sets m_stream, together with the
            // worker, and Stop, Close and OpenFile clear it whenever they drop the pointer.
            m_paused = !m_paused;
            m_worker->HoldPictures(m_paused);
            m_state = m_paused ? kPaused : m_rate > 1 ? kFast : m_rate < -1 ? kSlow : kPlaying;
            RaiseCommand(m_paused ? kCmdPause : kCmdContinue, 0);
            break;
        }
        case kBtnStep: {
            // A step leaves the stream paused, so the next play/pause press resumes it. The owner
            // is told only when the worker wants its source held or let go; kNone raises no
            // command.
            const qelm::SourceAsk ask = m_worker->StepStream();
            m_paused = true;
            m_state = kStepping;
            if (ask != qelm::SourceAsk::kNone)
                RaiseCommand(ask == qelm::SourceAsk::kPause ? kCmdPause : kCmdContinue, 0);
            break;
        }
        // Only asks: the state stays as it is until the owner answers by calling Stop.
        case kBtnStop: RaiseCommand(kCmdStop, 0); break;
        case kBtnFast:
        case kBtnSlow: {
            const int32_t rate = button == kBtnFast ? faster : slower;
            ApplyRate(rate);
            // The value is the rate's size: -4 sends kCmdSlow with 4, 8 sends kCmdFast with 8, and
            // 1 sends kCmdNormal with 0.
            RaiseCommand(rate > 1 ? kCmdFast : rate < -1 ? kCmdSlow : kCmdNormal, rate > 1 ? rate : rate < -1 ? -rate : 0);
            break;
        }
        case kBtnSnapshot: TakeSnapshot(); break;
        default: break;
        }
        update();
        return;
    }
    if (!m_worker || !active) {
        // A file that has played out keeps its worker, so the play button can start it again;
        // after Stop the worker is gone and the press does nothing.
        if (button == kBtnPlayPause && m_worker && !m_file.isEmpty()) {
            m_worker->Unpause();
            // Cleared before the seek, because SetPlaySeconds picks kPaused or kPlaying by this
            // flag.
            m_paused = false;
            SetPlaySeconds(1, 0);  // play the file again from its start
        }
        return;
    }
    switch (button) {
    case kBtnPlayPause:
    case kBtnStep: {
        if (button == kBtnStep) {
            m_worker->Step();
            m_paused = true;
        } else {
            m_paused = m_worker->TogglePause();
        }
        m_state = button == kBtnStep ? kStepping : m_paused ? kPaused : m_rate > 1 ? kFast : m_rate < -1 ? kSlow : kPlaying;
        break;
    }
    case kBtnStop: Stop(); break;
    case kBtnFast: ApplyRate(faster); break;
    case kBtnSlow: ApplyRate(slower); break;
    case kBtnSnapshot: TakeSnapshot(); break;
    default: break;
    }
    update();
}

void PlayBackControl::HoldSource()
{
    const bool hold = m_worker && m_stream && m_worker->TakeHold();
    if (hold)
        RaiseCommand(kCmdPause, 0);
}

void PlayBackControl::SetSound(int32_t on)
{
    // The setting outlives the worker: StartWorker hands it to the next one. The timer that drives
    // PumpSound runs only while sound is on.
    m_sound = on ? 1 : 0;
    if (m_worker)
        m_worker->SetSound(m_sound != 0);
    if (m_sound) {
        m_soundTimer.start();
    } else {
        m_soundTimer.stop();
        m_soundOut.Stop();
    }
    update();
}

void PlayBackControl::PumpSound()
{
    if (!m_worker || !m_sound)
        return;
    for (const qelm::PlayBackSound& chunk : m_worker->TakeDueSound(m_rate, m_paused))
        m_soundOut.Write(chunk.pcm, chunk.rate, chunk.channels);
    m_soundOut.Pump();
}

void PlayBackControl::TakeSnapshot()
{
    bool ok = false;
    QString path;
    // An unset folder or one that cannot be created counts as failure, as does a worker that
    // cannot save. m_lastSnapshot then keeps the earlier path and the journal gets an empty one.
    if (m_worker && !m_captureFolder.isEmpty() && QDir().mkpath(m_captureFolder)) {
        path = QDir(m_captureFolder).filePath(QDateTime::currentDateTime().toString("yyyyMMddhhmmsszzz") + ".jpg");
        ok = m_worker->SaveShown(path);
    }
    if (ok)
        m_lastSnapshot = path;
    else
        qelm::PlatformLog(kLogError, "PlayBack: snapshot failed, folder=%s", m_captureFolder.toUtf8().constData());
    qelm::Journal::Event("PlayBack::Snapshot", {ok ? path : QString()});
}

// --- test accessors ----------------------------------------------------------------

int64_t PlayBackControl::FramesShown() const { return m_worker ? m_worker->FramesShown() : 0; }

int64_t PlayBackControl::ShownTime() const { return m_worker ? m_worker->ShownTime() : -1; }

qelm::PlayBackPace PlayBackControl::ShownPace() const { return m_worker ? m_worker->ShownPace() : qelm::PlayBackPace{}; }

QImage PlayBackControl::ShownFrame() const { return m_worker ? m_worker->ShownImage() : QImage(); }

// --- geometry and painting ----------------------------------------------------------

bool PlayBackControl::SliderOwnRow() const { return width() - kTimeRoom - kSliderLeft < qelm::kUsableSliderLength; }

int PlayBackControl::BarHeight() const { return kBarHeight + (SliderOwnRow() ? kSliderRowHeight : 0); }

QRect PlayBackControl::PictureArea() const { return QRect(0, 0, width(), std::max(0, height() - BarHeight())); }

QRect PlayBackControl::BarArea() const { return QRect(0, height() - BarHeight(), width(), BarHeight()); }

// Uses the size of the picture last painted, so that the mouse is mapped onto what the user sees
// even if a newer picture is waiting.
QRectF PlayBackControl::PictureRect() const { return qelm::FitPicture(QRectF(PictureArea()), m_shownSize, m_fill); }

QRectF PlayBackControl::PicturePlace(QSize picture) const
{
    const QRectF fit = qelm::FitPicture(QRectF(PictureArea()), picture, m_fill);
    return m_zoom.Zoomed() ? fit : qelm::PlacePicture(fit, picture, m_fill);
}

void PlayBackControl::RepaintPicture()
{
    const QSize size = m_worker ? m_worker->CurrentPicture().size() : QSize();
    // If the new picture lands exactly where the last one was painted, only that rectangle is
    // repainted. Otherwise the whole area is, so the margins around a moved or resized picture are
    // filled afresh.
    const QRect place = size.isEmpty() || m_state == kClosed ? QRect() : PicturePlace(size).toAlignedRect();
    update(!place.isNull() && place == m_paintedPlace ? place : PictureArea());
}

QRect PlayBackControl::ButtonRect(int32_t button) const
{
    if (button < 0 || button >= kButtonCount)
        return {};
    return QRect(4 + button * kButtonWidth, height() - kBarHeight + 2, kButtonWidth - 4, kBarHeight - 4);
}

QRect PlayBackControl::SliderRect() const
{
    static_assert(kSliderLeft == 4 + kButtonCount * kButtonWidth + 6);
    if (SliderOwnRow())
        return QRect(kSliderRowMargin, height() - BarHeight() + 4, std::max(0, width() - 2 * kSliderRowMargin),
                     kBarHeight - 16);
    return QRect(kSliderLeft, height() - kBarHeight + 8, std::max(0, width() - kTimeRoom - kSliderLeft),
                 kBarHeight - 16);
}

int32_t PlayBackControl::SliderSeconds(int x) const
{
    const QRect s = SliderRect();
    // Gives 0 while the length is unknown. With the slider at 220, 230 wide, and a length of 3600,
    // x = 335 is halfway and gives 1800; positions off either end are held to the ends.
    if (s.width() <= 0 || m_length <= 0)
        return 0;
    // The nearest second: a pixel spans more than a second only on long files.
    return int32_t(std::lround(std::clamp(double(x - s.left()) / s.width(), 0.0, 1.0) * m_length));
}

void PlayBackControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    setProperty(qelm::kSliderLengthProperty, SliderRect().width());
    PushView();
}

void PlayBackControl::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    PaintPicture(p, event);
    if (event && !event->rect().intersects(BarArea()))
        return;
    if (const QRect frame = m_zoom.DragFrame(); !frame.isNull()) {
        p.setPen(QPen(Qt::green, 1, Qt::DashLine));
        p.drawRect(frame);
    }
    PaintBar(p);
}

void PlayBackControl::PaintPicture(QPainter& p, const QPaintEvent* event)
{
    const QRect area = PictureArea();
    // Fetched once, so the size, the place and the drawing below all belong to the same picture
    // even if the worker finishes another meanwhile.
    const qelm::Picture img = m_worker ? m_worker->CurrentPicture() : qelm::Picture();
    // A grab leaves the window as it was.
    const bool onWindow = qelm::PaintsOnWindow(p);
    // True when the event covers the entire picture area. Only such a paint may record
    // m_paintedPlace, because RepaintPicture relies on it for the margins being right; a partial
    // paint with a different place clears it, which forces a full repaint next time.
    const bool wholeArea = !event || (QRegion(area) - event->region()).isEmpty();
    if (!img.isNull() && m_state != kClosed) {
        m_shownSize = img.size();
        const QRectF dst = PicturePlace(img.size());
        if (onWindow && wholeArea)
            m_paintedPlace = dst.toAlignedRect();
        else if (onWindow && dst.toAlignedRect() != m_paintedPlace)
            m_paintedPlace = QRect();  // the part left unpainted shows another place
        qelm::FillAroundPictures(p, area, &dst, 1);
        if (m_zoom.Zoomed())
            p.drawImage(dst, img.Image(), m_zoom.SourceRect(img.size()));
        else
            qelm::DrawPicture(p, dst, img);
    } else {
        p.fillRect(area, Qt::black);
        if (onWindow)
            m_paintedPlace = QRect();
    }
}

// The bar: buttons, slider, time and rate.
void PlayBackControl::PaintBar(QPainter& p)
{
    const QRect bar = BarArea();
    p.fillRect(bar, QColor(38, 42, 48));
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(220, 224, 230);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (int b = 0; b < kButtonCount; ++b)
        PaintButton(p, b, ink);
    const QRect s = SliderRect();
    if (s.width() > 0) {
        p.setBrush(QColor(70, 76, 86));
        p.drawRoundedRect(QRectF(s.left(), s.center().y() - 2, s.width(), 4), 2, 2);
        const int32_t at = m_sliderDrag ? SliderSeconds(m_sliderX) : std::max(0, m_shownSecond);
        const double f = m_length > 0 ? std::clamp(double(at) / m_length, 0.0, 1.0) : 0.0;
        const double x = s.left() + f * s.width();
        p.setBrush(QColor(60, 140, 230));
        p.drawRoundedRect(QRectF(s.left(), s.center().y() - 2, x - s.left(), 4), 2, 2);
        p.setBrush(ink);
        p.drawEllipse(QPointF(x, s.center().y()), 6, 6);
    }
    p.setPen(ink);
    QFont font = p.font();
    font.setPixelSize(11);
    p.setFont(font);
    QString text = TimeText(std::max(0, m_shownSecond)) + "/" + TimeText(m_length);
    if (m_rate > 1)
        text += QString(" x%1").arg(m_rate);
    else if (m_rate < -1)
        text += QString(" /%1").arg(-m_rate);
    p.drawText(QRect(width() - 146, height() - kBarHeight, 142, kBarHeight), Qt::AlignVCenter | Qt::AlignRight, text);
}

void PlayBackControl::PaintButton(QPainter& p, int32_t b, const QColor& ink)
{
    auto triangle = [&](QPointF a, QPointF b, QPointF c) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(b);
        path.lineTo(c);
        path.closeSubpath();
        p.drawPath(path);
    };
    const QRectF r = ButtonRect(b);
    p.setBrush(QColor(58, 64, 72));
    p.drawRoundedRect(r, 3, 3);
    p.setBrush(ink);
    const QPointF c = r.center();
    switch (b) {
    case kBtnPlayPause:
        // Pause bars show only while playback is running; paused, stepping, stopped and closed get
        // the play triangle.
        if (IsPlaying() && !m_paused) {
            p.drawRect(QRectF(c.x() - 5, c.y() - 6, 3.5, 12));
            p.drawRect(QRectF(c.x() + 1.5, c.y() - 6, 3.5, 12));
        } else {
            triangle({c.x() - 4, c.y() - 7}, {c.x() + 6, c.y()}, {c.x() - 4, c.y() + 7});
        }
        break;
    case kBtnStop: p.drawRect(QRectF(c.x() - 5, c.y() - 5, 10, 10)); break;
    case kBtnSlow:
        triangle({c.x(), c.y() - 6}, {c.x() - 8, c.y()}, {c.x(), c.y() + 6});
        triangle({c.x() + 8, c.y() - 6}, {c.x(), c.y()}, {c.x() + 8, c.y() + 6});
        break;
    case kBtnFast:
        triangle({c.x() - 8, c.y() - 6}, {c.x(), c.y()}, {c.x() - 8, c.y() + 6});
        triangle({c.x(), c.y() - 6}, {c.x() + 8, c.y()}, {c.x(), c.y() + 6});
        break;
    case kBtnStep:
        triangle({c.x() - 6, c.y() - 6}, {c.x() + 2, c.y()}, {c.x() - 6, c.y() + 6});
        p.drawRect(QRectF(c.x() + 3, c.y() - 6, 3, 12));
        break;
    case kBtnSnapshot:
        p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 4, 14, 10), 2, 2);
        p.drawRect(QRectF(c.x() - 3, c.y() - 6, 6, 3));
        p.setBrush(QColor(58, 64, 72));
        p.drawEllipse(c + QPointF(0, 1), 3, 3);
        break;
    case kBtnSound: {
        // A speaker; waves while sound is on, a cross while off.
        p.drawRect(QRectF(c.x() - 8, c.y() - 3, 4, 6));
        triangle({c.x() - 5, c.y() - 3}, {c.x() + 1, c.y() - 8}, {c.x() + 1, c.y() + 8});
        triangle({c.x() - 5, c.y() - 3}, {c.x() + 1, c.y() + 8}, {c.x() - 5, c.y() + 3});
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        if (m_sound) {
            p.drawArc(QRectF(c.x() - 2, c.y() - 4, 8, 8), -60 * 16, 120 * 16);
            p.drawArc(QRectF(c.x() - 4, c.y() - 7, 14, 14), -60 * 16, 120 * 16);
        } else {
            p.drawLine(QPointF(c.x() + 3, c.y() - 3), QPointF(c.x() + 9, c.y() + 3));
            p.drawLine(QPointF(c.x() + 3, c.y() + 3), QPointF(c.x() + 9, c.y() - 3));
        }
        // PaintBar sets no pen once, before the first button, so a pen used here has to be put
        // back or the shapes drawn afterwards would gain an outline.
        p.setPen(Qt::NoPen);
        break;
    }
    }
}

// --- mouse ---------------------------------------------------------------------------

void PlayBackControl::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (at.y() >= height() - BarHeight()) {
        if (event->button() != Qt::LeftButton)
            return;
        for (int b = 0; b < kButtonCount; ++b)
            if (ButtonRect(b).contains(at)) {
                PressButton(b);
                return;
            }
        // The hit area reaches 6 pixels above and below the thin slider. kStopped is allowed,
        // since a file that has ended can be sought back into; nothing seeks until the button is
        // released.
        if (SliderRect().adjusted(0, -6, 0, 6).contains(at) && m_state != kClosed) {
            m_sliderDrag = true;
            m_sliderX = at.x();
            update();
        }
        return;
    }
    m_zoom.Press(at, event->button() == Qt::LeftButton);
    RaiseMouse(event, event->button() == Qt::RightButton ? WM_RBUTTONDOWN : WM_LBUTTONDOWN);
}

void PlayBackControl::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (m_sliderDrag) {
        m_sliderX = at.x();
        update();
        return;
    }
    if (m_zoom.Move(at, PictureRect(), false)) {
        PushView();
        update();
    }
    RaiseMouse(event, WM_MOUSEMOVE);
}

void PlayBackControl::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (m_sliderDrag) {
        m_sliderDrag = false;
        const int32_t seconds = SliderSeconds(at.x());
        // A stream can only be sought by its source, so the owner is asked; a file is sought here.
        if (m_stream)
            RaiseCommand(kCmdSeek, seconds);
        else
            SetPlaySeconds(1, seconds);
        update();
        return;
    }
    // The zoom hears of the release even over the bar, so a drag begun on the picture ends there
    // too; the owner only hears of releases on the picture.
    if (m_zoom.Release(at, PictureRect(), false)) {
        PushView();
        update();
    }
    if (at.y() < height() - BarHeight())
        RaiseMouse(event, event->button() == Qt::RightButton ? WM_RBUTTONUP : WM_LBUTTONUP);
}

void PlayBackControl::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this in place of the second press, so the owner sees down, up, double click, up,
    // the order Windows uses.
    if (event->position().y() < height() - BarHeight())
        RaiseMouse(event, event->button() == Qt::RightButton ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK);
}
