// Tests of the image object: creation limits and depth rounding, palette and
// transparency rules, pixel access in and outside the image, crop, depth
// increase, copies and the alpha plane.
#include "ui/image/ximage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Takes red, green, blue in reading order, while RGBQUAD stores blue first. Values are cut to a
// byte.
RGBQUAD Quad(int r, int g, int b, int a = 0)
{
    return RGBQUAD{static_cast<BYTE>(b), static_cast<BYTE>(g), static_cast<BYTE>(r), static_cast<BYTE>(a)};
}

// Compares all four bytes, so the reserved byte, which carries alpha, must match too. RGBQUAD is
// four single bytes without padding, which makes memcmp exact.
bool Same(RGBQUAD a, RGBQUAD b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(ImageCreate, SizeChecksAndTexts)
{
    CxImage img;
    EXPECT_EQ(img.Create(0, 10, 8, 2), nullptr);
    EXPECT_STREQ(img.LastErrorText(), "CxImage::Create : width and height must be greater than zero");
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.Create(10, 0, 8, 2), nullptr);

    // Exactly 268,435,456 bytes passes the size check.
    CxImage big;
    // The limit applies to the pixel rows: the header and the 1,024-byte palette come on top of
    // these bytes and don't count against it.
    EXPECT_NE(big.Create(16384, 16384, 8, 0), nullptr) << big.LastErrorText();
    EXPECT_EQ(big.GetHeader().biSizeImage, 268435456u);
    big.Destroy();
    // One more column pads each row from 16,385 to 16,388 bytes, which makes 268,500,992 in total.
    EXPECT_EQ(big.Create(16385, 16384, 8, 0), nullptr);
    EXPECT_STREQ(big.LastErrorText(), "CXIMAGE_MAX_MEMORY exceeded");
    EXPECT_FALSE(big.IsValid());
    // The padded rows of a 1-pixel-wide column count too.
    EXPECT_EQ(big.Create(1, 1u << 31, 1, 0), nullptr);
    // A 1-bit row is padded to 4 bytes, so 2^31 rows need 2^33 bytes. In 32-bit arithmetic that
    // product wraps to 0 and would pass the check.
    EXPECT_STREQ(big.LastErrorText(), "CXIMAGE_MAX_MEMORY exceeded");
}

TEST(ImageCreate, DepthRoundingAndLayout)
{
    // Depths round up to the next of 1, 4, 8 and 24, and a request for 0 gives 1. Anything above
    // 8, even 32, ends at 24 without a palette.
    struct {
        DWORD asked, got, colours;
    } cases[] = {{0, 1, 2}, {1, 1, 2}, {2, 4, 16}, {3, 4, 16}, {4, 4, 16}, {5, 8, 256},
                 {8, 8, 256}, {9, 24, 0}, {16, 24, 0}, {24, 24, 0}, {32, 24, 0}};
    for (auto c : cases) {
        CxImage img;
        ASSERT_NE(img.Create(13, 3, c.asked, 5), nullptr);
        EXPECT_EQ(img.GetBpp(), c.got) << c.asked;
        EXPECT_EQ(img.GetNumColors(), c.colours);
        // Rows are padded to 4 bytes. For 13 pixels that gives 4 bytes at 1 bit, 8 at 4 bits, 16
        // at 8 bits and 40 at 24 bits.
        EXPECT_EQ(img.GetRowBytes(), ((13 * c.got + 31) / 32) * 4);
        EXPECT_EQ(img.GetType(), 5u); // stored unchanged
        // Header, palette and rows lie in one block: at 8 bits 40 + 4 * 256 + 16 * 3 = 1,112
        // bytes.
        EXPECT_EQ(img.GetSize(), 40 + 4 * c.colours + img.GetRowBytes() * 3);
        // New rows are zero, never old heap contents; the palette too.
        const BYTE* dib = static_cast<const BYTE*>(img.GetDIB());
        for (DWORD i = 40; i < img.GetSize(); ++i)
            ASSERT_EQ(dib[i], 0) << i;
        // The header is copied out with memcpy, which needs no alignment of the byte pointer.
        BITMAPINFOHEADER h;
        std::memcpy(&h, dib, sizeof(h));
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, 13);
        EXPECT_EQ(h.biBitCount, c.got);
        EXPECT_EQ(h.biClrUsed, c.colours);
        // 96 dots per inch is 96 / 0.0254 = 3,779.5 per metre, rounded up.
        EXPECT_EQ(h.biXPelsPerMeter, 3780);
    }
}

