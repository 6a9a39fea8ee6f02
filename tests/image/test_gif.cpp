// Tests of the GIF decoder: generated files for each variant (depths,
// interlacing, frames, transparency, true-colour GIFs, odd screens) checked at
// chosen pixels and against Qt's reader, and broken streams that must decode
// what they can without writing outside the image.
#include "image_files.h"
#include "ui/image/ximagif.h"
#include "ui/image/ximage.h"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace imgtest;

namespace {

// Fills the pixels row by row from the top, asking index for coordinates relative to the frame,
// not to the screen. The order of the calls is fixed, which a generator with its own running state
// relies on. Each index is cut to a byte, so index should return 0 to 255. The remaining fields
// keep their defaults until the caller sets them.
GifFrame Frame(int left, int top, int w, int h, const std::function<int(int, int)>& index)
{
    GifFrame f;
    f.left = left;
    f.top = top;
    f.width = w;
    f.height = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.pixels.push_back(static_cast<std::uint8_t>(index(x, y)));
    return f;
}

// Frame n of a GIF as Qt composes it.
QImage QtFrame(const Bytes& gif, int n)
{
    // The QBuffer below works on this byte array through a pointer, so data has to outlive both
    // the buffer and the reader.
    QByteArray data(reinterpret_cast<const char*>(gif.data()), static_cast<qsizetype>(gif.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "GIF");
    QImage img;
    // read() hands out the frames in sequence, so frame n takes n + 1 calls: n = 2 reads frames 0,
    // 1 and 2 and keeps the last. If a read fails, img becomes a null image.
    for (int i = 0; i <= n; ++i)
        img = reader.read();
    return img;
}

// The frame number has to be set before decoding, as it selects which picture the decoder
// composes. A failed decode is recorded with EXPECT and not ASSERT, because ASSERT can't be used
// in a function that returns a value; the caller's checks then still run on whatever img holds.
CxImage Decode(const Bytes& gif, long frame = 0)
{
    CxImage img;
    img.SetFrame(frame);
    EXPECT_TRUE(DecodeBytes(img, gif, CXIMAGE_FORMAT_GIF)) << img.LastErrorText();
    return img;
}

TEST(GifDecoder, Gif87aWithFourColours)
{
    GifSpec g;
    g.version = "GIF87a";
    g.width = 10;
    g.height = 10;
    g.globalTable = Palette(4, 7);
    // Mixing x * y into the index gives each of the first rows its own pattern, so a shifted or
    // swapped row doesn't match by chance.
    g.frames.push_back(Frame(0, 0, 10, 10, [](int x, int y) { return (x * y + x) % 4; }));
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file);
    EXPECT_EQ(img.GetWidth(), 10u);
    EXPECT_EQ(img.GetHeight(), 10u);
    // Four colours need 2 bits, but the image object has no 2-bit depth and goes up to 4.
    EXPECT_EQ(img.GetBpp(), 4);
    EXPECT_EQ(img.GetType(), CXIMAGE_FORMAT_GIF);
    EXPECT_EQ(img.GetFrameCount(), 1);
    EXPECT_EQ(img.GetTransIndex(), -1);
    // Image rows count from the bottom, so the top row of a 10-row picture is y 9. There the index
    // is (3 * 0 + 3) % 4 = 3.
    EXPECT_EQ(img.GetPixelIndex(3, 9), 3); // x 3, top row
    EXPECT_EQ(img.GetPixelIndex(3, 8), 2); // x 3, row 1 from the top: 3*1+3 = 6 -> 2
    EXPECT_EQ(CompareWithQt(img, QtDecode(file, "GIF")), "");
}

// One file per depth and size, pixels against Qt's reader.
struct GifCase {
    // Also becomes part of the test's name, where punctuation turns into underscores, so two cases
    // must differ in more than punctuation.
    const char* name;
    // Builds a new spec at each call, so the tests share no state.
    std::function<GifSpec()> make;
    // The depth expected of the decoded image, which is not the number of bits the colour table
    // needs: 4 and 8 colours are expected at 4 bits.
    int bpp;
    // Qt 6 puts the rows of interlaced images 3 or 4 rows high out of order
    // (the frame pixels are checked against the indices written either way).
    bool qtOracle = true;
};

std::vector<GifCase> GifCases()
{
    std::vector<GifCase> c;
    // A row of 11 one-bit pixels ends inside its second byte, with 5 bits left over. Pixels come
    // in equal pairs, and the pattern inverts from row to row.
    c.push_back({"two colours, odd width", [] {
                     GifSpec g;
                     g.width = 11;
                     g.height = 3;
                     g.globalTable = {{0, 0, 0}, {255, 255, 255}};
                     g.frames.push_back(Frame(0, 0, 11, 3, [](int x, int y) { return (x / 2 + y) % 2; }));
                     return g;
                 },
                 1});
    // With 9 pixels at two per byte, the last byte of a row holds a single pixel.
    c.push_back({"sixteen colours, odd width", [] {
                     GifSpec g;
                     g.width = 9;
                     g.height = 5;
                     g.globalTable = Palette(16, 4);
                     g.frames.push_back(Frame(0, 0, 9, 5, [](int x, int y) { return (x + 3 * y) % 16; }));
                     return g;
                 },
                 4});
    // Noise seldom repeats a string, so nearly each of the 10,800 pixels costs a code and adds an
    // entry. The 4,096 codes that GIF's 12-bit limit allows therefore run out more than once.
    c.push_back({"256 colours, the code table fills and clears", [] {
                     GifSpec g;
                     g.width = 120;
                     g.height = 90;
                     g.globalTable = Palette(256, 5);
                     // Starts from the same value whenever the spec is built, so the file is the
                     // same in each run. The lambda below changes v by reference, which works
                     // because Frame calls it before returning. The top byte of v gives the index,
                     // 0 to 255.
                     std::uint32_t v = 99;
                     g.frames.push_back(Frame(0, 0, 120, 90, [&](int, int) {
                         v = v * 1664525u + 1013904223u;
                         return static_cast<int>(v >> 24);
                     }));
                     return g;
                 },
                 8});
    // x + y runs from 0 to 258, so the index is 0, 1 or 2 and stays the same for up to 97 pixels
    // along a row. Such runs make single codes stand for longer and longer strings.
    c.push_back({"long runs (strings up to the table's longest)", [] {
                     GifSpec g;
                     g.width = 200;
                     g.height = 60;
                     g.globalTable = Palette(4, 6);
                     g.frames.push_back(Frame(0, 0, 200, 60, [](int x, int y) { return (x + y) / 97 % 4; }));
                     return g;
                 },
                 4});
    c.push_back({"interlaced, 16 rows", [] {
                     GifSpec g;
                     g.width = 4;
                     g.height = 16;
                     g.globalTable = Palette(16, 8);
                     // The index is the row number, so a row put in the wrong place shows which
                     // row it was.
                     GifFrame f = Frame(0, 0, 4, 16, [](int, int y) { return y; });
                     f.interlaced = true;
                     g.frames.push_back(f);
                     return g;
                 },
                 4});
    // GIF passes start at rows 0, 4, 2 and 1. With 3 rows the one starting at row 4 is empty and
    // must be skipped without using up a line of data: the stream carries rows 0, 2, 1. The
    // closing false turns off the comparison with Qt for this case.
    c.push_back({"interlaced, 3 rows (passes 1 and 2 start below)", [] {
                     GifSpec g;
                     g.width = 5;
                     g.height = 3;
                     g.globalTable = Palette(4, 9);
                     GifFrame f = Frame(0, 0, 5, 3, [](int x, int y) { return (x + y) % 4; });
                     f.interlaced = true;
                     g.frames.push_back(f);
                     return g;
                 },
                 4, false});
    // The stream carries rows 0, 4, 2, 1, 3. The pass that starts at row 4 consists of that single
    // row, the last one of the image.
    c.push_back({"interlaced, 5 rows (pass 2 starts at the last row)", [] {
                     GifSpec g;
                     g.width = 3;
                     g.height = 5;
                     g.globalTable = Palette(4, 9);
                     GifFrame f = Frame(0, 0, 3, 5, [](int x, int y) { return (x + y) % 4; });
                     f.interlaced = true;
                     g.frames.push_back(f);
                     return g;
                 },
                 4});
    // The global table has 2 entries, which alone would give 1 bit per pixel. The frame uses
    // indices 0 to 7 of its own 8-entry table, so the expected depth is 4.
    c.push_back({"local colour table", [] {
                     GifSpec g;
                     g.width = 6;
                     g.height = 4;
                     g.globalTable = Palette(2, 10);
                     GifFrame f = Frame(0, 0, 6, 4, [](int x, int y) { return (x + y) % 8; });
                     f.localTable = Palette(8, 11);
                     g.frames.push_back(f);
                     return g;
                 },
                 4});
    c.push_back({"frame inside a larger screen", [] {
                     GifSpec g;
                     g.width = 7;
                     g.height = 6;
                     g.globalTable = Palette(4, 12);
                     g.background = 0;
                     // Indices 1 to 3 keep clear of background index 0, so a frame drawn at the
                     // wrong offset can't be mistaken for the empty canvas around it.
                     g.frames.push_back(Frame(2, 1, 3, 4, [](int x, int y) { return 1 + (x + y) % 3; }));
                     return g;
                 },
                 4});
    // Comment, loop and control blocks stand in front of the image, and the decoder has to step
    // over or read each one by its sub-block lengths to find where the image starts.
    c.push_back({"extensions before the image", [] {
                     GifSpec g;
                     g.width = 4;
                     g.height = 4;
                     g.globalTable = Palette(4, 13);
                     g.comment = true;
                     g.loopExtension = true;
                     GifFrame f = Frame(0, 0, 4, 4, [](int x, int) { return x; });
                     f.gce = true;
                     f.delay = 25;
                     g.frames.push_back(f);
                     return g;
                 },
                 4});
    return c;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of GifCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const GifCase& c, std::ostream* os) { *os << c.name; }

class GifVariant : public ::testing::TestWithParam<GifCase> {};

// Checks each file twice: the stored indices against the ones the spec was built from, which needs
// no second decoder, and then the picture against Qt's where the case allows it.
TEST_P(GifVariant, AgreesWithQt)
{
    const GifSpec spec = GetParam().make();
    const Bytes file = BuildGif(spec);
    CxImage img = Decode(file);
    EXPECT_EQ(static_cast<long>(img.GetWidth()), spec.width);
    EXPECT_EQ(static_cast<long>(img.GetHeight()), spec.height);
    EXPECT_EQ(img.GetBpp(), GetParam().bpp);
    // The frame's own pixels, straight from the indices written.
    const GifFrame& f = spec.frames[0];
    // Frame rows count from the top and image rows from the bottom. For the frame at (2, 1) on a
    // screen 6 high, frame pixel (0, 0) is image pixel (2, 6 - 1 - 1) = (2, 4).
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            ASSERT_EQ(img.GetPixelIndex(f.left + x, spec.height - 1 - (f.top + y)), f.pixels[y * f.width + x])
                << "at (" << x << "," << y << ")";
    if (GetParam().qtOracle) {
        EXPECT_EQ(CompareWithQt(img, QtDecode(file, "GIF")), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, GifVariant, ::testing::ValuesIn(GifCases()),
                         [](const ::testing::TestParamInfo<GifCase>& info) {
                             std::string n;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "two colours, odd width" becomes two_colours__odd_width. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(GifDecoder, InterlacedRowsLandInPassOrder)
{
    GifSpec g;
    g.width = 2;
    g.height = 16;
    g.globalTable = Palette(16, 3);
    GifFrame f = Frame(0, 0, 2, 16, [](int, int y) { return y; });
    f.interlaced = true;
    g.frames.push_back(f);
    const Bytes file = BuildGif(g);
    // The stream carries rows 0, 8, 4, 12, 2, 6, 10, 14, 1, 3, ... in that order;
    // each must arrive at its own row.
    CxImage img = Decode(file);
    // Reads the second column, so a row must also be complete and not just begin in the right
    // place.
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(img.GetPixelIndex(1, 15 - y), y);
}

// Three frames with different delays and disposal methods are decoded one at a time. Asking for
// frame n composes frames 0 to n, applying each earlier frame's disposal before the next is drawn,
// while the frame count covers the whole stream whichever frame is asked for.
TEST(GifDecoder, AnimationDecodesItsFirstFrameAndCountsTheRest)
{
    GifSpec g;
    g.width = 6;
    g.height = 4;
    g.globalTable = Palette(4, 14);
    GifFrame f0 = Frame(0, 0, 6, 4, [](int x, int y) { return (x + y) % 4; });
    f0.gce = true;
    // The disposal method sits in bits 2 to 4 of the control block's flags, above the transparency
    // flag in bit 0. Method 1 gives 4 here, and GetDisposalMethod is expected to return it shifted
    // back.
    f0.gceFlags = 1 << 2; // keep
    f0.delay = 10;
    GifFrame f1 = Frame(1, 1, 3, 2, [](int, int) { return 3; });
    f1.gce = true;
    f1.gceFlags = 2 << 2; // clear to background afterwards
    f1.delay = 20;
    GifFrame f2 = Frame(2, 0, 2, 2, [](int, int) { return 2; });
    f2.gce = true;
    f2.delay = 30;
    g.frames = {f0, f1, f2};
    const Bytes file = BuildGif(g);

    CxImage first = Decode(file, 0);
    EXPECT_EQ(first.GetFrameCount(), 3);
    EXPECT_EQ(first.GetFrameDelay(), 10u);
    EXPECT_EQ(first.GetDisposalMethod(), 1);
    EXPECT_EQ(CompareWithQt(first, QtFrame(file, 0)), "");

    // Frame 1 drawn over frame 0.
    CxImage second = Decode(file, 1);
    EXPECT_EQ(second.GetFrameCount(), 3);
    EXPECT_EQ(second.GetFrameDelay(), 20u);
    // Frame 1 covers columns 1 to 3 of rows 1 and 2 from the top. This pixel, column 2 of row 2,
    // lies inside it, where frame 0 had (2 + 2) % 4 = 0. The next check, the top left corner, lies
    // outside and must still show frame 0.
    EXPECT_EQ(second.GetPixelIndex(2, 4 - 1 - 2), 3);
    EXPECT_EQ(second.GetPixelIndex(0, 3), 0);
    EXPECT_EQ(CompareWithQt(second, QtFrame(file, 1)), "");

    // Frame 2 after a frame with disposal 2: the canvas is cleared with the
    // first transparent index as a byte (none: 255, index 15 of a 4-bit canvas).
    CxImage third = Decode(file, 2);
    EXPECT_EQ(third.GetPixelIndex(2, 3), 2);
    EXPECT_EQ(third.GetPixelIndex(3, 2), 2);
    // The bottom left corner lies outside frame 1's rectangle and held index 3 from frame 0.
    // Expecting 15 there pins down that the whole canvas is cleared and not just the rectangle.
    EXPECT_EQ(third.GetPixelIndex(0, 0), 15);
    EXPECT_EQ(third.GetPixelIndex(1, 2), 15);

    // Frame numbers start at 0, so 3 is one past the last. Decoding must fail, yet the count must
    // still be filled in so that a caller can learn how many frames there are. DecodeBytes is
    // called directly because Decode expects success.
    CxImage beyond;
    beyond.SetFrame(3);
    EXPECT_FALSE(DecodeBytes(beyond, file, CXIMAGE_FORMAT_GIF));
    EXPECT_EQ(beyond.GetFrameCount(), 3);
}

TEST(GifDecoder, DisposalThreeRestoresThePreviousPicture)
{
    GifSpec g;
    g.width = 4;
    g.height = 2;
    g.globalTable = Palette(4, 15);
    GifFrame f0 = Frame(0, 0, 4, 2, [](int, int) { return 1; });
    GifFrame f1 = Frame(0, 0, 2, 1, [](int, int) { return 2; });
    f1.gce = true;
    f1.gceFlags = 3 << 2;
    // Placed away from frame 1's two pixels in the top row, so that it doesn't cover the place
    // where the restored picture is checked.
    GifFrame f2 = Frame(3, 1, 1, 1, [](int, int) { return 3; });
    g.frames = {f0, f1, f2};
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file, 2);
    EXPECT_EQ(img.GetPixelIndex(0, 1), 1); // frame 1's pixels are gone again
    EXPECT_EQ(img.GetPixelIndex(1, 1), 1);
    EXPECT_EQ(img.GetPixelIndex(3, 0), 3);
    EXPECT_EQ(CompareWithQt(img, QtFrame(file, 2)), "");
}

// Although Decode asks for frame 0, the expected result is all four frames put together, since the
// quadrants share no colour table and form one picture only at 24 bits.
TEST(GifDecoder, TrueColourGifComposesEveryFrame)
{
    // No global table, four frames each smaller than the screen both ways.
    GifSpec g;
    g.width = 8;
    g.height = 6;
    // The four 4 x 3 frames tile the 8 x 6 screen without gap or overlap.
    const int lefts[4] = {0, 4, 0, 4};
    const int tops[4] = {0, 0, 3, 3};
    for (int i = 0; i < 4; ++i) {
        GifFrame f = Frame(lefts[i], tops[i], 4, 3, [i](int x, int y) { return (x + y + i) % 4; });
        f.localTable = Palette(4, 20 + i);
        g.frames.push_back(f);
    }
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file);
    EXPECT_EQ(img.GetBpp(), 24);
    EXPECT_EQ(img.GetWidth(), 8u);
    EXPECT_EQ(img.GetHeight(), 6u);
    EXPECT_EQ(img.GetFrameCount(), 4);
    for (int i = 0; i < 4; ++i) {
        const std::vector<Rgb> pal = Palette(4, 20 + i);
        // Pixel (1, 2) of frame i has index (1 + 2 + i) % 4, so 3 in frame 0 and 0 in frame 1,
        // looked up in that frame's own palette.
        EXPECT_EQ(ToString(At(img, lefts[i] + 1, tops[i] + 2)), ToString(pal[(1 + 2 + i) % 4]));
    }
    // Frame 3 is the first that Qt shows with all four quadrants filled.
    EXPECT_EQ(CompareWithQt(img, QtFrame(file, 3)), "");
}

TEST(GifDecoder, TrueColourTransparencyComesFromTheLastControlBlock)
{
    GifSpec g;
    g.width = 4;
    g.height = 4;
    for (int i = 0; i < 2; ++i) {
        GifFrame f = Frame(i * 2, i * 2, 2, 2, [](int x, int) { return x; });
        f.localTable = {{10, 20, 30}, {40, 50, 60}};
        if (i == 1) {
            f.gce = true;
            f.gceFlags = 1;
            f.transIndex = 1;
        }
        g.frames.push_back(f);
    }
    CxImage img = Decode(BuildGif(g));
    EXPECT_EQ(img.GetBpp(), 24);
    // A 24-bit image has no palette to index, so 0 merely says that there is a transparent colour.
    // The colour itself is entry 1 of the second frame's table.
    EXPECT_EQ(img.GetTransIndex(), 0);
    const RGBQUAD t = img.GetTransColor();
    EXPECT_EQ(t.rgbRed, 40);
    EXPECT_EQ(t.rgbGreen, 50);
    EXPECT_EQ(t.rgbBlue, 60);
}

TEST(GifDecoder, TransparencyWithA32ColourTable)
{
    GifSpec g;
    g.width = 5;
    g.height = 3;
    g.globalTable = Palette(32, 30);
    // Off the diagonal the indices are 10 to 14, so 5 appears just where a transparent pixel is
    // meant.
    GifFrame f = Frame(0, 0, 5, 3, [](int x, int y) { return x == y ? 5 : x + 10; });
    f.gce = true;
    f.gceFlags = 1;
    f.transIndex = 5;
    g.frames.push_back(f);
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file);
    EXPECT_EQ(img.GetTransIndex(), 5);
    EXPECT_EQ(img.GetBpp(), 8);
    // The file defines 32 entries, but the 8-bit image has 256. The ones the file doesn't fill are
    // expected to be white.
    for (int i = 32; i < 256; ++i) {
        const RGBQUAD e = img.GetPaletteColor(static_cast<BYTE>(i));
        ASSERT_TRUE(e.rgbRed == 255 && e.rgbGreen == 255 && e.rgbBlue == 255) << i;
    }
    EXPECT_EQ(img.GetPixelIndex(1, 1), 5);
    EXPECT_EQ(CompareWithQt(img, QtDecode(file, "GIF")), ""); // Qt's transparent pixels are skipped
}

// The decoder reads on past frame 0 to count the frames and so meets frame 1's control block.
// Neither its delay of 77 nor its transparent index may end up in the result for frame 0.
TEST(GifDecoder, ControlBlockOfALaterFrameDoesNotReachTheFirst)
{
    GifSpec g;
    g.width = 3;
    g.height = 1;
    g.globalTable = Palette(4, 31);
    g.frames.push_back(Frame(0, 0, 3, 1, [](int x, int) { return x; }));
    GifFrame f1 = Frame(0, 0, 3, 1, [](int, int) { return 2; });
    f1.gce = true;
    f1.gceFlags = 1;
    f1.transIndex = 2;
    f1.delay = 77;
    g.frames.push_back(f1);
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file);
    EXPECT_EQ(img.GetTransIndex(), -1);
    EXPECT_EQ(img.GetFrameDelay(), 0u);
    EXPECT_EQ(img.GetPixelIndex(2, 0), 2);
    EXPECT_EQ(CompareWithQt(img, QtFrame(file, 0)), "");
    EXPECT_EQ(Decode(file, 1).GetTransIndex(), -1); // the canvas keeps the first frame's
}

TEST(GifDecoder, ZeroScreenTakesTheFirstImageSize)
{
    GifSpec g;
    g.width = 0;
    g.height = 0;
    g.globalTable = Palette(4, 32);
    // The frame is 5 wide with 4 colours, so the index wraps in the last column: x 4 gives 0 and x
    // 3 gives 3.
    g.frames.push_back(Frame(0, 0, 5, 3, [](int x, int) { return x % 4; }));
    CxImage img = Decode(BuildGif(g));
    EXPECT_EQ(img.GetWidth(), 5u);
    EXPECT_EQ(img.GetHeight(), 3u);
    EXPECT_EQ(img.GetPixelIndex(4, 2), 0);
    EXPECT_EQ(img.GetPixelIndex(3, 0), 3);
}

TEST(GifDecoder, SizeOnly)
{
    GifSpec g;
    g.width = 321;
    g.height = 123;
    g.globalTable = Palette(4, 33);
    g.frames.push_back(Frame(0, 0, 2, 2, [](int, int) { return 1; }));
    CxImage img;
    // Must be set before decoding: it makes the decoder stop once the size is known. The call
    // succeeds although no pixels exist, and the size expected is the screen's 321 x 123, not the
    // frame's 2 x 2.
    img.SetEscape(-1);
    EXPECT_TRUE(DecodeBytes(img, BuildGif(g), CXIMAGE_FORMAT_GIF));
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetWidth(), 321u);
    EXPECT_EQ(img.GetHeight(), 123u);
    EXPECT_EQ(img.GetType(), CXIMAGE_FORMAT_GIF);
}

