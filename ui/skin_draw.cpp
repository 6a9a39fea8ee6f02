// Skin drawing: picture files painted through the skin drawer, the memory DC,
// bitmap holders and cursor files.
#include "ui/skin_draw.h"

#include "platform/byte_order.h"
#include "platform/logsink.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "res/resources.h"

#include <QBuffer>
#include <QCursor>
#include <QImageReader>
#include <QPaintDevice>
#include <QPixmap>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// A skin file's bytes, only from a regular file: a pipe in a picture's place
// would hold the window's painting for ever. A missing file is no fault.
bool ReadSkinFile(const char* path, std::string& bytes, std::size_t maxBytes)
{
    std::string why;
    const std::string file = qelm::NormalizePath(path);
    if (qelm::ReadRegularFile(file, bytes, &why, maxBytes))
        return true;
    if (errno != ENOENT)
        PLATFORM_LOG(kLogError, "%s not read: %s", file.c_str(), why.c_str());
    return false;
}

// The same file, unchanged: identity, size and times.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Decoded skin pictures by file, reused while the file is unchanged: windows
// paint their backgrounds on every repaint under a ticking child, and
// decoding a full-window PNG each time kept an idle program busy.
class PictureCache {
public:
    static PictureCache& Instance()
    {
        static PictureCache cache;
        return cache;
    }

    // The cached picture of a regular file whose identity, size and time
    // still match; null otherwise.
    QImage Find(const std::string& file, const struct stat& st)
    {
        std::lock_guard lock(m_lock);
        for (Entry& e : m_entries) {
            if (e.file == file && SameFile(e.st, st)) {
                e.used = ++m_clock;
                return e.image;
            }
        }
        return {};
    }

    void Store(const std::string& file, const struct stat& st, const QImage& image)
    {
        const qsizetype bytes = image.sizeInBytes();
        if (bytes > kMaxBytes / 4)
            return;  // a huge picture is decoded each time rather than held
        std::lock_guard lock(m_lock);
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& e) { return e.file == file; }),
                        m_entries.end());
        m_entries.push_back({file, st, image, ++m_clock});
        qsizetype total = 0;
        for (const Entry& e : m_entries)
            total += e.image.sizeInBytes();
        while (!m_entries.empty() && (m_entries.size() > kMaxEntries || total > kMaxBytes)) {
            auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
            total -= oldest->image.sizeInBytes();
            m_entries.erase(oldest);
        }
    }

private:
    static constexpr size_t kMaxEntries = 48;
    static constexpr qsizetype kMaxBytes = qsizetype(96) << 20;

    struct Entry {
        std::string file;
        struct stat st;
        QImage image;
        uint64_t used;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
    uint64_t m_clock = 0;
};

std::atomic<int64_t> g_decodes{0};

// A file written in the last moments may be written again within the file
// system's time granularity without its time changing: not cached yet.
bool SettledFile(const struct stat& st)
{
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec >= 2;
}

// Decodes a picture file; a null image when it is missing or undecodable.
QImage ReadPicture(const char* path)
{
    if (!path || !*path)
        return {};
    const std::string file = qelm::NormalizePath(path);
    struct stat st{};
    const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        QImage cached = PictureCache::Instance().Find(file, st);
        if (!cached.isNull())
            return cached;
    }
    std::string bytes;
    if (!ReadSkinFile(path, bytes, std::size_t(64) << 20))
        return {};
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    ++g_decodes;
    // Kept only when the file was the same before and after the read.
    struct stat after{};
    if (regular && !image.isNull() && SettledFile(st) && ::stat(file.c_str(), &after) == 0 && SameFile(st, after) &&
        qsizetype(bytes.size()) == qsizetype(st.st_size))
        PictureCache::Instance().Store(file, st, image);
    return image;
}

} // namespace

int64_t CGdiManger::PicturesDecoded()
{
    return g_decodes.load();
}

// --- CGdiManger ----------------------------------------------------------------------

void CGdiManger::DrawImageFile(const char* path, const CRect& rect, CDC* pDC)
{
    if (!pDC || !pDC->isActive())
        return;
    const QImage img = ReadPicture(path);
    if (img.isNull())
        return;
    pDC->save();
    pDC->setRenderHint(QPainter::SmoothPixmapTransform, true);
    pDC->drawImage(rect.ToQ(), img);
    pDC->restore();
}

void CGdiManger::DrawImageFileAt(const char* path, int x, int y, CDC* pDC)
{
    if (!pDC || !pDC->isActive())
        return;
    const QImage img = ReadPicture(path);
    if (img.isNull())
        return;
    pDC->drawImage(QPoint(x, y), img);
}

wchar_t* CGdiManger::AnsiToWide(const char* text)
{
    std::wstring wide;
    if (!text || !::AnsiToWide(text, wide))
        return nullptr;
    auto* out = new wchar_t[wide.size() + 1];
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return out;
}

// --- CXMemDC -------------------------------------------------------------------------