// Destroy drops the pixels but leaves the size and resolution readable. Code that needs to know
// whether there is a picture has to ask IsValid and not look at the width.
TEST(ImageCreate, DestroyKeepsTheLastSize)
{
    CxImage img;
    img.Create(40, 30, 24);
    img.SetTransIndex(-1);
    img.SetXDpi(150);
    EXPECT_TRUE(img.Destroy());
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetWidth(), 40u);
    EXPECT_EQ(img.GetHeight(), 30u);
    EXPECT_EQ(img.GetXDpi(), 150);
    EXPECT_EQ(img.GetBits(), nullptr);
    EXPECT_EQ(img.GetPalette(), nullptr);
}

// The constructor's argument is the type, not a size: the object has its defaults at once but no
// pixels until Create is called.
TEST(ImageCreate, ConstructorDefaults)
{
    CxImage img(2);
    EXPECT_EQ(img.GetType(), 2u);
    EXPECT_EQ(img.GetTransIndex(), -1);
    EXPECT_EQ(img.GetAlphaMax(), 255);
    EXPECT_EQ(img.GetXDpi(), 96);
    EXPECT_EQ(img.GetHeader().biYPelsPerMeter, 3780);
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetFrame(), 0);
}

TEST(ImageCreate, GetBitsByRow)
{
    CxImage img;
    img.Create(5, 4, 8);
    EXPECT_EQ(img.GetBits(0), img.GetBits());
    // Row 0 is where the pixel data starts. A 5-pixel row takes 8 bytes, so row 3 begins 24 bytes
    // in, and a row past the last gives null.
    EXPECT_EQ(img.GetBits(3), img.GetBits() + 3 * img.GetRowBytes());
    EXPECT_EQ(img.GetBits(4), nullptr);
}

TEST(ImageDpi, ResolutionAndPixelsPerMetre)
{
    CxImage img;
    img.Create(2, 2, 24);
    img.SetXDpi(300);
    // A resolution of 0 falls back to the default of 96.
    img.SetYDpi(0);
    EXPECT_EQ(img.GetXDpi(), 300);
    EXPECT_EQ(img.GetYDpi(), 96);
    // 300 / 0.0254 = 11,811.02, rounded to a whole number.
    EXPECT_EQ(img.GetHeader().biXPelsPerMeter, 11811);
    // The object's header and the one inside the pixel block are separate copies. The second goes
    // out with the DIB, so setting the resolution has to update both.
    BITMAPINFOHEADER h;
    std::memcpy(&h, img.GetDIB(), sizeof(h));
    EXPECT_EQ(h.biXPelsPerMeter, 11811);
    EXPECT_EQ(h.biYPelsPerMeter, 3780);
}

TEST(ImagePalette, EntriesAndTransparency)
{
    CxImage img;
    img.Create(4, 4, 8);
    img.SetPaletteColor(3, RGB(10, 20, 30));
    const BYTE* pal = reinterpret_cast<const BYTE*>(img.GetPalette());
    // Entry 3 starts at byte 3 * 4 = 12 and is stored blue, green, red, reserved.
    EXPECT_EQ(pal[12], 30);
    EXPECT_EQ(pal[13], 20);
    EXPECT_EQ(pal[14], 10);
    EXPECT_EQ(pal[15], 0);
    img.SetPixelIndex(1, 2, 3);
    const RGBQUAD c = img.GetPixelColor(1, 2);
    EXPECT_EQ(c.rgbRed, 10);
    EXPECT_EQ(c.rgbGreen, 20);
    EXPECT_EQ(c.rgbBlue, 30);

    // An index beyond the 256 entries becomes 0; it is not cut to a byte, which would give 44. The
    // value -1 means no transparency and is kept.
    img.SetTransIndex(300);
    EXPECT_EQ(img.GetTransIndex(), 0);
    img.SetTransIndex(-1);
    EXPECT_EQ(img.GetTransIndex(), -1);
    img.SetTransIndex(3);
    // With a palette, the transparent colour is looked up in the entry that the index names.
    EXPECT_TRUE(Same(img.GetTransColor(), Quad(10, 20, 30)));

    CxImage rgb;
    rgb.Create(2, 2, 24);
    rgb.SetTransIndex(0);
    EXPECT_EQ(rgb.GetTransIndex(), 0);
    // Without a palette the index is just a switch: 7 is stored as 0, and -1 turns it off.
    rgb.SetTransIndex(7);
    EXPECT_EQ(rgb.GetTransIndex(), 0);
    rgb.SetTransIndex(-1);
    EXPECT_EQ(rgb.GetTransIndex(), -1);
    // The reserved byte, 99 here, is not kept with the colour.
    rgb.SetTransColor(Quad(1, 2, 3, 99));
    EXPECT_TRUE(Same(rgb.GetTransColor(), Quad(1, 2, 3, 0)));
    // No palette: palette calls do nothing.
    rgb.SetPaletteColor(0, RGB(1, 1, 1));
    EXPECT_EQ(rgb.GetPalette(), nullptr);
    EXPECT_TRUE(Same(rgb.GetPaletteColor(0), Quad(0, 0, 0)));
}

