// Small skinned widgets: the slider's slices of the bar picture, the group
// box frame and caption, the transparent static's text flags, the pale
// static, the picture button, DrawImagePart, and the skin drawer.
#include "ui/gdip_button.h"
#include "ui/image/ximage.h"
#include "ui/skin_draw.h"
#include "ui/skin_widgets.h"
#include "ui_test_util.h"
#include "tests/support/pipe_trap.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>

namespace {

// A bar picture whose columns tell the slices apart: column 0 red, 13 green,
// 23..31 blue, 14 and 32 (the neighbours a wrong crop would take) yellow.
std::string WriteBar(const QTemporaryDir& dir)
{
    // Column 12 keeps the black fill and column 14 is yellow, so a crop of column 13 that is off
    // by one either way shows a colour other than green.
    QImage bar(40, 12, QImage::Format_RGB32);
    bar.fill(Qt::black);
    QPainter p(&bar);
    p.fillRect(QRect(0, 0, 1, 12), QColor(255, 0, 0));
    p.fillRect(QRect(1, 0, 1, 12), QColor(255, 255, 0));
    p.fillRect(QRect(13, 0, 1, 12), QColor(0, 255, 0));
    p.fillRect(QRect(14, 0, 1, 12), QColor(255, 255, 0));
    p.fillRect(QRect(23, 0, 9, 12), QColor(0, 0, 255));
    p.fillRect(QRect(32, 0, 1, 12), QColor(255, 255, 0));
    // The painter has to let go of the image before it is saved. Whether the save worked shows in
    // the callers, which assert on loading the returned path. That path is good for as long as the
    // caller's QTemporaryDir lives, since its destructor removes the folder.
    p.end();
    const std::string path = dir.filePath(QStringLiteral("bar.bmp")).toStdString();
    bar.save(QString::fromStdString(path), "BMP");
    return path;
}

// Goes through QRgb, whose alpha this QColor constructor ignores, so the result is opaque and
// compares equal to a plain QColor(r, g, b). The caller keeps x and y inside the image.
QColor At(const QImage& img, int x, int y)
{
    return QColor(img.pixel(x, y));
}

// Reports a channel from the left edge to the right edge, four pixels high around the middle, so
// that no strip is left beside the channel for column 0 to fill.
class FullChannelSlider : public CSkinSlider {
public:
    void GetChannelRect(CRect* rect) const override { *rect = CRect(0, height() / 2 - 2, width(), height() / 2 + 2); }
};

TEST(SkinSlider, PaintsTheSlicesOfTheBar)
{
    QTemporaryDir dir;
    CSkinSlider slider;
    EXPECT_FALSE(slider.HasBarBitmap()); // no Images folder beside the test
    ASSERT_TRUE(slider.LoadBarBitmap(WriteBar(dir).c_str()));
    slider.setRange(0, 100);
    slider.setValue(50);
    slider.resize(200, 20);
    CRect channel, thumb;
    slider.GetChannelRect(&channel);
    slider.GetThumbRect(&thumb);
    // The margin works out at 8 pixels: the channel runs from 8 to 192 in a control 200 wide, and
    // the value 50 of 0..100 puts the thumb's centre halfway between, at 100.
    EXPECT_EQ(channel.left, CSkinSlider::kChannelMargin);
    EXPECT_EQ(channel.right, 200 - CSkinSlider::kChannelMargin);
    EXPECT_EQ(thumb.Width(), CSkinSlider::kThumbWidth);
    EXPECT_EQ(thumb.CenterPoint().x, 100);

    const QImage shot = slider.grab().toImage();
    // Column 0 beside the channel, column 13 along it, 23..31 on the thumb;
    // no neighbouring column ever shows.
    EXPECT_EQ(At(shot, 2, 10), QColor(255, 0, 0));
    EXPECT_EQ(At(shot, 197, 10), QColor(255, 0, 0));
    EXPECT_EQ(At(shot, 30, 10), QColor(0, 255, 0));
    // Row 3 is sampled as well as row 10, so the green slice has to reach above the middle of the
    // control too.
    EXPECT_EQ(At(shot, 170, 3), QColor(0, 255, 0));
    EXPECT_EQ(At(shot, thumb.CenterPoint().x, 10), QColor(0, 0, 255));
    for (int x = 0; x < shot.width(); ++x)
        ASSERT_NE(At(shot, x, 10), QColor(255, 255, 0)) << x;

    // With the thumb hidden, the spot that was blue shows the channel's green. grab() paints on
    // the spot, so no event loop is needed between the two steps.
    slider.ShowThumb(FALSE);
    EXPECT_EQ(At(slider.grab().toImage(), thumb.CenterPoint().x, 10), QColor(0, 255, 0));
}

TEST(SkinSlider, AChannelAcrossTheWholeControlPaintsNoColumnZero)
{
    QTemporaryDir dir;
    FullChannelSlider slider;
    ASSERT_TRUE(slider.LoadBarBitmap(WriteBar(dir).c_str()));
    slider.resize(120, 16);
    // The thumb is hidden because its blue slice would otherwise break the run of green that the
    // loop expects across the whole row.
    slider.ShowThumb(FALSE);
    const QImage shot = slider.grab().toImage();
    for (int x = 0; x < shot.width(); ++x)
        ASSERT_EQ(At(shot, x, 8), QColor(0, 255, 0)) << x;
}

TEST(SkinSlider, ShowThumbRepaintsOnlyOnAChange)
{
    QTemporaryDir dir;
    CSkinSlider slider;
    ASSERT_TRUE(slider.LoadBarBitmap(WriteBar(dir).c_str()));
    slider.resize(100, 20);
    slider.show();
    // Lets the paints caused by show() happen before the count is read; one arriving later would
    // be taken for an effect of ShowThumb.
    QCoreApplication::processEvents();
    const int before = slider.PaintCount();
    slider.ShowThumb(TRUE);
    EXPECT_EQ(slider.PaintCount(), before);
    slider.ShowThumb(FALSE);
    // No events are processed between the call and this check, so ShowThumb has to paint before it
    // returns. A merely scheduled update would leave the count at its old value.
    EXPECT_EQ(slider.PaintCount(), before + 1);
    EXPECT_FALSE(slider.IsThumbShown());
}

TEST(SkinSlider, DraggingTheThumbMovesTheValue)
{
    QTemporaryDir dir;
    CSkinSlider slider;
    ASSERT_TRUE(slider.LoadBarBitmap(WriteBar(dir).c_str()));
    slider.setRange(0, 86400);
    slider.resize(408, 20); // a channel of 392 pixels
    slider.show();
    CRect thumb;
    slider.GetThumbRect(&thumb);
    // Pressing at the thumb's centre leaves no offset between pointer and thumb to carry into the
    // value worked out at release.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(thumb.CenterPoint().x, 10), QPointF(), Qt::LeftButton,
                      Qt::LeftButton, {});
    QApplication::sendEvent(&slider, &press);
    EXPECT_TRUE(slider.isSliderDown());
    // No move event comes between, so the release itself has to set the value from its position.
    // The channel starts at 8, and 196 is half of its 392 pixels, which gives half of 86400, or
    // 43200. The empty button set is what Qt reports once the last button is up.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(8 + 196, 10), QPointF(), Qt::LeftButton, {}, {});
    QApplication::sendEvent(&slider, &release);
    EXPECT_FALSE(slider.isSliderDown());
    EXPECT_EQ(slider.value(), 43200);
}