TEST(GifDecoder, ExtensionsAreRead)
{
    GifSpec g;
    g.width = 2;
    g.height = 2;
    g.globalTable = Palette(2, 34);
    g.comment = true;
    g.loopExtension = true;
    g.frames.push_back(Frame(0, 0, 2, 2, [](int x, int) { return x; }));
    const Bytes file = BuildGif(g);
    // fmemopen takes a non-const pointer, but a stream opened with "rb" doesn't write through it.
    // The stream reads straight from file's memory, so file has to live until fclose.
    FILE* fp = fmemopen(const_cast<std::uint8_t*>(file.data()), file.size(), "rb");
    ASSERT_NE(fp, nullptr);
    CxIOFile io(fp);
    // The decoder class is used directly here, as the comment text and the loop count are asked of
    // it.
    CxImageGIF gif;
    ASSERT_TRUE(gif.Decode(&io));
    EXPECT_STREQ(gif.GetComment(), "made by the tests");
    EXPECT_EQ(gif.GetLoops(), 0);
    std::fclose(fp);
}

// A stream cut inside the image data still gives the lines read so far.
TEST(GifDecoder, TruncatedStreamKeepsWhatWasDecoded)
{
    GifSpec g;
    g.width = 8;
    g.height = 8;
    g.globalTable = Palette(16, 35);
    g.frames.push_back(Frame(0, 0, 8, 8, [](int x, int y) { return (x * 7 + y * 3) % 16; }));
    Bytes file = BuildGif(g);
    ASSERT_GT(file.size(), 12u);
    // Twelve bytes take away the trailer, the empty sub-block that ends the data and ten bytes of
    // codes. The last sub-block's length byte then promises more than the file holds.
    file.erase(file.end() - 12, file.end());
    CxImage img = Decode(file);
    ASSERT_TRUE(img.IsValid());
    const QImage qt = QtDecode(file, "GIF");
    ASSERT_FALSE(qt.isNull());
    // Qt paints what it never decoded black; compare the rows it decoded.
    int decoded = 0;
    // Leaves in decoded the number of pixels, in reading order, up to Qt's last one that isn't
    // black. If that is x 3 in row 5, the result is 5 * 8 + 3 + 1 = 44.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if (qt.pixel(x, y) != qRgb(0, 0, 0))
                decoded = y * 8 + x + 1;
    // Makes the comparison below mean something: more than two full rows must have been decoded,
    // but not the whole picture.
    EXPECT_GT(decoded, 16);
    EXPECT_LT(decoded, 64);
    EXPECT_EQ(CompareWithQt(img, qt, [&](int x, int y) { return y * 8 + x < decoded; }), "");
    // The full file has (7 * 7 + 7 * 3) % 16 = 6 at this last pixel, so 0 shows that it was not
    // written and holds no leftover memory.
    EXPECT_EQ(img.GetPixelIndex(7, 0), 0); // never reached: zero
}