TEST(ImagePalette, SetPaletteRgbAndGrey)
{
    CxImage img;
    img.Create(2, 2, 4);
    const BYTE red[3] = {1, 2, 3};
    const BYTE green[3] = {4, 5, 6};
    // A missing array takes the values of the one before it. Entry 1 gets red 2 and green 5, and
    // its blue is 5 as well.
    img.SetPaletteRGB(3, red, green); // blue takes green
    EXPECT_TRUE(Same(img.GetPaletteColor(1), Quad(2, 5, 5)));
    img.SetPaletteRGB(3, red, nullptr, nullptr); // green and blue take red
    EXPECT_TRUE(Same(img.GetPaletteColor(2), Quad(3, 3, 3)));
    BYTE many[20];
    for (int i = 0; i < 20; ++i)
        many[i] = static_cast<BYTE>(i);
    // The count is held to the size of the palette, so the last 4 values are not written past its
    // end.
    img.SetPaletteRGB(20, many); // only the 16 entries there are
    EXPECT_TRUE(Same(img.GetPaletteColor(15), Quad(15, 15, 15)));
    EXPECT_TRUE(img.IsGrayPalette()); // entry i is (i, i, i)
    img.SetPaletteColor(4, RGB(4, 4, 5));
    EXPECT_FALSE(img.IsGrayPalette());

    // Spreads the entries evenly from black to white: with 16 entries the step is 255 / 15 = 17.
    img.SetGrayPalette();
    EXPECT_TRUE(Same(img.GetPaletteColor(15), Quad(255, 255, 255)));
    EXPECT_TRUE(Same(img.GetPaletteColor(1), Quad(17, 17, 17)));
    EXPECT_FALSE(img.IsGrayPalette()); // grey, but not entry i = i

    CxImage g8;
    g8.Create(2, 2, 8);
    g8.SetGrayPalette();
    // With 256 entries the step is 1, so entry i is (i, i, i) and the check that failed at 4 bits
    // holds.
    EXPECT_TRUE(g8.IsGrayPalette());
    EXPECT_FALSE(g8.PaletteHasAlpha());
    // A single entry with a nonzero reserved byte is enough for the palette to count as having
    // alpha.
    RGBQUAD withAlpha[1] = {Quad(5, 5, 5, 9)};
    g8.SetPalette(withAlpha, 1);
    EXPECT_TRUE(g8.PaletteHasAlpha());
}

TEST(ImagePalette, NearestIndexAndItsCache)
{
    CxImage img;
    img.Create(2, 2, 8);
    img.SetPaletteColor(2, RGB(100, 0, 0));
    img.SetPaletteColor(5, RGB(0, 100, 0));
    // The other entries turn white, so that the black they start with isn't nearer to the colours
    // asked for than entries 2 and 5.
    for (int i = 0; i < 256; ++i)
        if (i != 2 && i != 5)
            img.SetPaletteColor(static_cast<BYTE>(i), RGB(255, 255, 255));
    // (50, 50, 0) is as near to entry 2 as to entry 5: the lower index wins.
    EXPECT_EQ(img.NearestPaletteIndex(Quad(50, 50, 0)), 2);
    // The same colour is asked for again below. An answer remembered from here would still say 5
    // after entry 7 has become an exact match.
    EXPECT_EQ(img.NearestPaletteIndex(Quad(0, 90, 0)), 5);
    // A palette change invalidates the cached answer.
    img.SetPaletteColor(7, RGB(0, 90, 0));
    EXPECT_EQ(img.NearestPaletteIndex(Quad(0, 90, 0)), 7);
    CxImage rgb;
    rgb.Create(1, 1, 24);
    // Without a palette the answer is 0.
    EXPECT_EQ(rgb.NearestPaletteIndex(Quad(1, 2, 3)), 0);
}

