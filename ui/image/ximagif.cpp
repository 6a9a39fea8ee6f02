// CxImageGIF: reads a GIF stream into a CxImage. Every code, string, line
// and frame rectangle is bounds-checked: nothing the file says can make it
// write outside the image or its tables.
#include "ui/image/ximagif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using qelm::LoadLE16;

namespace {

// get_byte refills buf in chunks of this size, one byte less than buf holds. The stream therefore
// runs ahead of the decoder, and m_consumed, not the stream position, tells how far decoding got.
constexpr int kChunk = 16383;
// The stack holds 4096 bytes. For one code, decoder may push a byte before walking the prefix
// chain and pushes one more after it, so ending the walk at 4094 leaves at most 4095 bytes in use.
constexpr int kMaxStringPerCode = 4094;
// Indexed by the code width in bits, for example 0x01FF for 9-bit codes. Widths start at the
// initial code size plus one and stop growing at 12, the last entry.
constexpr int kCodeMask[13] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F,
                               0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFF};

} // namespace

CxImageGIF::CxImageGIF() : CxImage(CXIMAGE_FORMAT_GIF)
{
    std::memset(buf, 0, sizeof(buf));
    std::memset(stack, 0, sizeof(stack));
    std::memset(suffix, 0, sizeof(suffix));
    std::memset(prefix, 0, sizeof(prefix));
    std::memset(byte_buff, 0, sizeof(byte_buff));
    std::memset(m_comment, 0, sizeof(m_comment));
    info.dispmeth = 0;
}

bool CxImageGIF::ReadDescriptor(CxFile* fp, ImageDescriptor& im)
{
    BYTE d[9];
    if (fp->Read(d, sizeof(d), 1) != 1)
        return false;
    im.l = LoadLE16(d);
    im.t = LoadLE16(d + 2);
    im.w = LoadLE16(d + 4);
    im.h = LoadLE16(d + 6);
    im.pf = d[8];
    return true;
}

bool CxImageGIF::FitsScreen(const ImageDescriptor& im, const ScreenDescriptor& scr)
{
    // The sums are made in int, so a left edge of 65535 with a width of 1 gives 65536 and is
    // rejected, where 16-bit arithmetic would wrap to 0 and pass.
    return static_cast<int>(im.l) + im.w <= scr.scrwidth && static_cast<int>(im.t) + im.h <= scr.scrheight;
}

// Holds what the graphic control branch of ReadExtension writes. Another field set there must be
// added here and in RestoreExtensionState, or the counting scan would leave the value of a late
// frame in place for the first one. The comment text and loop count are not part of it, so what
// the scan found of them stays.
CxImageGIF::ExtensionState CxImageGIF::SaveExtensionState() const
{
    return ExtensionState{gifgce, info.nBkgndIndex, info.dwFrameDelay, info.dispmeth};
}

void CxImageGIF::RestoreExtensionState(const ExtensionState& s)
{
    gifgce = s.gce;
    info.nBkgndIndex = s.transIndex;
    info.dwFrameDelay = s.delay;
    info.dispmeth = s.dispmeth;
}

