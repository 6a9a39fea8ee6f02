// The clip cutting dialog: source and output choice, the time range, and the
// copy of the range's chunks from the reader into a new clip.
#include "media/clip_cut_dlg.h"

#include "controls/avi/avi_file.h"
#include "core/helpers.h"
#include "core/log.h"
#include "media/avi_reader.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Lets the operator pick a recording, a folder and a time range, and copies that range into a new
// AVI file chunk by chunk, without decoding. A source path is stored by SetSourceFile and then
// checked by LoadSource, which fills in folder, duration and range from it. The Cut button reads
// folder and range back from the controls, limits them to the duration and hands them to CutFile,
// which joins a reader to a writer. The pickers made in CreateControls must exist before
// OnInitDialog sets them.
constexpr size_t kMaxPath = 259;

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The pickers hold a time of day that is read here as an offset into the recording: 01:02:03 gives
// 3723.
int Seconds(const QTimeEdit* t)
{
    const QTime v = t->time();
    return v.hour() * 3600 + v.minute() * 60 + v.second();
}

QTime TimeOfDay(int seconds)
{
    // QTime is invalid from 24 hours on, so longer values wrap: 90061 s becomes 3661 and shows as
    // 01:01:01.
    seconds %= 86400;
    return QTime(seconds / 3600, seconds / 60 % 60, seconds % 60);
}

} // namespace

// Cancel has no entry here; its click is connected directly in CreateControls.
BEGIN_MESSAGE_MAP(CCropDlg, CDialog)
    ON_BN_CLICKED(CCropDlg::IDC_BTN_BROWSE_SRC, &CCropDlg::OnBnClickedBtnBrowseSrc)
    ON_BN_CLICKED(CCropDlg::IDC_BTN_BROWSE_DIR, &CCropDlg::OnBnClickedBtnBrowseDir)
    ON_BN_CLICKED(CCropDlg::IDC_BTN_CUT, &CCropDlg::OnBnClickedBtnCut)
END_MESSAGE_MAP()

CCropDlg::CCropDlg(CWnd* pParent) : CDialog(IDD, pParent) {}

CCropDlg::~CCropDlg()
{
    // Still null when no message was shown, which delete accepts.
    delete m_pMsgDlg;
}

namespace {
// Widens the caption column to the longest text and moves the fields right by the same amount.
// Positions are computed from the fixed template numbers, not from the present ones, so a second
// call does not add to the shift.
void LayOutLabelColumn(CCropDlg& dlg)
{
    // The fields start a reading gap right of the widest caption (the
    // template's place at least); the path fields keep their right ends
    // beside their buttons.
    using D = CCropDlg;
    constexpr UINT kLabels[] = {D::IDC_STATIC_PATH, D::IDC_STATIC_DURATION, D::IDC_STATIC_OUTDIR, D::IDC_STATIC_START,
                                D::IDC_STATIC_END};
    constexpr UINT kPathFields[] = {D::IDC_EDIT_SRC, D::IDC_EDIT_OUTDIR};
    constexpr UINT kOtherFields[] = {D::IDC_STATIC_DURATION_VALUE, D::IDC_TIME_START, D::IDC_TIME_END};
    constexpr int kLabelX = 22, kLabelW = 80, kFieldX = 104;
    int need = 0;
    for (UINT id : kLabels)
        need = std::max(need, qelm::TextWidthNeeded(dlg.GetDlgItem(id)));
    // Captions that end early enough give a negative value, which max turns into 0, so fields stay
    // at 104 or move right.
    const int shift = std::max(0, kLabelX + need + qelm::kCaptionGap - kFieldX);
    const int labelW = std::max(kLabelW, need);
    for (UINT id : kLabels) {
        QWidget* l = dlg.GetDlgItem(id);
        l->setGeometry(kLabelX, l->y(), labelW, l->height());
    }
    for (UINT id : kPathFields) {
        QWidget* f = dlg.GetDlgItem(id);
        // QRect::right() is x + width - 1, hence the + 1 below. A field at 104 of width 260 has
        // right 363; a shift of 20 leaves 364 - 104 - 20 = 240, and the right end stays put.
        const int right = f->geometry().right();
        f->setGeometry(kFieldX + shift, f->y(), right + 1 - kFieldX - shift, f->height());
    }
    for (UINT id : kOtherFields)
        dlg.GetDlgItem(id)->move(kFieldX + shift, dlg.GetDlgItem(id)->y());
}
} // namespace