// Raw LZW codes of a given width sequence, packed LSB first into sub-blocks.
Bytes RawCodes(const std::vector<std::pair<int, int>>& codes)
{
    Bytes data;
    std::uint32_t acc = 0;
    int n = 0;
    for (auto [code, width] : codes) {
        // Places the code above the n bits still waiting. The codes 4, 0 and 7 at 3 bits each give
        // 4 + (7 << 6) = 0x1C4: byte 0xC4 goes out and one bit, a 1, waits for the next code.
        acc |= static_cast<std::uint32_t>(code) << n;
        n += width;
        while (n >= 8) {
            data.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // The last bits go out in a byte of their own, filled up with zeros.
    if (n)
        data.push_back(static_cast<std::uint8_t>(acc));
    Bytes out;
    PutSubBlocks(out, data);
    return out;
}

// Writes the image block by hand, so a test can give any code size and any data, including ones an
// encoder would not produce. A screen size of 0 means the size of the image. No trailer is
// written: callers append further blocks or let the stream end there.
Bytes GifWithData(int w, int h, int codeSize, const Bytes& subBlocks, int screenW = 0, int screenH = 0)
{
    GifSpec g;
    g.width = screenW ? screenW : w;
    g.height = screenH ? screenH : h;
    // Four colours go with a minimum code size of 2: codes 0 to 3 are colours, 4 clears the table,
    // 5 ends the data and 6 is the first free code.
    g.globalTable = Palette(4, 40);
    g.trailer = false;
    Bytes out = BuildGif(g);
    out.push_back(',');
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<unsigned>(w));
    Put16(out, static_cast<unsigned>(h));
    // No local colour table and no interlacing.
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(codeSize));
    out.insert(out.end(), subBlocks.begin(), subBlocks.end());
    return out;
}