// Works in two passes over the stream: CountFrames walks the blocks to learn the number of frames,
// then the main loop decodes from the first image on, because a later frame is drawn over what the
// earlier ones left. After each composed frame this object holds the whole screen. A true-colour
// GIF instead gathers its frames in a separate 24-bit picture that replaces this one at the end.
bool CxImageGIF::Decode(CxFile* fp)
{
    if (!fp)
        return false;
    BYTE hdr[13];
    if (fp->Read(hdr, sizeof(hdr), 1) != 1 || std::memcmp(hdr, "GIF8", 4) != 0)
        return false;
    ScreenDescriptor scr{LoadLE16(hdr + 6), LoadLE16(hdr + 8), hdr[10], hdr[11], hdr[12]};

    // A size query ends here: only the header fields are set and no pixels are allocated. The size
    // is the one in the file header, before CountFrames can replace a 0 x 0 screen.
    if (info.nEscape == -1) {
        head.biWidth = scr.scrwidth;
        head.biHeight = scr.scrheight;
        info.dwType = CXIMAGE_FORMAT_GIF;
        return true;
    }

    // Two signs make a true-colour GIF: no global table, and a first image
    // smaller than the screen both ways (with more than one frame).
    int trueColorSigns = 0;
    ColorTable global;
    if (scr.pflags & 0x80) {
        // The low three bits give the table size as a power of two: 0 means 2 entries and 7 means
        // 256, the capacity of paleta.
        global.colres = 1 << ((scr.pflags & 7) + 1);
        fp->Read(global.paleta, sizeof(rgb_color), global.colres);
    } else {
        ++trueColorSigns;
    }

    // Has to run with the stream just behind the global table, since it returns to this position
    // and the main loop starts from there. It may also fill in an empty screen size, which the
    // canvas needs below.
    info.nNumFrames = CountFrames(fp, scr);
    if (info.nFrame < 0 || info.nFrame >= info.nNumFrames)
        return false;
    // With the count back at 0, a lone image can collect at most one sign below, so it is composed
    // on the canvas like an ordinary frame.
    if (info.nNumFrames == 1)
        trueColorSigns = 0;

    // canvas is the screen the current frame is drawn on. previous is the snapshot that disposal
    // method 3 goes back to. rgb is created only for a true-colour GIF, and its presence selects
    // the final step after the loop.
    CxImage canvas;
    CxImage previous;
    std::unique_ptr<CxImage> rgb;
    ColorTable local;
    long firstTrans = -1;
    long image = 0;
    BYTE prevDisposal = 0;
    bool prevWasNull = true;
    BYTE ch;
    while (fp->Read(&ch, 1, 1) == 1) {
        if (info.nEscape > 0)
            return false;
        // After an unknown non-zero byte the loop skips ahead to a 0 byte and only then accepts a
        // block marker again, so a stray "," inside garbage is not taken for an image.
        if (!prevWasNull && ch != 0)
            continue;
        if (ch == '!') {
            if (!ReadExtension(fp))
                break;
            continue;
        }
        if (ch == ';')
            break;
        if (ch != ',') {
            prevWasNull = ch == 0;
            continue;
        }

        ImageDescriptor im;
        if (!ReadDescriptor(fp, im))
            break;
        // A skipped image does not advance the frame index. CountFrames leaves out the same
        // images, so the index and the count keep the same numbering.
        if (!FitsScreen(im, scr)) {
            SkipImage(fp, im);
            continue;
        }
        if (image == 0 && im.w != scr.scrwidth && im.h != scr.scrheight)
            ++trueColorSigns;

        const ColorTable* table = &global;
        if (im.pf & 0x80) {
            local = ColorTable{};
            local.colres = 1 << ((im.pf & 7) + 1);
            fp->Read(local.paleta, sizeof(rgb_color), local.colres);
            table = &local;
        }
        const int entries = table->colres;
        // The smallest depth that holds the table: 2 entries take 1 bit, 8 take 4 bits and 32 take
        // 8 bits. Without a table, entries is 0 and the frame gets 1 bit.
        const DWORD bpp = entries <= 2 ? 1 : (entries <= 16 ? 4 : 8);
        const bool compose = trueColorSigns < 2;

        // The canvas this frame is drawn on, prepared by the previous frame's
        // disposal method.
        if (compose) {
            // The first frame starts on a screen filled with its transparent index, and that
            // screen is also the first snapshot, so a first frame with disposal method 3 has
            // something to return to.
            if (image == 0) {
                canvas.CopyInfoBlock(*this);
                canvas.Create(scr.scrwidth, scr.scrheight, bpp, CXIMAGE_FORMAT_GIF);
                firstTrans = info.nBkgndIndex;
                canvas.Clear(gifgce.transpcolindex);
                previous.Copy(canvas);
            } else if (prevDisposal == 2) {
                // This object still holds the screen composed for the previous frame. It has to be
                // copied before Create below turns it into the bare frame rectangle.
                canvas.Copy(*this, false, false, false);
                canvas.Clear(static_cast<BYTE>(firstTrans));
            } else if (prevDisposal == 3) {
                canvas.Copy(*this, false, false, false);
                canvas.Create(previous.GetWidth(), previous.GetHeight(), previous.GetBpp(), CXIMAGE_FORMAT_GIF);
                // The raw copy covers header, palette and pixels in one block, so both blocks must
                // have the same size. It changes the palette without going through the setters,
                // hence the reset of the nearest-colour cache.
                if (canvas.pDib && previous.pDib && canvas.GetSize() == previous.GetSize()) {
                    std::memcpy(canvas.pDib, previous.pDib, previous.GetSize());
                    canvas.info.last_c_isvalid = false;
                }
            } else {
                canvas.Copy(*this);
            }
        }

        // This image becomes the frame.
        Create(im.w, im.h, bpp, CXIMAGE_FORMAT_GIF);
        // Entries are gathered into three separate arrays because SetPaletteRGB takes the colour
        // channels apart.
        if (entries > 0 && pDib) {
            BYTE r[256], g[256], b[256];
            for (int i = 0; i < entries; ++i) {
                r[i] = table->paleta[i].r;
                g[i] = table->paleta[i].g;
                b[i] = table->paleta[i].b;
            }
            SetPaletteRGB(static_cast<DWORD>(entries), r, g, b);
            // A 32-colour table sits in an 8-bit frame, so the indices from 32 up have no colour
            // in the file. When the frame has a transparent index they are set to white.
            if (info.nBkgndIndex >= 0)
                for (DWORD i = static_cast<DWORD>(entries); i < head.biClrUsed; ++i)
                    SetPaletteColor(static_cast<BYTE>(i), RGB(255, 255, 255));
        }

        DecodeImageData(fp, im, true);
        if (info.nEscape)
            return false;

        const long fw = im.w;
        const long fh = im.h;
        if (compose) {
            if (pDib) {
                // The canvas keeps the depth of earlier frames. If it has 4 bits and this frame
                // has 8, an index such as 200 would not fit until the canvas is widened.
                canvas.IncreaseBitDepth(head.biBitCount);
                const long canvasHeight = canvas.GetHeight();
                for (long y = 0; y < fh; ++y) {
                    for (long x = 0; x < fw; ++x) {
                        // File rows count from the top and stored rows from the bottom. For a
                        // frame 20 high at top 10 on a canvas 100 high, y = 0 reads frame row 19
                        // and writes canvas row 89.
                        const BYTE idx = BlindGetPixelIndex(x, fh - 1 - y);
                        // With no transparent index the field is -1, which no byte equals, so the
                        // whole frame is drawn.
                        if (idx != info.nBkgndIndex)
                            canvas.SetPixelIndex(im.l + x, canvasHeight - 1 - (im.t + y), idx);
                    }
                }
                canvas.SetPalette(GetPalette(), GetNumColors());
            }
            // The composed picture carries the first frame's transparent index, the same one used
            // to clear the canvas, whatever index the current frame had for its own pixels.
            canvas.info.nBkgndIndex = firstTrans;
            Transfer(canvas);
        } else {
            // A true-colour picture is the sum of its frames, so the requested frame is replaced
            // by the last one and the loop runs through them all.
            info.nFrame = info.nNumFrames - 1;
            if (!rgb) {
                rgb = std::make_unique<CxImage>();
                rgb->CopyInfoBlock(*this);
                rgb->Create(scr.scrwidth, scr.scrheight, 24, CXIMAGE_FORMAT_GIF);
            }
            if (pDib) {
                const long rgbHeight = rgb->GetHeight();
                for (long y = 0; y < fh; ++y)
                    for (long x = 0; x < fw; ++x)
                        rgb->SetPixelColor(im.l + x, rgbHeight - 1 - (im.t + y),
                                           BlindGetPixelColor(x, fh - 1 - y, false), false);
            }
        }

        // Read from gifgce again, because the information block may have been replaced by that of
        // the canvas just above.
        info.dispmeth = static_cast<BYTE>((gifgce.flags >> 2) & 7);
        prevDisposal = info.dispmeth;
        // Frames with method 2 or 3 do not update the snapshot, so several method 3 frames in a
        // row go back to the same earlier screen.
        if (compose && info.dispmeth <= 1)
            previous.Copy(*this);
        if (image == info.nFrame)
            break;
        ++image;
    }

    if (rgb) {
        RGBQUAD transColor = rgb->info.nBkgndColor;
        LONG transIndex = info.nBkgndIndex;
        // This object is still the last frame with its palette, so the index can be turned into a
        // colour here, before Transfer replaces the image. The 24-bit picture has no palette, and
        // index 0 then merely marks that a transparent colour is set.
        if ((gifgce.flags & 1) && info.nBkgndIndex >= 0 && info.nBkgndIndex < 256) {
            transColor = GetPaletteColor(static_cast<BYTE>(info.nBkgndIndex));
            transColor.rgbReserved = 0;
            transIndex = 0;
        }
        // The picture keeps what the decode learned (frame count, delay, disposal).
        const DWORD rowBytes = rgb->info.dwEffWidth;
        // The row size must survive the block copy: info describes the rows of the last indexed
        // frame, while rgb has 24-bit rows as wide as the screen.
        rgb->info = info;
        rgb->info.dwEffWidth = rowBytes;
        rgb->info.dwType = CXIMAGE_FORMAT_GIF;
        rgb->info.nBkgndColor = transColor;
        rgb->info.nBkgndIndex = transIndex;
        rgb->info.last_c_isvalid = false;
        Transfer(*rgb);
    }
    // A stream that yields no picture at all is a failure, not an empty success.
    return pDib != nullptr;
}