int CCropDlg::SetSourceFile(const char* path)
{
    // A refused path leaves the earlier source in place. The file itself is not looked at until
    // LoadSource.
    if (!path || !*path || strlen(path) > kMaxPath)
        return -1;
    m_strSource = path;
    return 0;
}

void CCropDlg::CreateControls()
{
    resize(420, 300);
    // Each helper tags its widget with the control id, by which GetDlgItem and SetDlgItemText find
    // it later. Captions are set in OnInitDialog.
    auto label = [this](UINT id, int x, int y, int w, int h) {
        auto* l = new QLabel(this);
        l->setGeometry(x, y, w, h);
        qelm::SetControlId(l, id);
        return l;
    };
    auto button = [this](UINT id, int x, int y, int w, int h) {
        auto* b = new QPushButton(this);
        b->setGeometry(x, y, w, h);
        qelm::SetControlId(b, id);
        return b;
    };
    auto edit = [this](UINT id, int x, int y, int w, int h) {
        auto* e = new QLineEdit(this);
        e->setGeometry(x, y, w, h);
        qelm::SetControlId(e, id);
        return e;
    };
    auto picker = [this](UINT id, int x, int y) {
        auto* t = new QTimeEdit(this);
        t->setGeometry(x, y, 110, 24);
        t->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        qelm::SetControlId(t, id);
        return t;
    };

    // The group box is a sibling of the controls inside its frame, not their parent, so their
    // coordinates are the dialog's. Being created first, it lies beneath them.
    auto* src = new QGroupBox(this);
    src->setGeometry(10, 8, 400, 92);
    qelm::SetControlId(src, IDC_STATIC_SRC_GROUP);
    label(IDC_STATIC_PATH, 22, 32, 80, 24);
    // Read-only, so that a source can come in only through SetSourceFile and the check in
    // LoadSource. The output folder below may be typed and is read back at the cut.
    edit(IDC_EDIT_SRC, 104, 32, 260, 24)->setReadOnly(true);
    button(IDC_BTN_BROWSE_SRC, 370, 32, 30, 24)->setText(QStringLiteral("..."));
    label(IDC_STATIC_DURATION, 22, 64, 80, 24);
    label(IDC_STATIC_DURATION_VALUE, 104, 64, 120, 24);

    auto* dst = new QGroupBox(this);
    dst->setGeometry(10, 108, 400, 124);
    qelm::SetControlId(dst, IDC_STATIC_DST_GROUP);
    label(IDC_STATIC_OUTDIR, 22, 132, 80, 24);
    edit(IDC_EDIT_OUTDIR, 104, 132, 260, 24);
    button(IDC_BTN_BROWSE_DIR, 370, 132, 30, 24)->setText(QStringLiteral("..."));
    label(IDC_STATIC_START, 22, 164, 80, 24);
    m_pStart = picker(IDC_TIME_START, 104, 164);
    label(IDC_STATIC_END, 22, 196, 80, 24);
    m_pEnd = picker(IDC_TIME_END, 104, 196);

    button(IDC_BTN_CUT, 230, 252, 80, 28);
    auto* cancel = button(IDCANCEL, 320, 252, 80, 28);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

BOOL CCropDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadResString(1531).c_str()); // "Cut"
    SetDlgItemText(IDC_BTN_CUT, LoadResString(1531).c_str()); // "Cut"
    SetDlgItemText(IDC_STATIC_SRC_GROUP, LoadResString(1532).c_str()); // "Source File"
    SetDlgItemText(IDC_STATIC_PATH, LoadResString(1533).c_str()); // "File Path"
    SetDlgItemText(IDC_STATIC_DURATION, LoadResString(1534).c_str()); // "File Duration"
    SetDlgItemText(IDC_STATIC_DST_GROUP, LoadResString(1535).c_str()); // "Target File"
    SetDlgItemText(IDC_STATIC_OUTDIR, LoadResString(1536).c_str()); // "Output Folder"
    SetDlgItemText(IDC_STATIC_START, LoadResString(1537).c_str()); // "Start Time"
    SetDlgItemText(IDC_STATIC_END, LoadResString(1538).c_str()); // "End Time"
    SetDlgItemText(IDCANCEL, LoadResString(222).c_str()); // "Cancel"
    SetDlgItemText(IDC_STATIC_DURATION_VALUE, "");
    m_pStart->setTime(QTime(0, 0, 0));
    m_pEnd->setTime(QTime(0, 0, 0));
    // Has to follow the captions above, whose text widths it measures.
    LayOutLabelColumn(*this);
    // Comes last because it overwrites the blank duration and the zero times when a source was set
    // before the dialog opened.
    LoadSource();
    return TRUE;
}