TEST(DrawImagePart, UsesExactlyTheSourceRectangle)
{
    QTemporaryDir dir;
    CxImage bar;
    ASSERT_TRUE(bar.Load(WriteBar(dir).c_str(), CXIMAGE_FORMAT_BMP));
    QImage target(50, 10, QImage::Format_RGB32);
    target.fill(Qt::white);
    QPainter p(&target);
    // One column is stretched over 50 pixels, so sampling that blends in columns 12 or 14 would
    // tint the ends with black or yellow. The loop below therefore checks every x.
    EXPECT_EQ(DrawImagePart(&bar, &p, 0, 0, 50, 10, 13, 0, 1, 12), 0);
    // A null picture gives the same return value of 0, so the result does not tell the two cases
    // apart. The pixels checked below show that this call left the green in place.
    EXPECT_EQ(DrawImagePart(nullptr, &p, 0, 0, 50, 10, 13, 0, 1, 12), 0);
    p.end();
    for (int x = 0; x < 50; ++x)
        ASSERT_EQ(At(target, x, 5), QColor(0, 255, 0)) << x;
}

TEST(TGroupBox, CaptionPlacesAndFrame)
{
    CTGroupBox box;
    box.resize(200, 80);
    box.setTitle(QStringLiteral("Storage"));
    const QFontMetrics fm(box.font());
    // The caption's width counts one blank on either side of the title, which is the room kept
    // free in the frame's top line.
    const int cw = fm.horizontalAdvance(QStringLiteral(" Storage "));
    int x1 = 0, x2 = 0;
    box.GetCaptionSpan(&x1, &x2);
    EXPECT_EQ(x1, 10);
    EXPECT_EQ(x2, 10 + cw);
    box.SetStyle(BS_RIGHT);
    box.GetCaptionSpan(&x1, &x2);
    // The last column is 199, so a right-aligned caption ends at 189, with the same inset of 10 as
    // on the left.
    EXPECT_EQ(x2, 199 - 10);
    box.SetStyle(BS_CENTER);
    box.GetCaptionSpan(&x1, &x2);
    EXPECT_EQ(x1, (200 - cw) / 2);

    // An empty caption still leaves a gap of two blanks in the top line.
    box.SetStyle(0);
    box.setTitle(QString());
    box.GetCaptionSpan(&x1, &x2);
    EXPECT_EQ(x2 - x1, fm.horizontalAdvance(QStringLiteral("  ")));
    // The top line runs through the middle of the caption's height, so both samples are taken
    // there: x = 5 lies before the caption's start at 10, the other in the centre of its gap.
    const int y = fm.height() / 2;
    const QImage shot = box.grab().toImage();
    EXPECT_EQ(At(shot, 5, y), QColor(160, 160, 160));          // the etched line
    EXPECT_NE(At(shot, (x1 + x2) / 2, y), QColor(160, 160, 160)); // the gap

    // Flat: a black frame.
    box.SetStyle(BS_FLAT);
    // Column 0 at half the box's height lies on the left side of the frame, well away from the
    // caption.
    EXPECT_EQ(At(box.grab().toImage(), 0, 40), QColor(0, 0, 0));
}