TEST(GifDecoder, SelfReferencingCodeIsCappedAndStaysInside)
{
    // clear, 0, then 7 (above the next free code 6: a bad code) makes entry 7
    // its own prefix; every later 7 unwinds a string that never ends.
    Bytes blocks = RawCodes({{4, 3}, {0, 3}, {7, 3}, {7, 3}, {7, 4}, {7, 4}, {7, 4}, {5, 4}});
    Bytes file = GifWithData(64, 64, 2, blocks);
    // A good second image follows; the bad codes resynchronise onto it.
    const Bytes good = RawCodes({{4, 3}, {1, 3}, {6, 3}, {5, 3}});
    // An image block by hand: separator, left 0 and top 0, width 3, height 1, no flags, code size
    // 2.
    file.insert(file.end(), {',', 0, 0, 0, 0, 3, 0, 1, 0, 0, 2});
    file.insert(file.end(), good.begin(), good.end());
    file.push_back(';');
    CxImage img = Decode(file);
    EXPECT_EQ(img.GetWidth(), 64u);
    EXPECT_EQ(img.GetFrameCount(), 2);
    CxImage second = Decode(file, 1);
    // The good data is clear, 1, 6, end. Code 6 isn't in the table yet when it arrives, so it
    // means the previous string plus its own first pixel: 1 1. With the 1 before it, that fills
    // the three pixels on the top row, y 63.
    EXPECT_EQ(second.GetPixelIndex(0, 63), 1);
    EXPECT_EQ(second.GetPixelIndex(2, 63), 1);
}