// Decodes the images without output, so the end of each is found by the same steps the main loop
// takes. The position and the graphic control state are put back before returning.
int CxImageGIF::CountFrames(CxFile* fp, ScreenDescriptor& scr)
{
    const long pos = fp->Tell();
    // The scan reads the extensions too; what they set belongs to the frames
    // the main loop reaches, so it is put back afterwards.
    const ExtensionState saved = SaveExtensionState();
    int frames = 0;
    bool prevWasNull = true;
    BYTE ch;
    while (fp->Read(&ch, 1, 1) == 1) {
        if (!prevWasNull && ch != 0)
            continue;
        if (ch == '!') {
            ReadExtension(fp);
            continue;
        }
        if (ch == ';')
            break;
        if (ch != ',') {
            prevWasNull = ch == 0;
            continue;
        }
        ImageDescriptor im;
        if (!ReadDescriptor(fp, im))
            break;
        // A 0 x 0 screen takes the size of the first image. scr is a reference, so Decode sees the
        // new size too.
        if (scr.scrwidth == 0 && scr.scrheight == 0) {
            scr.scrwidth = im.w;
            scr.scrheight = im.h;
        }
        if (!FitsScreen(im, scr)) {
            SkipImage(fp, im);
            continue;
        }
        ++frames;
        if (im.pf & 0x80)
            fp->Seek(3L * (1 << ((im.pf & 7) + 1)), SEEK_CUR);
        DecodeImageData(fp, im, false);
    }
    fp->Seek(pos, SEEK_SET);
    RestoreExtensionState(saved);
    return frames;
}