CXMemDC::CXMemDC(CDC* pDC, const CRect& rect, BOOL bCopyFirst) : m_pDC(pDC), m_rect(rect)
{
    if (!pDC || !pDC->isActive())
        return;
    QPaintDevice* device = pDC->device();
    // A printer draws straight onto its own context.
    if (device && device->devType() == QInternal::Printer)
        return;
    if (m_rect.left == 0 && m_rect.top == 0 && m_rect.right == 0 && m_rect.bottom == 0) {
        if (pDC->hasClipping())
            m_rect = CRect(pDC->clipBoundingRect().toAlignedRect());
        else if (device)
            m_rect = CRect(0, 0, device->width(), device->height());
    }
    if (m_rect.IsRectEmpty())
        return;
    m_bitmap = QImage(m_rect.Width(), m_rect.Height(), QImage::Format_ARGB32_Premultiplied);
    m_bitmap.fill(Qt::transparent);
    if (bCopyFirst && device) {
        const QTransform& t = pDC->worldTransform();
        const QRect src = t.mapRect(m_rect.ToQ());
        if (device->devType() == QInternal::Image) {
            m_bitmap = static_cast<QImage*>(device)->copy(src).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            m_bCopied = true;
        } else if (device->devType() == QInternal::Pixmap) {
            m_bitmap = static_cast<QPixmap*>(device)->copy(src).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            m_bCopied = true;
        }
        if (m_bitmap.size() != QSize(m_rect.Width(), m_rect.Height())) {
            // The area reached outside the device: start over transparent.
            m_bitmap = QImage(m_rect.Width(), m_rect.Height(), QImage::Format_ARGB32_Premultiplied);
            m_bitmap.fill(Qt::transparent);
            m_bCopied = false;
        }
    }
    m_painter.emplace(&m_bitmap);
    m_painter->setFont(pDC->font());
    m_painter->setPen(pDC->pen());
    m_painter->setBrush(pDC->brush());
    // Callers draw in the target's coordinates.
    m_painter->translate(-m_rect.left, -m_rect.top);
    m_bMemDC = true;
}

CXMemDC::~CXMemDC()
{
    if (!m_bMemDC)
        return;
    m_painter->end();
    m_painter.reset();
    if (!m_pDC->isActive())
        return;
    m_pDC->save();
    // A copied-in buffer holds the whole area; a transparent one is laid over.
    m_pDC->setCompositionMode(m_bCopied ? QPainter::CompositionMode_Source : QPainter::CompositionMode_SourceOver);
    m_pDC->drawImage(m_rect.TopLeft().ToQ(), m_bitmap);
    m_pDC->restore();
}

// --- bitmap holders ------------------------------------------------------------------

BOOL CGdiPlusBitmap::Load(const char* path)
{
    Empty();
    QImage img = ReadPicture(path);
    if (img.isNull())
        return FALSE;
    m_pBitmap = std::make_unique<QImage>(std::move(img));
    return TRUE;
}

BOOL CGdiPlusBitmapResource::Load(const char* pName, const char* pType, const void* hModule)
{
    Empty();
    if (!pName || pName[0] != '#')
        return FALSE; // pictures are compiled in by number only
    char* end = nullptr;
    const unsigned long id = std::strtoul(pName + 1, &end, 10);
    if (end == pName + 1 || *end != '\0' || id > 0xFFFF)
        return FALSE;
    return Load(static_cast<UINT>(id), pType, hModule);
}

BOOL CGdiPlusBitmapResource::Load(UINT id, const char* pType, const void* hModule)
{
    Empty();
    if (hModule)
        return FALSE; // no other module carries pictures
    const AppResource* res = FindAppResource(pType, id);
    if (!res || res->size == 0 || res->size > 0x7FFFFFFF)
        return FALSE;
    QImage img;
    if (!img.loadFromData(res->data, static_cast<int>(res->size)) || img.isNull())
        return FALSE;
    m_pBitmap = std::make_unique<QImage>(std::move(img));
    return TRUE;
}

void CGdiPlusBitmapResource::Empty()
{
    CGdiPlusBitmap::Empty();
}

// --- cursors -------------------------------------------------------------------------

QCursor LoadCursorFromFile(const char* path)
{
    if (!path)
        return QCursor(Qt::ArrowCursor);
    std::string raw;
    if (!ReadSkinFile(path, raw, std::size_t(1) << 20))
        return QCursor(Qt::ArrowCursor);
    const QByteArray bytes(raw.data(), qsizetype(raw.size()));
    QImage img;
    if (!img.loadFromData(bytes) || img.isNull())
        return QCursor(Qt::ArrowCursor);
    // The directory entry of the first image holds the hot spot of a cursor
    // file (type 2): bytes 10..13 of the file.
    int hotX = -1, hotY = -1;
    if (bytes.size() >= 22 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 2 && bytes[3] == 0) {
        auto u16 = [&](int at) { return static_cast<int>(qelm::LoadLE16(bytes.data() + at)); };
        hotX = u16(10);
        hotY = u16(12);
        if (hotX >= img.width() || hotY >= img.height())
            hotX = hotY = -1;
    }
    return QCursor(QPixmap::fromImage(img), hotX, hotY);
}