TEST(GifDecoder, MoreDataThanTheImageHoldsStopsAtTheLastRow)
{
    std::vector<std::uint8_t> px(300, 3);
    Bytes blocks;
    PutSubBlocks(blocks, LzwEncode(px, 2));
    CxImage img = Decode(GifWithData(4, 2, 2, blocks)); // 8 pixels, 300 given
    // The last pixel of the last row must be filled before the surplus is dropped.
    EXPECT_EQ(img.GetPixelIndex(3, 0), 3);
    EXPECT_EQ(img.GetPixelIndex(0, 1), 3);
}

TEST(GifDecoder, UnsupportedCodeSizeLeavesTheFrameEmpty)
{
    Bytes blocks;
    PutSubBlocks(blocks, Bytes{1, 2, 3});
    // GIF's minimum code sizes run from 2 to 8, so these lie below and above. Decoding still
    // counts as a success and gives an image of zeros.
    for (int size : {1, 10, 12}) {
        CxImage img = Decode(GifWithData(3, 2, size, blocks));
        EXPECT_TRUE(img.IsValid());
        EXPECT_EQ(img.GetPixelIndex(2, 1), 0);
    }
}

TEST(GifDecoder, FramesOutsideTheScreenArePassedOver)
{
    GifSpec g;
    g.width = 6;
    g.height = 4;
    g.globalTable = Palette(4, 41);
    g.frames.push_back(Frame(4, 0, 5, 2, [](int, int) { return 3; }));   // runs off the right
    g.frames.push_back(Frame(0, 2, 2, 3, [](int, int) { return 3; }));   // runs off the bottom
    g.frames.push_back(Frame(0, 0, 6, 4, [](int x, int) { return x % 4; }));
    const Bytes file = BuildGif(g);
    CxImage img = Decode(file);
    // The first two frames end at column 4 + 5 = 9 of 6 and at row 2 + 3 = 5 of 4. They are left
    // out of the count as well, so frame 0 is the third one in the file.
    EXPECT_EQ(img.GetFrameCount(), 1);
    EXPECT_EQ(img.GetPixelIndex(5, 3), 1);
    EXPECT_EQ(img.GetPixelIndex(4, 0), 0);
}