void CxImageGIF::SkipImage(CxFile* fp, const ImageDescriptor& im)
{
    // Steps over the colour table, 768 bytes for 256 entries. After it come the code size byte and
    // the data sub-blocks, each led by its length, up to a length of 0.
    if (im.pf & 0x80)
        fp->Seek(3L * (1 << ((im.pf & 7) + 1)), SEEK_CUR);
    BYTE b;
    if (fp->Read(&b, 1, 1) != 1) // initial code size
        return;
    while (fp->Read(&b, 1, 1) == 1 && b != 0)
        fp->Seek(b, SEEK_CUR);
}

// Called with the stream just behind the "!". Reads the first sub-block of the kinds it knows,
// then drains the rest up to the 0-length block, so the next byte read is a block marker. An
// unknown label is simply drained. Returns false on a short read or a wrong block length.
bool CxImageGIF::ReadExtension(CxFile* fp)
{
    BYTE label;
    if (fp->Read(&label, 1, 1) != 1)
        return false;
    bool ok = true;
    bool terminated = false; // the 0-length block has been read already
    if (label == 0xF9) {
        BYTE len = 0;
        BYTE block[4];
        ok = fp->Read(&len, 1, 1) == 1;
        if (ok)
            ok = fp->Read(block, 1, 4) == len && len == 4;
        if (ok) {
            // Nothing is stored until the whole block has arrived. With flags of 0x09, bit 0 makes
            // the transparent index valid and bits 2 to 4 give disposal method 2.
            gifgce.flags = block[0];
            gifgce.delaytime = LoadLE16(block + 1);
            gifgce.transpcolindex = block[3];
            info.nBkgndIndex = (gifgce.flags & 1) ? gifgce.transpcolindex : -1;
            info.dwFrameDelay = gifgce.delaytime;
            info.dispmeth = static_cast<BYTE>((gifgce.flags >> 2) & 7);
        }
    } else if (label == 0xFE) {
        BYTE len = 0;
        ok = fp->Read(&len, 1, 1) == 1;
        if (ok) {
            // A length byte is at most 255, so the closing 0 lands at index 255 at the latest, the
            // last place in m_comment. Further sub-blocks of the comment are drained below and not
            // kept.
            const std::size_t got = fp->Read(m_comment, 1, len);
            m_comment[got] = 0;
            ok = got == len;
            // An empty first sub-block is already the terminator. Draining after it would take the
            // next block's marker for a length.
            terminated = len == 0;
        }
    } else if (label == 0xFF) {
        BYTE len = 0;
        BYTE id[11];
        ok = fp->Read(&len, 1, 1) == 1 && len == 11 && fp->Read(id, sizeof(id), 1) == 1;
        if (ok)
            ok = fp->Read(&len, 1, 1) == 1;
        if (ok) {
            ok = fp->Read(byte_buff, 1, len) == len;
            terminated = len == 0;
            // The count follows a leading byte: a sub-block of 1, 5, 0 gives 5 loops.
            if (ok && len > 2)
                m_loops = qelm::LoadLE16(byte_buff + 1);
        }
    }
    if (ok && !terminated) {
        BYTE len;
        for (;;) {
            if (fp->Read(&len, 1, 1) != 1) {
                ok = false;
                break;
            }
            if (len == 0)
                break;
            // The data is read and dropped, not seeked over, so that a truncated stream shows up
            // as a short count. byte_buff can be shared with the LZW reader because extensions are
            // read between images and init_exp starts that buffer afresh.
            if (fp->Read(byte_buff, 1, len) != len) {
                ok = false;
                break;
            }
        }
    }
    return ok;
}