TEST(ImagePixels, IndexPackingPerDepth)
{
    for (DWORD bpp : {1u, 4u, 8u}) {
        CxImage img;
        // A width of 19 ends a row inside a byte at both 1 and 4 bits per pixel.
        img.Create(19, 3, bpp);
        // The setter is given the full value and keeps the low bits that fit. For x 3, y 0 the
        // value 21 reads back as 1, 5 or 21 at 1, 4 or 8 bits.
        const int mask = bpp == 1 ? 1 : (bpp == 4 ? 15 : 255);
        for (long y = 0; y < 3; ++y)
            for (long x = 0; x < 19; ++x)
                img.SetPixelIndex(x, y, static_cast<BYTE>((x * 7 + y) & 0xFF));
        // Reading starts after the whole image is written, so a write that spoils its neighbour in
        // the same byte is noticed.
        for (long y = 0; y < 3; ++y)
            for (long x = 0; x < 19; ++x)
                ASSERT_EQ(img.GetPixelIndex(x, y), (x * 7 + y) & mask) << bpp;
    }
    // Bit order: pixel x of a 1-bit row is bit 7 - x % 8 of byte x / 8.
    CxImage mono;
    mono.Create(16, 1, 1);
    mono.SetPixelIndex(1, 0, 1);
    mono.SetPixelIndex(8, 0, 1);
    EXPECT_EQ(mono.GetBits()[0], 0x40);
    EXPECT_EQ(mono.GetBits()[1], 0x80);
    CxImage nib;
    nib.Create(4, 1, 4);
    nib.SetPixelIndex(0, 0, 0xA);
    nib.SetPixelIndex(1, 0, 0x5);
    // The first pixel of a pair takes the high half of the byte.
    EXPECT_EQ(nib.GetBits()[0], 0xA5);
}

TEST(ImagePixels, ReadsOutsideTheImage)
{
    CxImage img;
    img.Create(3, 3, 8);
    img.SetPaletteColor(4, RGB(1, 2, 3));
    img.SetPaletteColor(9, RGB(7, 8, 9));
    img.SetPixelIndex(0, 0, 4);
    // No transparent index: pixel (0, 0).
    EXPECT_EQ(img.GetPixelIndex(-1, 0), 4);
    EXPECT_TRUE(Same(img.GetPixelColor(-1, 0, true), Quad(1, 2, 3)));
    EXPECT_TRUE(Same(img.GetPixelColor(3, 3, true), Quad(1, 2, 3)));
    // With one: that entry.
    img.SetTransIndex(9);
    EXPECT_EQ(img.GetPixelIndex(5, 5), 9);
    EXPECT_TRUE(Same(img.GetPixelColor(5, 5), Quad(7, 8, 9)));

    CxImage rgb;
    rgb.Create(2, 2, 24);
    rgb.SetPixelColor(0, 0, Quad(9, 8, 7));
    rgb.SetTransColor(Quad(50, 60, 70));
    // Setting the colour alone doesn't switch transparency on, so the read still falls back to
    // pixel (0, 0). Once the index is 0, the same read gives the transparent colour.
    EXPECT_TRUE(Same(rgb.GetPixelColor(-1, -1), Quad(9, 8, 7)));
    rgb.SetTransIndex(0);
    EXPECT_TRUE(Same(rgb.GetPixelColor(-1, -1), Quad(50, 60, 70)));
    EXPECT_EQ(rgb.GetPixelIndex(0, 0), 0); // no indices in a true-colour image

    // Invalid image: the stored transparent colour (or a zero palette entry).
    CxImage none;
    none.SetTransColor(Quad(4, 5, 6));
    EXPECT_TRUE(Same(none.GetPixelColor(0, 0), Quad(4, 5, 6)));
    none.SetTransIndex(0); // an indexed-looking header without a palette: zero
    EXPECT_TRUE(Same(none.GetPixelColor(0, 0), Quad(0, 0, 0)));
    // Destroy keeps the transparent colour. With the index back at -1 it is what reads of the
    // empty image return.
    rgb.Destroy();
    rgb.SetTransIndex(-1);
    EXPECT_TRUE(Same(rgb.GetPixelColor(0, 0), Quad(50, 60, 70)));
    // Writes outside are ignored.
    img.SetPixelIndex(3, 0, 1);
    img.SetPixelColor(0, -1, Quad(1, 1, 1));
    img.SetAlpha(-1, 0, 5);
}