// Opening is the whole test: what the reader accepts can be cut. The reader is local, so no file
// stays open between this check and the cut.
bool CCropDlg::CanCut(const std::string& path)
{
    CReadAviFile reader;
    if (path.empty() || !reader.Open(path.c_str()))
        return false;
    reader.Close();
    return true;
}

void CCropDlg::ShowMsgId(unsigned id)
{
    // Created at the first message and kept for later ones; the destructor releases it.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    m_pMsgDlg->ShowMsg(LoadResString(id).c_str(), CResMsgDlg::MODE_INFO);
}

void CCropDlg::LoadSource()
{
    if (m_strSource.empty())
        return;
    // The dialog holds only what it can cut: a recording it cannot read
    // leaves it empty, and the operator is told why.
    if (!CanCut(m_strSource)) {
        QLOG(kLogError, "%s is no AVI recording, not taken", m_strSource.c_str());
        // Forgetting the path keeps a refused file from being taken for the source later on.
        m_strSource.clear();
        SetDlgItemText(IDC_EDIT_SRC, "");
        SetDlgItemText(IDC_STATIC_DURATION_VALUE, "");
        ShowMsgId(kStrAviOnly);
        return;
    }
    SetDlgItemText(IDC_EDIT_SRC, m_strSource.c_str());
    size_t slash = m_strSource.size();
    // Stops just behind the last separator, which stays part of the folder: "/rec/a.avi" ends with
    // slash at 5 and gives "/rec/".
    while (slash > 0 && !IsSeparator(m_strSource[slash - 1]))
        --slash;
    if (slash == 0)
        return;
    m_strOutDir = m_strSource.substr(0, std::min(slash, kMaxPath));
    SetDlgItemText(IDC_EDIT_OUTDIR, m_strOutDir.c_str());

    CReadAviFile reader;
    if (!reader.Open(m_strSource.c_str()))
        return;
    m_nDuration = reader.GetAllTime();
    reader.Close();
    char text[32];
    // 3725 s is shown as 01:02:05.
    snprintf(text, sizeof(text), "%02d:%02d:%02d", m_nDuration / 3600, m_nDuration / 60 % 60, m_nDuration % 60);
    SetDlgItemText(IDC_STATIC_DURATION_VALUE, text);
    m_pStart->setTime(QTime(0, 0, 0));
    // Together with the zero start this proposes the whole recording, as long as it is shorter
    // than a day.
    m_pEnd->setTime(TimeOfDay(m_nDuration));
}

void CCropDlg::SourceChosen(const std::string& path)
{
    SetDlgItemText(IDC_STATIC_DURATION_VALUE, "");
    if (SetSourceFile(path.c_str()) == 0)
        LoadSource();
}

void CCropDlg::OnBnClickedBtnBrowseSrc()
{
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("avi Files (*.avi)"));
    if (!path.isEmpty())
        SourceChosen(qelm::FromQ(path));
}

void CCropDlg::OnBnClickedBtnBrowseDir()
{
    const QString dir = QFileDialog::getExistingDirectory(this);
    if (dir.isEmpty())
        return;
    const std::string folder = qelm::FromQ(dir);
    // A folder that is too long is ignored, and the one chosen before stays.
    if (folder.size() > kMaxPath)
        return;
    m_strOutDir = folder;
    SetDlgItemText(IDC_EDIT_OUTDIR, m_strOutDir.c_str());
}