TEST(TGroupBox, DisabledCaptionIsGreyed)
{
    QWidget host;
    host.setAutoFillBackground(true);
    // Qt derives the other colours from this light one, which makes enabled text dark enough for
    // the threshold in hasDark.
    host.setPalette(QPalette(QColor(240, 240, 240)));
    auto* box = new CTGroupBox(&host);
    box->setGeometry(0, 0, 200, 60);
    box->setTitle(QStringLiteral("WWWWWW"));
    // Looks through the caption's span, one text line high, for a pixel whose brightest channel is
    // below 60. The wide letters of the title give plenty of strokes to find. The span is asked
    // for at each call, so it follows the box's current state.
    auto hasDark = [&](const QImage& img) {
        int x1 = 0, x2 = 0;
        box->GetCaptionSpan(&x1, &x2);
        for (int y = 0; y < QFontMetrics(box->font()).height(); ++y)
            for (int x = x1; x < x2; ++x)
                if (QColor(img.pixel(x, y)).value() < 60)
                    return true;
        return false;
    };
    EXPECT_TRUE(hasDark(box->grab().toImage()));
    box->setEnabled(false);
    EXPECT_FALSE(hasDark(box->grab().toImage()));
}

TEST(TransparentStatic, StyleBitsGiveTheTextFlags)
{
    struct Case {
        DWORD style;
        int flags;
    };
    const int mn = Qt::TextShowMnemonic;
    // Horizontal alignment changes nothing else, while SS_CENTERIMAGE swaps wrapping for a single
    // centred line. The two ellipsis styles also drop wrapping, and SS_NOPREFIX takes away the
    // mnemonic flag, with or without an ellipsis style.
    const Case cases[] = {
        {0, Qt::AlignLeft | Qt::AlignTop | mn | Qt::TextWordWrap},
        {SS_CENTER, Qt::AlignHCenter | Qt::AlignTop | mn | Qt::TextWordWrap},
        {SS_RIGHT, Qt::AlignRight | Qt::AlignTop | mn | Qt::TextWordWrap},
        {SS_CENTERIMAGE, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | mn},
        {SS_NOPREFIX, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap},
        {SS_ENDELLIPSIS, Qt::AlignLeft | Qt::AlignTop | mn},
        {SS_PATHELLIPSIS | SS_NOPREFIX, Qt::AlignLeft | Qt::AlignTop},
    };
    CTransparentStatic s;
    for (const Case& c : cases) {
        s.SetStyle(c.style);
        EXPECT_EQ(s.TextFlags(), c.flags) << std::hex << c.style;
    }
    // Left unset on purpose of the call order: it is read after ElideMode has returned true, and
    // not after the last call, which returns false because a style of 0 asks for no shortening.
    Qt::TextElideMode mode;
    s.SetStyle(SS_PATHELLIPSIS);
    ASSERT_TRUE(s.ElideMode(&mode));
    EXPECT_EQ(mode, Qt::ElideMiddle);
    s.SetStyle(SS_WORDELLIPSIS);
    ASSERT_TRUE(s.ElideMode(&mode));
    s.SetStyle(0);
    EXPECT_FALSE(s.ElideMode(&mode));
}