TEST(ImagePixels, TrueColourAndIndexedColourWrites)
{
    CxImage rgb;
    rgb.Create(2, 1, 24);
    rgb.SetPixelColorRef(1, 0, RGB(10, 20, 30));
    // Pixel 1 starts 3 bytes into the row, and its bytes are blue, green, red.
    const BYTE* p = rgb.GetBits() + 3;
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 10);
    CxImage idx;
    idx.Create(2, 1, 4);
    idx.SetPaletteColor(6, RGB(200, 0, 0));
    // An indexed image takes the nearest entry. (190, 10, 0) is 10 away in red and green from
    // entry 6, while the other entries are black, 190 away in red alone.
    idx.SetPixelColor(1, 0, Quad(190, 10, 0));
    EXPECT_EQ(idx.GetPixelIndex(1, 0), 6);
}

TEST(ImageWhole, ClearPerDepth)
{
    // How the value turns into a fill byte depends on the depth. At 1 bit, 3 sets all bits; at 4
    // bits the low half is doubled, so 0x2A gives 0xAA; at 8 and 24 bits the value is used as it
    // is.
    struct {
        DWORD bpp;
        BYTE value, fill;
    } cases[] = {{1, 0, 0}, {1, 3, 255}, {4, 0x2A, 0xAA}, {8, 7, 7}, {24, 200, 200}};
    for (auto c : cases) {
        CxImage img;
        img.Create(5, 2, c.bpp);
        img.Clear(c.value);
        // Covers the padding at the row ends too.
        for (DWORD i = 0; i < img.GetHeader().biSizeImage; ++i)
            ASSERT_EQ(img.GetBits()[i], c.fill) << c.bpp;
    }
}

TEST(ImageWhole, FlipRowsAndAlpha)
{
    CxImage img;
    img.Create(2, 3, 8);
    img.CreateAlpha();
    for (long y = 0; y < 3; ++y) {
        img.SetPixelIndex(0, y, static_cast<BYTE>(y + 1));
        img.SetAlpha(1, y, static_cast<BYTE>(10 * y));
    }
    EXPECT_TRUE(img.FlipRows(true));
    EXPECT_EQ(img.GetPixelIndex(0, 0), 3);
    EXPECT_EQ(img.GetPixelIndex(0, 1), 2);
    EXPECT_EQ(img.GetAlpha(1, 0), 20);
    // Flips the pixels back but leaves the alpha plane as the first flip left it, so colours and
    // alpha are now mirrored against each other.
    EXPECT_TRUE(img.FlipRows(false));
    EXPECT_EQ(img.GetPixelIndex(0, 0), 1);
    EXPECT_EQ(img.GetAlpha(1, 0), 20);
    CxImage none;
    EXPECT_FALSE(none.FlipRows());
}

// A 100 x 50 picture whose pixel (x, y from the top) has index (x + y) % 256.
CxImage Numbered(DWORD bpp)
{
    CxImage img;
    img.Create(100, 50, bpp);
    // Does nothing at 24 bits, where there is no palette.
    img.SetGrayPalette();
    // Here y counts from the top, and 49 - y turns it into the image's own row. At 4 bits the low
    // half of x + y is what gets stored.
    for (long y = 0; y < 50; ++y)
        for (long x = 0; x < 100; ++x) {
            if (bpp == 24)
                img.SetPixelColor(x, 49 - y, Quad(x, y, x + y));
            else
                img.SetPixelIndex(x, 49 - y, static_cast<BYTE>(x + y));
        }
    return img;
}

