/*
 * Encodes a station recording as an AMR-NB file. The samples are resampled with soxr to 8000 Hz
 * and padded to whole 160-sample frames. Each frame is then encoded with opencore-amrnb after the
 * "#!AMR\n" magic, and the assembled bytes replace the target file in one write. Failures of the
 * resampler, the encoder and the file write all surface as AudioError naming the file.
 */
#include "audio/amr_encoder.h"

#include <soxr.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}

#include "audio/audio_format.h"
#include "audio/audio_input.h"
#include "base/files.h"

namespace halvik {

namespace {

constexpr int kAmrRate = 8000;
// One AMR frame: 20 ms at 8000 Hz.
constexpr size_t kFrameSamples = 160;
// The longest frame the encoder writes (12.2 kbit/s: 1 header byte + 31).
constexpr size_t kMaxFrameBytes = 32;

std::string describe(const std::filesystem::path& file) {
  return "\"" + file.string() + "\"";
}

// The samples at 8000 Hz, through a high-quality band-limiting resampler.
std::vector<int16_t> resampled(const std::filesystem::path& amr, std::span<const int16_t> in) {
  // Output capacity is the input length scaled by 8000/kSampleRate, plus one for the fraction;
  // 11025 input samples give 8001. soxr reports how many it actually wrote in done, and the vector
  // is trimmed to that.
  const size_t out_length =
      static_cast<size_t>((static_cast<double>(in.size()) * kAmrRate) / kSampleRate + 1);
  std::vector<int16_t> out(out_length);
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t error = soxr_oneshot(kSampleRate, kAmrRate, 1, in.data(), in.size(), nullptr,
                                          out.data(), out.size(), &done, &io, &quality, nullptr);
  if (error)
    throw AudioError("cannot encode " + describe(amr) + ": resampling failed (" + error + ")");
  out.resize(done);
  return out;
}

struct EncoderDeleter {
  void operator()(void* state) const { Encoder_Interface_exit(state); }
};

}  // namespace

void write_amr_file(const std::filesystem::path& amr, std::span<const int16_t> mono_11025_samples) {
  std::vector<int16_t> speech = resampled(amr, mono_11025_samples);
  // Whole frames: the last one padded with silence.
  speech.resize((speech.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);

  // No DTX: every frame is a speech frame.
  std::unique_ptr<void, EncoderDeleter> encoder(Encoder_Interface_init(0));
  if (!encoder)
    throw AudioError("cannot encode " + describe(amr) + ": the AMR encoder did not start");

  std::string file = "#!AMR\n";
  // Only a reservation: a wrong estimate costs a reallocation, not correctness.
  file.reserve(file.size() + speech.size() / kFrameSamples * 27);
  unsigned char frame[kMaxFrameBytes + 32];
  for (size_t at = 0; at < speech.size(); at += kFrameSamples) {
    // The return value is the frame's byte count including its header; anything outside 1..32 is
    // treated as an encoder failure.
    const int bytes = Encoder_Interface_Encode(encoder.get(), MR102, speech.data() + at, frame, 1);
    if (bytes <= 0 || bytes > int(kMaxFrameBytes))
      throw AudioError("cannot encode " + describe(amr) + ": the AMR encoder failed");
    file.append(reinterpret_cast<const char*>(frame), size_t(bytes));
  }
  try {
    // replace_file's FileError is rethrown as AudioError, so callers catch one error type for
    // encoding and writing.
    replace_file(amr, file);
  } catch (const FileError& e) {
    throw AudioError(e.what());
  }
}

}  // namespace halvik