TEST(TransparentStatic, DrawsOnWhateverIsBehind)
{
    QWidget host;
    host.setAutoFillBackground(true);
    host.setPalette(QPalette(QColor(0, 128, 0)));
    host.resize(100, 30);
    auto* s = new CTransparentStatic(&host);
    s->setGeometry(0, 0, 100, 30);
    s->SetTextW(L"x");
    s->PaintText();
    const QImage shot = host.grab().toImage();
    // The sample is near the lower right corner, far from the single letter at the top left, so it
    // shows the host's green through the static.
    EXPECT_EQ(At(shot, 90, 25), QColor(0, 128, 0));
    EXPECT_EQ(s->text(), QStringLiteral("x"));
}

TEST(SkinStatic, FillsPaleGreen)
{
    CSkinStatic s;
    s.resize(80, 20);
    s.setText(QStringLiteral("12:00"));
    // One pixel in from the lower right corner, clear of the left-hand text, so the fill is what
    // gets sampled.
    EXPECT_EQ(At(s.grab().toImage(), 78, 18), QColor(248, 255, 248));
}

TEST(XImageButton, StretchesItsPictureAndKeepsItsFont)
{
    CXImageButton b;
    b.resize(136, 31);
    const std::string tab2 = BinDir() + "Images/tab2.png";
    ASSERT_TRUE(QFile::exists(QString::fromStdString(tab2)));
    b.SetImagePath(tab2.c_str());
    QImage pic(QString::fromStdString(tab2));
    const QImage shot = b.grab().toImage();
    // No caption has been set yet, so the pixel comes from the picture alone. scaled() ignores the
    // aspect ratio by default, as the button's stretching has to.
    EXPECT_EQ(At(shot, 68, 20), QColor(pic.scaled(136, 31).pixel(68, 20)));
    // The caption font does not follow the dialog's.
    QFont big = b.font();
    big.setPointSize(30);
    b.setFont(big);
    EXPECT_EQ(CXImageButton::CaptionFont().pointSize(), 11);
    b.SetButtonTextW(L"Video View");
    b.SetTextColor(kSelectedCaptionColor);
    EXPECT_EQ(b.text(), QStringLiteral("Video View"));
    // A missing picture leaves the button unpainted but for the caption.
    b.SetImagePath("/nonexistent/tab2.png");
    // Nothing is compared here: grab() makes the button paint with the missing picture, and
    // getting through that is the check.
    b.grab();
}