TEST(ImageCrop, CornersAndOrdering)
{
    for (DWORD bpp : {4u, 8u, 24u}) {
        CxImage img = Numbered(bpp);
        img.CreateAlpha();
        img.SetAlpha(0, 49, 77);
        img.SetTransIndex(2);
        CxImage d;
        // Crop takes rows from the top and includes the right and bottom edges, so 0 to 9 and 0 to
        // 4 give 10 x 5 pixels. The result's bottom row is row 4 from the top, which is y 45 in
        // the source.
        ASSERT_TRUE(img.Crop(0, 0, 9, 4, &d));
        EXPECT_EQ(d.GetWidth(), 10u);
        EXPECT_EQ(d.GetHeight(), 5u);
        EXPECT_EQ(d.GetBpp(), bpp);
        // Compared with the source's value and not with 2, because a 24-bit image stores 0 there.
        EXPECT_EQ(d.GetTransIndex(), img.GetTransIndex());
        EXPECT_TRUE(Same(d.GetPixelColor(9, 0, false), img.GetPixelColor(9, 45, false)));
        EXPECT_TRUE(Same(d.GetPixelColor(0, 4, false), img.GetPixelColor(0, 49, false)));
        EXPECT_EQ(d.GetAlpha(0, 4), 77);

        // The +1 comes before the pair is ordered: columns 4 and 5.
        ASSERT_TRUE(img.Crop(6, 0, 3, 4, &d));
        // The right edge 3 becomes 4 and the pair 6, 4 is then put in order, which leaves columns
        // 4 up to but not including 6.
        EXPECT_EQ(d.GetWidth(), 2u);
        EXPECT_TRUE(Same(d.GetPixelColor(0, 4, false), img.GetPixelColor(4, 49, false)));
        EXPECT_TRUE(Same(d.GetPixelColor(1, 0, false), img.GetPixelColor(5, 45, false)));

        // The right edge 4 becomes 5, equal to the left one, so no column is left. In the next
        // call -1 becomes 0 with the same effect.
        EXPECT_FALSE(img.Crop(5, 0, 4, 4, &d));
        EXPECT_FALSE(img.Crop(0, 0, -1, 9, &d));
        EXPECT_EQ(img.GetWidth(), 100u); // unchanged by the failures
    }
    // In place, clamped to the image.
    CxImage img = Numbered(8);
    // Without a destination the image itself is replaced. The edges are held to the picture,
    // leaving columns 0 to 99 and rows 45 to 49.
    ASSERT_TRUE(img.Crop(-20, 45, 1000, 1000));
    EXPECT_EQ(img.GetWidth(), 100u);
    EXPECT_EQ(img.GetHeight(), 5u);
    EXPECT_EQ(img.GetPixelIndex(3, 4), 48); // x 3, y 45 from the top
}

TEST(ImageDepth, IncreaseBitDepth)
{
    CxImage img;
    img.Create(3, 2, 8);
    // Asking for the depth the image already has succeeds without a change. A lower depth is
    // refused, and so is 16, which the image object doesn't have.
    EXPECT_TRUE(img.IncreaseBitDepth(8));
    EXPECT_FALSE(img.IncreaseBitDepth(4));
    EXPECT_FALSE(img.IncreaseBitDepth(16));

    CxImage rgb;
    rgb.Create(3, 2, 24);
    EXPECT_FALSE(rgb.IncreaseBitDepth(8));
    EXPECT_TRUE(rgb.IncreaseBitDepth(24));

    CxImage mono;
    // Nine pixels put the last one into the second byte of a 1-bit row, so the conversion has to
    // cross a byte boundary.
    mono.Create(9, 2, 1);
    mono.SetPaletteColor(1, RGB(9, 99, 199));
    mono.SetPixelIndex(8, 1, 1);
    ASSERT_TRUE(mono.IncreaseBitDepth(4));
    EXPECT_EQ(mono.GetBpp(), 4);
    EXPECT_EQ(mono.GetPixelIndex(8, 1), 1);
    EXPECT_TRUE(Same(mono.GetPaletteColor(1), Quad(9, 99, 199)));
    mono.SetTransIndex(1);
    ASSERT_TRUE(mono.IncreaseBitDepth(24));
    EXPECT_EQ(mono.GetBpp(), 24);
    EXPECT_TRUE(Same(mono.GetPixelColor(8, 1, false), Quad(9, 99, 199)));
    // The palette is gone after the step to 24 bits, so the transparent colour must be taken from
    // entry 1 before that.
    EXPECT_TRUE(Same(mono.GetTransColor(), Quad(9, 99, 199)));

    // A palette with alpha gives the true-colour image an alpha plane.
    CxImage pa;
    pa.Create(2, 1, 8);
    RGBQUAD entries[2] = {Quad(0, 0, 0, 0), Quad(1, 1, 1, 40)};
    pa.SetPalette(entries, 2);
    pa.SetPixelIndex(1, 0, 1);
    ASSERT_TRUE(pa.IncreaseBitDepth(24));
    ASSERT_TRUE(pa.HasAlpha());
    // Each pixel takes the alpha of its palette entry: 40 from entry 1 and 0 from entry 0.
    EXPECT_EQ(pa.GetAlpha(1, 0), 40);
    EXPECT_EQ(pa.GetAlpha(0, 0), 0);
}

