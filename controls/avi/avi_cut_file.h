// AVI record files their writer never finished (a crash, a power cut): the
// header still holds the template's sizes and no index follows the chunks.
// AviCutFile makes, from the header and the chunks the file holds, the index
// and the finished header that CWriteAviFile::Stop would have written; a
// chunk cut in half, and whatever follows it, is left out. No I/O: the
// caller reads each chunk's first bytes and writes the pieces back.
#pragma once

#include "controls/avi/avi_file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace avi {

// The header form of a record file's first bytes: the fixed layout of
// either form, the "movi" list where that form has it.
struct HeaderForm {
    bool withAudio = false;
    uint32_t size = 0;    // kHeaderSizeAV or kHeaderSizeV
    uint32_t moviAt = 0;  // the "movi" code; the chunks follow it
};
std::optional<HeaderForm> ReadHeaderForm(const uint8_t* data, size_t length);

// Whether a header of that form was finished by its writer: its RIFF size
// is the file's and its movi list has a size.
bool HeaderFinished(const uint8_t* header, const HeaderForm& form, uint64_t fileSize);

// The length of the chunk whose 8-byte head lies at pos, when it is one the
// writer makes (its rules: kChunkRules) and lies whole within the file, its
// offset in 32 bits; none where the data ends: a chunk cut in half, the
// padding or an index after the last chunk, bytes never written.
std::optional<uint32_t> WholeChunkLength(const uint8_t* head, uint64_t pos, uint64_t moviAt, uint64_t fileSize,
                                         bool withAudio);

// The rate players read exactly nearest to r: ffmpeg-based players take an
// H.264 stream's rate as twelfths of a picture a second (whole ones above
// 30), and read pictures stated a little faster than the one they take as
// coming too early. Rates under a picture a second are kept.
FrameRate PlayerGridRate(FrameRate r);

// Whether a picture's first bytes are a key frame, for the file's video type.
using KeyRule = std::function<bool(const uint8_t* data, size_t length)>;

class AviCutFile {
public:
    // Bytes of a chunk's data handed to the key rule and the sound's count.
    static constexpr size_t kProbeBytes = 64;

    // header: the file's first bytes, at least the form's header. None for
    // a file that is not one of the writer's.
    static std::optional<AviCutFile> Begin(const uint8_t* header, size_t length, uint64_t fileSize, KeyRule keyRule);

    const HeaderForm& Form() const { return m_form; }
    bool Finished() const { return m_finished; }
    // Where the next chunk's head lies, and whether the walk goes on.
    uint64_t NextChunkAt() const { return m_next; }
    bool Walking() const { return m_walking; }
    // The bytes at NextChunkAt: the 8-byte head and up to kProbeBytes of
    // data (fewer where the file ends). False where the data ends.
    bool Take(const uint8_t* bytes, size_t length);

    uint32_t VideoFrames() const { return m_videoFrames; }
    uint32_t AudioChunks() const { return m_audioChunks; }
    // Where the chunks taken end (the file is cut there before the tail).
    uint64_t DataEnd() const { return m_next; }
    std::vector<uint8_t> Tail() const { return IndexTail(m_index, m_next - m_form.moviAt - 4); }
    // The header as the writer finishes it, for a file of DataEnd() plus
    // Tail(). The rate: the described one, or the pictures' over the time
    // their sound covers, on the players' grid (PlayerGridRate).
    std::vector<uint8_t> FinishedHeader() const;

private:
    AviCutFile() = default;
    uint32_t AudioSamples() const;

    HeaderForm m_form;
    std::vector<uint8_t> m_header;
    KeyRule m_keyRule;
    uint64_t m_fileSize = 0;
    bool m_finished = false;
    bool m_walking = true;
    uint64_t m_next = 0;
    std::vector<IndexEntry> m_index;
    uint32_t m_videoFrames = 0;
    uint32_t m_audioChunks = 0;
    uint64_t m_audioBytes = 0;
    uint64_t m_aacSamples = 0;
};

} // namespace avi