TEST(GdiManger, DrawsFilesStretchedOrAtTheirSizeAndIgnoresMissingOnes)
{
    QTemporaryDir dir;
    QImage pic(4, 2, QImage::Format_RGB32);
    pic.fill(QColor(0, 0, 255));
    pic.setPixel(0, 0, qRgb(255, 0, 0));
    const QString path = dir.filePath(QStringLiteral("p.png"));
    ASSERT_TRUE(pic.save(path));
    QImage target(40, 40, QImage::Format_RGB32);
    target.fill(Qt::white);
    CGdiManger gdi;
    {
        // The inner block ends the painter before the target's pixels are read. The same pattern
        // returns below.
        QPainter p(&target);
        gdi.DrawImageFile("/no/such/file.png", CRect(0, 0, 40, 40), &p);
        gdi.DrawImageFile(path.toUtf8().constData(), CRect(0, 0, 40, 40), nullptr);
    }
    EXPECT_EQ(At(target, 20, 20), QColor(Qt::white));
    {
        QPainter p(&target);
        gdi.DrawImageFile(path.toUtf8().constData(), CRect(0, 0, 40, 20), &p);
        gdi.DrawImageFileAt(path.toUtf8().constData(), 10, 30, &p);
    }
    // The 4 x 2 picture grows tenfold both ways, so its red pixel covers 0..9 and this point falls
    // on source pixel (3, 1), which is blue.
    EXPECT_EQ(At(target, 30, 15), QColor(0, 0, 255)); // stretched to 40 x 20
    EXPECT_EQ(At(target, 30, 25), QColor(Qt::white));
    EXPECT_EQ(At(target, 10, 30), QColor(255, 0, 0)); // at its own size
    // Drawn at (10, 30) in its own size, the picture takes columns 10 to 13, so 14 is the first
    // one left untouched.
    EXPECT_EQ(At(target, 14, 30), QColor(Qt::white));
    // Backslash paths work as the callers write them.
    const std::string win = (dir.path() + QStringLiteral("\\p.png")).toStdString();
    target.fill(Qt::white);
    {
        QPainter p(&target);
        gdi.DrawImageFileAt(win.c_str(), 0, 0, &p);
    }
    EXPECT_EQ(At(target, 0, 0), QColor(255, 0, 0));

    wchar_t* w = CGdiManger::AnsiToWide("图像");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), L"图像");
    // The wide text comes in an array that the caller owns and frees with delete[]; a null input
    // gives null, with nothing to free.
    delete[] w;
    EXPECT_EQ(CGdiManger::AnsiToWide(nullptr), nullptr);
}

TEST(GdiManger, ReusesADecodedPictureUntilItsFileChanges)
{
    // A background painted on every repaint is decoded once; a file changed
    // in place, replaced, or written moments ago is read again.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bk.png"));
    const auto write = [&](QColor c, int ageSeconds) {
        QImage pic(8, 8, QImage::Format_RGB32);
        pic.fill(c);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));  // same file, in place
        ASSERT_TRUE(pic.save(&f, "PNG"));
        f.close();
        if (ageSeconds > 0) {
            // The time is set back in a second opening, after the content has been written and
            // closed, because writing would stamp the file with the present again. ReadWrite keeps
            // the content.
            const QDateTime when = QDateTime::currentDateTime().addSecs(-ageSeconds);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
        }
    };
    const auto draw = [&] {
        QImage target(8, 8, QImage::Format_RGB32);
        target.fill(Qt::white);
        QPainter p(&target);
        // A new CGdiManger is made for each paint, so a picture can be reused only if decoded
        // pictures outlive the object that loaded them.
        CGdiManger().DrawImageFile(path.toUtf8().constData(), CRect(0, 0, 8, 8), &p);
        p.end();
        return At(target, 4, 4);
    };
    struct Step {
        const char* what;
        QColor colour;
        int age;      // seconds; 0: written now
        bool write;
        int decodes;  // new decodes this step's two paints cost
    };
    // Two paints of an unchanged old file cost one decode, then none when it is painted again. The
    // rewrite moves the file's time from 3600 to 1800 seconds ago, which costs one more. A file
    // stamped with the present is decoded for both paints, hence 2.
    const Step steps[] = {
        {"an old file", QColor(255, 0, 0), 3600, true, 1},
        {"painted again", QColor(255, 0, 0), 0, false, 0},
        {"rewritten in place", QColor(0, 0, 255), 1800, true, 1},
        {"just written", QColor(0, 255, 0), 0, true, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.write)
            write(s.colour, s.age);
        // The counter is a running total that other drawing also raises, so the difference across
        // the two paints is what counts.
        const int64_t before = CGdiManger::PicturesDecoded();
        EXPECT_EQ(draw(), s.colour);
        EXPECT_EQ(draw(), s.colour);
        EXPECT_EQ(CGdiManger::PicturesDecoded() - before, s.decodes);
    }
    QFile::remove(path);
    // The last picture drawn was green, so white proves that no kept copy stands in for the
    // removed file.
    EXPECT_EQ(draw(), QColor(Qt::white));  // gone: nothing drawn, nothing kept
}