TEST(GifDecoder, BrokenStreamsFail)
{
    CxImage img;
    // Fails because of the zero size, which leaves an error text behind.
    img.Create(0, 0, 8); // a text that must survive
    const std::string before = img.LastErrorText();

    // A full 13-byte header with a 1 x 1 screen, wrong just in its version, which is neither 87a
    // nor 89a. Rejecting it must leave the earlier error text alone.
    const Bytes notGif = {'G', 'I', 'F', '9', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(DecodeBytes(img, notGif, CXIMAGE_FORMAT_GIF));
    EXPECT_EQ(before, img.LastErrorText());

    // A broken extension before the first image: nothing decoded.
    GifSpec g;
    g.width = 2;
    g.height = 2;
    g.globalTable = Palette(2, 42);
    g.trailer = false;
    Bytes broken = BuildGif(g);
    // A control block that announces 5 bytes where the format has 4, followed by those 5 bytes and
    // the terminator.
    broken.insert(broken.end(), {'!', 0xF9, 5, 0, 0, 0, 0, 0, 0});
    GifSpec body;
    body.width = 2;
    body.height = 2;
    body.globalTable = Palette(2, 42);
    body.frames.push_back(Frame(0, 0, 2, 2, [](int, int) { return 1; }));
    const Bytes rest = BuildGif(body);
    // Skips the 6-byte signature, the 7-byte screen descriptor and the 6 bytes of a two-colour
    // table. What is appended is a good image, so the failure must come from the extension before
    // it.
    broken.insert(broken.end(), rest.begin() + 13 + 6, rest.end());
    EXPECT_FALSE(DecodeBytes(img, broken, CXIMAGE_FORMAT_GIF));
    EXPECT_FALSE(img.IsValid());

    // Header only.
    const Bytes header(rest.begin(), rest.begin() + 13 + 6);
    // Signature, screen and colour table are intact, but without an image there is nothing to
    // show: decoding fails and the count is 0.
    EXPECT_FALSE(DecodeBytes(img, header, CXIMAGE_FORMAT_GIF));
    EXPECT_EQ(img.GetFrameCount(), 0);
}

TEST(GifDecoder, NeverWritesOutsideForAnyCut)
{
    // Every prefix of a multi-frame, interlaced, local-table file decodes
    // without fault (ASan watches).
    GifSpec g;
    g.width = 9;
    g.height = 7;
    g.globalTable = Palette(8, 43);
    GifFrame a = Frame(0, 0, 9, 7, [](int x, int y) { return (x + y) % 8; });
    a.interlaced = true;
    a.gce = true;
    // Transparency flag plus disposal method 2, so decoding frame 1 also has to clear the canvas
    // first.
    a.gceFlags = 1 | (2 << 2);
    a.transIndex = 3;
    GifFrame b = Frame(3, 2, 4, 4, [](int x, int) { return x; });
    // A table of 256 entries takes 768 bytes, so many of the cuts fall inside it.
    b.localTable = Palette(256, 44);
    g.frames = {a, b};
    g.comment = true;
    const Bytes file = BuildGif(g);
    // Runs from the empty file to the complete one, both included.
    for (std::size_t n = 0; n <= file.size(); ++n) {
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
        for (long frame : {0L, 1L}) {
            CxImage img;
            img.SetFrame(frame);
            // The result is ignored, since a prefix may give a picture or not. The one demand on a
            // picture that does come out is that it has the screen's width.
            DecodeBytes(img, cut, CXIMAGE_FORMAT_GIF);
            if (img.IsValid()) {
                EXPECT_EQ(img.GetWidth(), 9u);
            }
        }
    }
}

} // namespace