TEST(ImageCopies, CopyIsIndependent)
{
    CxImage a = Numbered(8);
    a.CreateAlpha();
    a.SetAlpha(2, 2, 9);
    a.SetTransIndex(4);
    CxImage b(a);
    EXPECT_EQ(b.GetSize(), a.GetSize());
    // One comparison covers header, palette and rows, padding included, since they lie in one
    // block.
    EXPECT_EQ(std::memcmp(a.GetDIB(), b.GetDIB(), a.GetSize()), 0);
    EXPECT_EQ(b.GetAlpha(2, 2), 9);
    EXPECT_EQ(b.GetTransIndex(), 4);
    b.SetPixelIndex(0, 0, 200);
    b.SetAlpha(2, 2, 1);
    // The source has 0 + 49 = 49 here, the bottom left corner. Seeing 200 would mean that both
    // objects share their pixels.
    EXPECT_NE(a.GetPixelIndex(0, 0), 200);
    EXPECT_EQ(a.GetAlpha(2, 2), 9);

    // Without pixels: palette only, rows zero.
    CxImage c(a, false, false, false);
    EXPECT_TRUE(Same(c.GetPaletteColor(77), a.GetPaletteColor(77)));
    // The source holds 10 + 39 = 49 at this place, so 0 shows that the rows were created but not
    // copied.
    EXPECT_EQ(c.GetPixelIndex(10, 10), 0);
    EXPECT_FALSE(c.HasAlpha());

    CxImage d;
    d = a;
    EXPECT_EQ(std::memcmp(a.GetDIB(), d.GetDIB(), a.GetSize()), 0);
    // An alias of d itself. An assignment that released the old pixels before copying would have
    // nothing left to copy from.
    const CxImage& same = d;
    d = same; // self-assignment leaves it as it was
    EXPECT_EQ(std::memcmp(a.GetDIB(), d.GetDIB(), a.GetSize()), 0);
}

TEST(ImageCopies, TransferMovesEverything)
{
    CxImage a = Numbered(24);
    a.CreateAlpha();
    a.SetXDpi(200);
    // Kept to show that Transfer hands over the same block and doesn't copy it.
    void* dib = a.GetDIB();
    CxImage b;
    EXPECT_TRUE(b.Transfer(a));
    EXPECT_EQ(b.GetDIB(), dib);
    EXPECT_TRUE(b.HasAlpha());
    EXPECT_EQ(b.GetXDpi(), 200);
    EXPECT_FALSE(a.IsValid());
    EXPECT_FALSE(a.HasAlpha());
    // Unlike after Destroy, the size is gone too, as it went to b with the rest.
    EXPECT_EQ(a.GetWidth(), 0u);

    // The information block is copied only into an image without pixels.
    CxImage e;
    e.CopyInfoBlock(b);
    EXPECT_EQ(e.GetXDpi(), 200);
    CxImage f;
    f.Create(1, 1, 8);
    // This image already has pixels, so the call must leave its header alone; the resolution stays
    // at the default.
    f.CopyInfoBlock(b);
    EXPECT_EQ(f.GetXDpi(), 96);
}