// Expects the stream at the initial code size byte and leaves it behind the image data, whether or
// not the decoder used all of it. With output false the codes are decoded just the same, but no
// row is written.
CxImageGIF::LzwOutcome CxImageGIF::DecodeImageData(CxFile* fp, const ImageDescriptor& im, bool output)
{
    const long start = fp->Tell();

    interlaced = (im.pf & 0x40) != 0;
    iheight = im.h;
    iypos = 0;
    ipass = 0;
    istep = interlaced ? 8 : 1;
    if (interlaced)
        out_line(nullptr, 0, false); // skips passes that start below the image

    // Other methods read the stream directly between images, so bytes left in buf from an earlier
    // image are stale and the reader has to start empty.
    m_fp = fp;
    ibf = 0;
    ibfmax = 0;
    m_eof = false;
    m_consumed = 0;
    LzwOutcome r;
    decoder(im.w, output, r);

    if (r.badCodes > 0) {
        // Resynchronise on the next image descriptor: a "," after a 0 byte.
        fp->Seek(start, SEEK_SET);
        // Starts at 0xFF so that a "," as the very first byte does not match. p is the position of
        // the byte just read, so the seek puts the "," back for the caller's loop to find.
        BYTE prev = 0xFF;
        BYTE c;
        long p = start;
        while (fp->Read(&c, 1, 1) == 1) {
            if (c == ',' && prev == 0) {
                fp->Seek(p, SEEK_SET);
                break;
            }
            prev = c;
            ++p;
        }
        return r;
    }
    // Give back the read-ahead, then step over what is left of the data up to
    // its 0-length block, so the next block starts where it should.
    fp->Seek(start + m_consumed, SEEK_SET);
    // get_next_code takes in whole sub-blocks, so the stream now stands at a length byte. The
    // exception is a zero-width image, for which decoder returns before reading the code size;
    // that byte is stepped over first.
    if (!r.terminator && !r.eof) {
        BYTE b;
        if (!r.codeSizeRead && fp->Read(&b, 1, 1) != 1)
            return r;
        while (fp->Read(&b, 1, 1) == 1 && b != 0)
            fp->Seek(b, SEEK_CUR);
    }
    return r;
}

int CxImageGIF::get_byte()
{
    if (ibf >= ibfmax) {
        if (m_eof)
            return -1;
        ibfmax = static_cast<int>(m_fp->Read(buf, 1, kChunk));
        ibf = 0;
        if (ibfmax <= 0) {
            ibfmax = 0;
            m_eof = true;
            return -1;
        }
    }
    // Counts bytes handed out, not bytes buffered; DecodeImageData adds this to the start position
    // to undo the read-ahead.
    ++m_consumed;
    return buf[ibf++];
}