// Copies the chunks between two seconds from a reader to a writer and returns true only if the
// writer reports no failure and at least one video frame. The copy begins at the key frame the
// seek lands on, so the clip's first picture can be decoded without earlier ones.
bool CCropDlg::CutFile(const std::string& source, const std::string& outPath, int start, int end)
{
    CReadAviFile reader;
    if (!reader.Open(source.c_str())) {
        QLOG(kLogError, "cannot open %s", source.c_str());
        return false;
    }
    AviVideoDesc video{};
    AviAudioDesc audio{};
    reader.GetVideoInfo(&video);
    reader.GetAudioInfo(&audio);
    const bool withAudio = reader.GetMediaType() == CReadAviFile::kAudioVideo;

    CWriteAviFile writer("Crop");
    writer.SetFileName(GetTickCount(), outPath.c_str());
    writer.SetMediaParam(withAudio ? 1 : 0, end - start, &audio, &video);
    if (writer.Start() != 1) {
        QLOG(kLogError, "cannot create %s", outPath.c_str());
        return false;
    }
    // A failed seek skips the copy; the frame count is then still 0, and the check at the end
    // removes the new file.
    if (reader.SeekToTime(start) == 0) {
        std::vector<uint8_t> buffer(kCopyBufferSize);
        // Up to the key frame of the end second; a range that reaches the end
        // of the recording takes its last group of pictures too.
        const bool toTheEnd = end >= reader.GetAllTime();
        // GetCurTime gives -1 beyond the last key-table entry. In a 60 s recording with end 30,
        // the copy stops once t is 31 or -1. With end 60 a t of -1 keeps it going, and the
        // reader's end-of-data result breaks the loop.
        for (int t = reader.GetCurTime(); (t >= 0 && t <= end) || (t < 0 && toTheEnd); t = reader.GetCurTime()) {
            int isVideo = 0, isKey = 0;
            const int n = reader.ReadOneFrame(buffer.data(), kCopyBufferSize, &isVideo, &isKey);
            // The reader has already moved past such a chunk, so continuing makes progress instead
            // of meeting it again.
            if (n == -3)
                continue; // an oversized or damaged chunk was skipped
            if (n <= 0)
                break;
            if (isVideo)
                writer.WriteVideoFrame(isKey, buffer.data(), n);
            else
                writer.WriteAudioFrame(buffer.data(), n);
        }
    }
    writer.Stop();
    reader.Close();
    if (writer.Failed()) {
        QLOG(kLogError, "writing %s failed", outPath.c_str());
        return false;
    }
    // Reached when the seek failed or the range gave no picture, even if sound was copied.
    if (writer.VideoFrames() == 0) {
        QLOG(kLogError, "no frame of %s between %d and %d s", source.c_str(), start, end);
        unlink(outPath.c_str()); // a header alone is no clip
        return false;
    }
    return true;
}

void CCropDlg::OnBnClickedBtnCut()
{
    const std::string typed = GetDlgItemText(IDC_EDIT_OUTDIR);
    // The typed text wins over the browsed folder; if it is too long, the earlier folder is used.
    if (typed.size() <= kMaxPath)
        m_strOutDir = typed;
    int start = Seconds(m_pStart);
    int end = Seconds(m_pEnd);
    // Brings the range inside the recording: for 60 s, pickers at 75 and 90 become 59 and 60,
    // which leaves the last second.
    if (start >= m_nDuration)
        start = m_nDuration - 1;
    if (end > m_nDuration)
        end = m_nDuration;
    // The length test also catches a duration of 0, when no source is loaded: start becomes -1 and
    // end 0, which passes the first test, but 1 is more than 0.
    if (start >= end || end - start > m_nDuration || m_strOutDir.empty())
        return;

    const std::tm now = qelm::LocalNow();
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding makes the
    // names sort by time.
    snprintf(name, sizeof(name), "crop_%d%02d%02d_%02d%02d%02d.avi", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
             now.tm_hour, now.tm_min, now.tm_sec);
    std::string out = m_strOutDir;
    // back() needs a non-empty string, which the check above ensures. "/rec" gets a slash, "/rec/"
    // stays.
    if (!IsSeparator(out.back()))
        out += '/';
    out += name;

    if (!CutFile(m_strSource, out, start, end))
        return;
    // Set after a successful cut only, so a failed one leaves the name of the clip before it.
    m_strLastClip = out;
    ShowMsgId(1502); // "Done"
}