TEST(ImageAlpha, PlaneOperations)
{
    CxImage img;
    img.Create(3, 2, 24);
    EXPECT_FALSE(img.HasAlpha());
    // Without a plane alpha reads as 0, while a newly created plane starts at 255.
    EXPECT_EQ(img.GetAlpha(0, 0), 0);
    ASSERT_TRUE(img.CreateAlpha());
    EXPECT_EQ(img.GetAlpha(2, 1), 255);
    img.SetAlpha(2, 1, 5);
    // Replaces each value by 255 minus itself: 5 becomes 250 and the untouched 255 becomes 0.
    img.InvertAlpha();
    EXPECT_EQ(img.GetAlpha(2, 1), 250);
    EXPECT_EQ(img.GetAlpha(0, 0), 0);
    img.FlipAlpha();
    EXPECT_EQ(img.GetAlpha(2, 0), 250);

    CxImage grey;
    // The plane becomes an 8-bit image whose pixel index is the alpha value. The grey palette
    // makes each index show as its own shade.
    ASSERT_TRUE(img.SplitAlpha(&grey));
    EXPECT_EQ(grey.GetBpp(), 8);
    EXPECT_TRUE(grey.IsGrayPalette());
    EXPECT_EQ(grey.GetPixelIndex(2, 0), 250);

    CxImage other;
    other.Create(3, 2, 8);
    EXPECT_FALSE(other.HasAlpha());
    // Creates the plane if the image has none. Width and height must match the grey image.
    ASSERT_TRUE(other.SetAlphaFromGray(grey));
    EXPECT_EQ(other.GetAlpha(2, 0), 250);

    img.SetAlphaMax(100);
    CxImage third;
    third.Create(3, 2, 4);
    ASSERT_TRUE(third.CopyAlpha(img));
    EXPECT_EQ(third.GetAlpha(2, 0), 250);
    // CopyAlpha takes over the overall maximum together with the plane.
    EXPECT_EQ(third.GetAlphaMax(), 100);
    CxImage wrongSize;
    wrongSize.Create(4, 2, 24);
    EXPECT_FALSE(wrongSize.CopyAlpha(img));
    EXPECT_FALSE(wrongSize.SetAlphaFromGray(grey));
    EXPECT_FALSE(img.SplitAlpha(nullptr));
    // Once the plane is deleted there is nothing to split, even with a good destination.
    img.DeleteAlpha();
    EXPECT_FALSE(img.SplitAlpha(&grey));

    // With alpha: the pixel colour carries it when asked.
    third.SetPixelColor(1, 1, Quad(0, 0, 0, 33), true);
    // The 33 is stored in the alpha plane, since an indexed pixel has no room for it; without
    // asking for alpha the reserved byte is 0.
    EXPECT_EQ(third.GetPixelColor(1, 1, true).rgbReserved, 33);
    EXPECT_EQ(third.GetPixelColor(1, 1, false).rgbReserved, 0);
}

TEST(ImageBuffer, CreateFromBuffer)
{
    const BYTE bgra[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CxImage img;
    // 32-bit input is split into 24-bit pixels and an alpha plane. Without flipping, the first row
    // in the buffer becomes the bottom row, so pixel (1, 0) comes from the bytes 5, 6, 7, 8 as
    // blue, green, red, alpha.
    ASSERT_TRUE(img.CreateFromBuffer(bgra, 2, 2, 32, 8, false));
    EXPECT_EQ(img.GetBpp(), 24);
    ASSERT_TRUE(img.HasAlpha());
    EXPECT_TRUE(Same(img.GetPixelColor(1, 0, true), Quad(7, 6, 5, 8)));
    ASSERT_TRUE(img.CreateFromBuffer(bgra, 2, 2, 32, 8, true));
    // Flipped, the bottom row comes from the second row of the buffer, so the same pixel has the
    // bytes 13 to 16.
    EXPECT_TRUE(Same(img.GetPixelColor(1, 0, true), Quad(15, 14, 13, 16)));

    // Two pixels per row and two bytes of padding. The row length passed in, 4, has to be used to
    // find the second row, whose pixel 1 is byte 5, the value 40.
    const BYTE grey[2 * 4] = {10, 20, 0, 0, 30, 40, 0, 0};
    ASSERT_TRUE(img.CreateFromBuffer(grey, 2, 2, 8, 4, false));
    EXPECT_TRUE(img.IsGrayPalette());
    EXPECT_EQ(img.GetPixelIndex(1, 1), 40);
    EXPECT_FALSE(img.CreateFromBuffer(grey, 2, 2, 16, 4, false));
    EXPECT_FALSE(img.CreateFromBuffer(nullptr, 2, 2, 8, 4, false));
}

} // namespace