// For a size of 8: codes are 9 bits wide, 256 clears the table, 257 ends the data, the first free
// entry is 258 and the width grows once entry 511 is filled.
void CxImageGIF::init_exp(int size)
{
    curr_size = size + 1;
    top_slot = 1 << curr_size;
    clear = 1 << size;
    ending = clear + 1;
    slot = newcodes = ending + 1;
    navail_bytes = nbits_left = 0;
    pbytes = byte_buff;
}

// The next code, least-significant bit first across the data sub-blocks. A
// 0-length sub-block reads as the end code; -1 at the end of the stream.
int CxImageGIF::get_next_code(LzwOutcome& outcome)
{
    auto refill = [&]() -> int {
        pbytes = byte_buff;
        const int n = get_byte();
        if (n < 0) {
            outcome.eof = true;
            return -1;
        }
        if (n == 0) {
            outcome.terminator = true;
            return 0;
        }
        int got = 0;
        for (; got < n; ++got) {
            const int x = get_byte();
            if (x < 0)
                break;
            byte_buff[got] = static_cast<BYTE>(x);
        }
        // The flag keeps DecodeImageData from looking for further sub-blocks, while the bytes that
        // did arrive are handed on.
        if (got < n)
            outcome.eof = true; // what was read is still decoded
        if (got == 0)
            return -1;
        navail_bytes = got;
        return got;
    };

    if (nbits_left == 0) {
        if (navail_bytes <= 0) {
            const int rc = refill();
            if (rc <= 0)
                return rc == 0 ? ending : -1;
        }
        b1 = *pbytes++;
        nbits_left = 8;
        --navail_bytes;
    }
    // b1 keeps its unread bits at the top. With 9-bit codes, the first takes 8 bits of byte 0 and
    // 1 bit of byte 1, leaving 7; the next starts with b1 >> 1 and takes 2 bits from byte 2.
    int ret = b1 >> (8 - nbits_left);
    while (curr_size > nbits_left) {
        if (navail_bytes <= 0) {
            const int rc = refill();
            if (rc <= 0)
                return rc == 0 ? ending : -1;
        }
        b1 = *pbytes++;
        ret |= b1 << nbits_left;
        nbits_left += 8;
        --navail_bytes;
    }
    nbits_left -= curr_size;
    return ret & kCodeMask[curr_size];
}

// Expands the codes into one line buffer and passes each full line to out_line. oc is the previous
// code and fc the first byte of its string; together they complete the table entry that each new
// code adds.
void CxImageGIF::decoder(int linewidth, bool output, LzwOutcome& r)
{
    if (linewidth < 1)
        return;
    const int size = get_byte();
    if (size < 0) {
        r.eof = true;
        return;
    }
    r.codeSizeRead = true;
    // codeSizeRead is set by now, so the caller steps over the sub-blocks and the frame stays
    // without decoded pixels.
    if (size < 2 || size > 9)
        return;
    init_exp(size);

    std::vector<BYTE> line(static_cast<std::size_t>(linewidth) + 1);
    BYTE* bufptr = line.data();
    int bufcnt = linewidth;
    int oc = 0;
    int fc = 0;
    BYTE* sp = stack;
    // One decoded byte into the line; false when the image is full.
    auto emit = [&](BYTE v) -> bool {
        *bufptr++ = v;
        // out_line refuses the first line beyond a full plain image, not the last valid row, so
        // decoding stops one surplus line later.
        if (--bufcnt == 0) {
            if (out_line(line.data(), linewidth, output) < 0)
                return false;
            bufptr = line.data();
            bufcnt = linewidth;
        }
        return true;
    };

    int c;
    while ((c = get_next_code(r)) != ending) {
        if (c < 0)
            break;
        if (c == clear) {
            curr_size = size + 1;
            slot = newcodes;
            top_slot = 1 << curr_size;
            // Repeated clear codes count as one. The code after them has no predecessor, so it is
            // emitted as a single byte and adds no table entry.
            while ((c = get_next_code(r)) == clear) {
            }
            if (c < 0 || c == ending)
                break;
            if (c >= slot)
                c = 0;
            oc = fc = c;
            if (!emit(static_cast<BYTE>(c)))
                return;
            continue;
        }
        int code = c;
        // A code equal to slot names the entry about to be made: the previous string plus its own
        // first byte. After a clear and code 65, code 258 gives 65, 65. A code above slot is
        // decoded the same way but counted, which makes DecodeImageData search for the next image.
        if (code >= slot) {
            if (code > slot)
                ++r.badCodes;
            code = oc;
            *sp++ = static_cast<BYTE>(fc);
        }
        // Codes stay below 4096 (12 bits); a looping table stops at the cap.
        while (code >= newcodes && sp - stack < kMaxStringPerCode) {
            *sp++ = suffix[code];
            code = prefix[code];
        }
        *sp++ = static_cast<BYTE>(code);
        // The chain walk ended on the first byte of the current string, which completes the entry
        // begun by the previous code. At 4096 entries the table is full and stays as it is until a
        // clear code.
        if (slot < top_slot) {
            fc = code & 0xFF;
            suffix[slot] = static_cast<BYTE>(fc);
            prefix[slot++] = static_cast<WORD>(oc);
            oc = c;
        }
        // Filling entry 511 brings slot to 512, so the next code is read with 10 bits. The change
        // must come before that read, or the bit positions would no longer match the stream.
        if (slot >= top_slot && curr_size < 12) {
            top_slot <<= 1;
            ++curr_size;
        }
        // The chain yields a string from its last byte to its first; popping the stack restores
        // the order.
        while (sp > stack) {
            if (!emit(*--sp)) {
                sp = stack;
                return;
            }
        }
    }
    // A partly filled last line keeps the pixels it has.
    if (bufcnt != linewidth)
        out_line(line.data(), linewidth - bufcnt, output);
    return;
}

