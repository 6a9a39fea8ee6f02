// The public calls of the MP4 library extensions.
#include "media/mp4ext/mp4ext.h"

#include "media/mp4ext/mp4_hevc.h"

#include <mutex>

using namespace mp4;
using namespace mp4ext;

namespace {

// The type is passed on, so this one builder serves both "hev1" and "hvc1".
MP4Atom* MakeHev1(MP4File& file, const char* type)
{
    return new MP4Hev1Atom(file, type);
}

MP4Atom* MakeHvcC(MP4File& file, const char*)
{
    return new MP4HvcCAtom(file);
}

// Throws on a null handle, so it is called inside a Guard body, which turns the exception into
// that call's failure value.
MP4File* Need(MP4FileHandle h)
{
    if (!h)
        throw MP4NoFile();
    return FileFromHandle(h);
}

} // namespace

void MP4RegisterH265Atoms()
{
    static std::once_flag once;
    // Several public calls come through here, possibly from different threads; call_once lets one
    // of them register while the others wait for it to finish.
    std::call_once(once, [] {
        MP4Atom::RegisterType("hev1", MakeHev1);
        MP4Atom::RegisterType("hvc1", MakeHev1);
        MP4Atom::RegisterType("hvcC", MakeHvcC);
    });
}

MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height)
{
    // Registration comes first because the track's "hev1" entry has to be built by MakeHev1 to get
    // its hvcC child.
    MP4RegisterH265Atoms();
    return Guard("MP4AddH265VideoTrack", MP4_INVALID_TRACK_ID, [&] {
        return Need(hFile)->AddVideoTrack(timeScale, sampleDuration, width, height, "hev1");
    });
}

int MP4AddH265ParameterArraySet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* buffer,
                                const NalPositions* positions, int count)
{
    MP4RegisterH265Atoms();
    return Guard("MP4AddH265ParameterArraySet", -1, [&] {
        return AddH265ParameterArraySet(*Need(hFile), trackId, buffer, positions, count);
    });
}

bool MP4UpdateFixSampleDuration(MP4FileHandle hFile, MP4TrackId trackId, MP4Duration duration)
{
    return Guard("MP4UpdateFixSampleDuration", false, [&] {
        MP4Track* track = Need(hFile)->GetTrack(trackId);
        track->SetFixedSampleDuration(duration);
        // The value is read back, so a duration the track did not take over as given yields false.
        return track->GetFixedSampleDuration() == duration;
    });
}

MP4TrackId MP4AddULawAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint32_t sampleDuration)
{
    return Guard("MP4AddULawAudioTrack", MP4_INVALID_TRACK_ID, [&] {
        // The default is an eighth of a second: a time scale of 8000 gives 1000.
        const uint32_t duration = sampleDuration ? sampleDuration : timeScale / 8;
        return Need(hFile)->AddAudioTrack(timeScale, duration, "ulaw");
    });
}

bool MP4EnableRecoveryJournal(MP4FileHandle hFile, const char* journalName, uint32_t intervalMs, bool syncToDisk)
{
    return Guard("MP4EnableRecoveryJournal", false, [&] {
        if (!journalName || !*journalName)
            Throw("no journal name");
        Need(hFile)->EnableJournal(journalName, intervalMs, syncToDisk);
        return true;
    });
}

bool MP4CloseKeepJournal(MP4FileHandle hFile)
{
    // Tested here rather than through Need, because the handle is also used outside the Guard
    // below.
    if (!hFile)
        return false;
    MP4File* f = FileFromHandle(hFile);
    // Only the close is guarded. An exception from it becomes false and control still reaches the
    // delete, so the handle must not be used again whatever the result.
    const bool finished = Guard("MP4Close", false, [&] {
        f->Close(0, true);
        return true;
    });
    delete f;
    return finished;
}

uint8_t* MP4GetSampleSpace(MP4FileHandle hFile, uint32_t numBytes)
{
    // The cast gives Guard a typed null, so that its failure value matches the pointer the body
    // returns.
    return Guard("MP4GetSampleSpace", static_cast<uint8_t*>(nullptr),
                 [&] { return Need(hFile)->SampleSpace(numBytes); });
}

bool MP4GetWriteCounts(MP4FileHandle hFile, MP4WriteCounts* counts)
{
    return Guard("MP4GetWriteCounts", false, [&] {
        if (!counts)
            Throw("no output");
        const MP4File::WriteCounts& c = Need(hFile)->GetWriteCounts();
        *counts = MP4WriteCounts{c.copiedBytes, c.writeCalls, c.syncCalls};
        return true;
    });
}

bool MP4FileNameLost(MP4FileHandle hFile)
{
    return Guard("MP4FileNameLost", false, [&] { return Need(hFile)->NameLost(); });
}

int MP4RecoverFile(const char* fileName, const char* journalName, bool removeJournal)
{
    MP4RegisterH265Atoms();
    return Guard("MP4RecoverFile", -1, [&] {
        if (!fileName || !journalName)
            Throw("no file name");
        const uint32_t kept = MP4File::RecoverFromJournal(fileName, journalName, removeJournal);
        // The count is unsigned and -1 means failure, so counts above the largest int are capped
        // instead of turning negative.
        return kept > 0x7FFFFFFFu ? 0x7FFFFFFF : int(kept);
    });
}

int MP4FinishedFileSamples(const char* fileName)
{
    if (!fileName || !*fileName)
        return -1;
    MP4RegisterH265Atoms();
    const int64_t samples = MP4File::FinishedSamples(fileName);
    // Only the upper end is capped; a -1 for a file that is not finished passes through unchanged.
    return samples > 0x7FFFFFFF ? 0x7FFFFFFF : int(samples);
}
