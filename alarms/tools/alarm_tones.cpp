// Writes the five alarm sounds Alarm1.wav .. Alarm5.wav into a folder: our
// own tones (8 kHz, 16-bit mono PCM), each a different pattern of beeps.
#include "platform/byte_order.h"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds the whole file in memory before opening it. beeps must lie between 1 and 4000, or slot
// could not serve as a divisor.
bool WriteTone(const std::string& path, double freq, int beeps)
{
    constexpr int kRate = 8000;
    constexpr int kSamples = kRate; // one second
    std::vector<uint8_t> pcm;
    const int slot = kSamples / (2 * beeps);
    for (int i = 0; i < kSamples; ++i) {
        // Even slots sound and odd ones are silent: two beeps give slots of 2000 samples, with
        // sound from 0 and from 4000.
        const bool on = (i / slot) % 2 == 0;
        const double v = on ? 0.4 * std::sin(2.0 * M_PI * freq * i / kRate) : 0.0;
        qelm::AppendLE16(pcm, uint16_t(int16_t(std::lround(v * 32767))));
    }
    std::vector<uint8_t> f;
    for (char c : std::string("RIFF"))
        f.push_back(uint8_t(c));
    // The RIFF size leaves out its own first 8 bytes: 36 + 16000 = 16036.
    qelm::AppendLE32(f, uint32_t(36 + pcm.size()));
    for (char c : std::string("WAVEfmt "))
        f.push_back(uint8_t(c));
    // Length of the format block, followed by PCM, one channel, rate, bytes per second, bytes per
    // sample and bits.
    qelm::AppendLE32(f, 16);
    qelm::AppendLE16(f, 1);
    qelm::AppendLE16(f, 1);
    qelm::AppendLE32(f, kRate);
    qelm::AppendLE32(f, kRate * 2);
    qelm::AppendLE16(f, 2);
    qelm::AppendLE16(f, 16);
    for (char c : std::string("data"))
        f.push_back(uint8_t(c));
    qelm::AppendLE32(f, uint32_t(pcm.size()));
    f.insert(f.end(), pcm.begin(), pcm.end());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
    // fclose runs even after a short write, and its own failure counts too.
    return std::fclose(out) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: alarm_tones <folder>\n");
        return 2;
    }
    const double freq[5] = {1200, 950, 800, 660, 520};
    // The pitch falls with the beeps: Alarm1 has five at 1200 Hz, Alarm5 one at 520 Hz.
    for (int n = 1; n <= 5; ++n)
        if (!WriteTone(std::string(argv[1]) + "/Alarm" + std::to_string(n) + ".wav", freq[n - 1], 6 - n)) {
            std::fprintf(stderr, "alarm_tones: cannot write Alarm%d.wav\n", n);
            return 1;
        }
    return 0;
}