// Writes one decoded line into the frame (rows counted from the top, stored
// bottom-up) and moves to the next row in plain or interlaced order. -1 ends
// the image (a plain image is full).
int CxImageGIF::out_line(BYTE* pixels, int linelen, bool output)
{
    if (pixels) {
        if (!interlaced) {
            if (iypos >= iheight)
                return -1;
        } else if (ipass > 3) {
            return 0; // beyond the last pass: dropped
        }
        // iypos is below iheight here: checked above for a plain image, and kept so by the pass
        // loop below for an interlaced one. Without output the row is still counted.
        BYTE* dst = output && pDib ? GetBits(static_cast<DWORD>(iheight - 1 - iypos)) : nullptr;
        if (dst) {
            const int bpp = head.biBitCount;
            if (bpp == 1 || bpp == 4) {
                // Pack in place: byte i of the packed line is written only after
                // every pixel it is made of has been read.
                const int perByte = 8 / bpp;
                const int mask = bpp == 1 ? 1 : 15;
                int acc = 0;
                for (int i = 0; i < linelen; ++i) {
                    // The mask keeps a value too large for the depth from spilling into its
                    // neighbours. At 4 bits, the pixels 1, 2, 3 become 0x12 and, through the
                    // leftover step, 0x30.
                    acc = (acc << bpp) | (pixels[i] & mask);
                    if (i % perByte == perByte - 1) {
                        pixels[i / perByte] = static_cast<BYTE>(acc);
                        acc = 0;
                    }
                }
                if (linelen % perByte)
                    pixels[linelen / perByte] = static_cast<BYTE>(acc << (bpp * (perByte - linelen % perByte)));
            }
            // Rounds up to whole bytes: 3 pixels at 4 bits take 2. The copy is capped at the row
            // size.
            const std::size_t bytes = (static_cast<std::size_t>(linelen) * bpp + 7) / 8;
            std::memcpy(dst, pixels, std::min<std::size_t>(bytes, info.dwEffWidth));
        }
        if (!interlaced) {
            ++iypos;
            return 0;
        }
        iypos += istep;
    }
    // Interlace passes: rows 0, 8, 16, ...; 4, 12, ...; 2, 6, ...; 1, 3, 5, ...
    while (interlaced && ipass <= 3 && iypos >= iheight) {
        // One step may pass over several passes in a small image. At height 3, row 0 is followed
        // by 8, then pass 1 starts at 4, both too low; pass 2 gives row 2 and pass 3 row 1. After
        // that ipass is 4 and further lines are dropped.
        switch (++ipass) {
        case 1:
            iypos = 4;
            istep = 8;
            break;
        case 2:
            iypos = 2;
            istep = 4;
            break;
        case 3:
            iypos = 1;
            istep = 2;
            break;
        default:
            break;
        }
    }
    return 0;
}