TEST(XMemDC, CollectsDrawingAndCopiesItAtTheEnd)
{
    QImage target(20, 20, QImage::Format_RGB32);
    target.fill(QColor(0, 255, 0));
    QPainter p(&target);
    {
        // The drawing is copied to the target when this object goes out of scope, which is why the
        // block closes before the red is looked for.
        CXMemDC mem(&p, CRect(5, 5, 15, 15), TRUE);
        ASSERT_TRUE(mem.IsMemDC());
        mem->fillRect(QRect(5, 5, 5, 10), Qt::red); // the target's coordinates
        EXPECT_EQ(At(target, 6, 6), QColor(0, 255, 0)); // nothing reached the target yet
    }
    {
        // This one also ends before the final checks, so they show that covering the whole device
        // leaves the red area as it was.
        CXMemDC whole(&p); // an empty area covers the whole device
        EXPECT_EQ(whole.GetRect(), CRect(0, 0, 20, 20));
    }
    p.end();
    EXPECT_EQ(At(target, 6, 6), QColor(255, 0, 0));
    // x = 12 is inside the buffered area 5..15 but right of the red fill, which stops at 9.
    // Without the target's content copied in at the start, the copy back would overwrite the green
    // here.
    EXPECT_EQ(At(target, 12, 6), QColor(0, 255, 0)); // copied first, kept
    EXPECT_EQ(At(target, 2, 2), QColor(0, 255, 0));
}

TEST(BitmapResource, LoadsCompiledPicturesOnly)
{
    CGdiPlusBitmapResource bmp;
    EXPECT_TRUE(bmp.Load(177, "PNG"));
    ASSERT_NE(bmp.GetBitmap(), nullptr);
    EXPECT_EQ(bmp.GetBitmap()->size(), QSize(22, 22));
    EXPECT_TRUE(bmp.Load("#131", "PNG"));
    EXPECT_EQ(bmp.GetBitmap()->size(), QSize(61, 22)); // the first one was released
    // The address merely serves as a module handle other than the default. The failed load also
    // drops the picture held from before, so GetBitmap() gives null and not the 61 x 22 one.
    EXPECT_FALSE(bmp.Load(177, "PNG", &bmp));         // another module holds no pictures
    EXPECT_EQ(bmp.GetBitmap(), nullptr);
    // A name without the leading # is not taken as a number and matches no picture, and neither
    // does the unused number 1 below.
    EXPECT_FALSE(bmp.Load("tab1", "PNG"));
    EXPECT_FALSE(bmp.Load(1, "PNG"));
    EXPECT_TRUE(bmp.Load(143, "BITMAP"));
}

TEST(Cursors, FilesCarryTheirHotSpots)
{
    struct Case {
        const char* name;
        int x, y;
    };
    for (const Case c : {Case{"big.cur", 12, 12}, Case{"small.cur", 12, 12}, Case{"hand.cur", 16, 16},
                         Case{"aero_arrow.cur", 1, 1}}) {
        const QCursor cur = LoadCursorFromFile((BinDir() + "Images\\" + c.name).c_str());
        // The shape tells a cursor built from the file from the plain arrow returned when loading
        // fails.
        EXPECT_EQ(cur.shape(), Qt::BitmapCursor) << c.name;
        EXPECT_EQ(cur.hotSpot(), QPoint(c.x, c.y)) << c.name;
        EXPECT_EQ(cur.pixmap().size(), QSize(32, 32)) << c.name;
    }
    EXPECT_EQ(LoadCursorFromFile("/no/such.cur").shape(), Qt::ArrowCursor);
    // A pipe in a skin file's place is passed over, never waited on.
    QTemporaryDir dir;
    const std::string pipe = dir.path().toStdString() + "/hand.cur";
    // Opening a pipe for reading normally blocks until a writer turns up, so a loader that simply
    // opened this path could hang the interface.
    ASSERT_TRUE(qelmtest::MakePipe(pipe));
    ASSERT_TRUE(qelmtest::FinishesWithoutWaitingOn(pipe, [&] {
        EXPECT_EQ(LoadCursorFromFile(pipe.c_str()).shape(), Qt::ArrowCursor);
        QImage target(40, 40, QImage::Format_RGB32);
        target.fill(Qt::white);
        QPainter p(&target);
        CGdiManger gdi;
        // The second loader gets the same pipe. The target is not examined; the call has to
        // return.
        gdi.DrawImageFile(pipe.c_str(), CRect(0, 0, 40, 40), &p);
    }));
}

} // namespace
