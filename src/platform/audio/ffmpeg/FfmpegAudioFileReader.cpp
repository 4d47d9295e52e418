/*
 * Opens a media file through FFmpeg and hands its audio out as interleaved floats in whatever
 * frame counts the caller asks for. The constructor sets up demuxer, decoder and converter in that
 * order, since each needs the one before it. After that, read() pulls: it calls decodeMore() until
 * a queue holds enough samples, and append() converts each decoded frame into that queue. The
 * queue bridges the codec's frame size and the caller's. Setup and decoding failures surface as
 * AudioSystemError with FFmpeg's own text.
 */
#include "platform/audio/AudioFileReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <deque>

namespace murmly {
namespace {

std::string describeAv(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The FFmpeg decoders behind AudioFileReader: demux the best audio stream, decode it, and let
// libswresample turn each frame into interleaved float at the stream's own rate and layout
// (resampling and down-mixing are the shared converter's job).
class FfmpegAudioFileReader final : public AudioFileReader {
 public:
  // Throws through fail() if any stage cannot be set up, so a constructed reader has a positive
  // rate and channel count and can decode straight away.
  explicit FfmpegAudioFileReader(const std::string& path) : path_(path) {
    int status = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    if (status < 0) fail("could not be opened", status);
    status = avformat_find_stream_info(format_, nullptr);
    if (status < 0) fail("is not a readable media file", status);
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) fail("holds no audio stream", stream_ < 0 ? stream_ : AVERROR_DECODER_NOT_FOUND);
    codecContext_ = avcodec_alloc_context3(codec);
    if (!codecContext_) fail("could not be decoded", AVERROR(ENOMEM));
    status = avcodec_parameters_to_context(codecContext_, format_->streams[stream_]->codecpar);
    if (status >= 0) status = avcodec_open2(codecContext_, codec, nullptr);
    if (status < 0) fail("could not be decoded", status);
    if (codecContext_->ch_layout.nb_channels <= 0 || codecContext_->sample_rate <= 0) {
      fail("has no usable audio format", AVERROR_INVALIDDATA);
    }
    streamFormat_.sampleRate = codecContext_->sample_rate;
    streamFormat_.channelCount = static_cast<std::uint32_t>(codecContext_->ch_layout.nb_channels);
    // Input and output share rate and layout, so the sample format is all that changes, for
    // example from planar 16-bit to interleaved float.
    status = swr_alloc_set_opts2(&resampler_, &codecContext_->ch_layout, AV_SAMPLE_FMT_FLT, codecContext_->sample_rate,
                                 &codecContext_->ch_layout, codecContext_->sample_fmt, codecContext_->sample_rate, 0,
                                 nullptr);
    if (status >= 0) status = swr_init(resampler_);
    if (status < 0) fail("has a sample format that cannot be converted", status);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) fail("could not be decoded", AVERROR(ENOMEM));
  }

  ~FfmpegAudioFileReader() override { release(); }
  FfmpegAudioFileReader(const FfmpegAudioFileReader&) = delete;
  FfmpegAudioFileReader& operator=(const FfmpegAudioFileReader&) = delete;

  AudioStreamFormat processingFormat() const override { return streamFormat_; }

  // Appends to interleaved without clearing it and returns the number of frames added. For 1024
  // stereo frames it decodes until 2048 samples are queued. If the file ends with 1500 queued, it
  // returns 750, and the next call returns 0.
  std::uint32_t read(std::uint32_t maxFrames, std::vector<float>& interleaved) override {
    const std::size_t channels = streamFormat_.channelCount;
    while (pending_.size() < static_cast<std::size_t>(maxFrames) * channels && !finished_) decodeMore();
    const std::size_t frames = std::min<std::size_t>(maxFrames, pending_.size() / channels);
    const auto count = static_cast<std::ptrdiff_t>(frames * channels);
    interleaved.insert(interleaved.end(), pending_.begin(), pending_.begin() + count);
    pending_.erase(pending_.begin(), pending_.begin() + count);
    return static_cast<std::uint32_t>(frames);
  }


 private:
  // Used by the constructor, where it must free everything itself: a constructor that throws never
  // gets its destructor run.
  [[noreturn]] void fail(const std::string& what, int code) {
    release();
    throw AudioSystemError("The audio file “" + path_ + "” " + what + " (" + describeAv(code) + ").");
  }

  // The FFmpeg free functions also null the pointers they are given, so this works on a half-built
  // reader and may run twice.
  void release() {
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    if (resampler_) swr_free(&resampler_);
    if (codecContext_) avcodec_free_context(&codecContext_);
    if (format_) avformat_close_input(&format_);
  }

  // Decodes at least one more frame into pending_, or sets finished_.
  void decodeMore() {
    // Asks the decoder for a frame first and feeds it a packet once it answers EAGAIN, because one
    // packet may yield several frames or none. Packets of other streams are read and discarded on
    // the way.
    for (;;) {
      int status = avcodec_receive_frame(codecContext_, frame_);
      if (status == 0) {
        append(*frame_);
        av_frame_unref(frame_);
        return;
      }
      if (status == AVERROR_EOF) {
        finished_ = true;
        return;
      }
      if (status != AVERROR(EAGAIN)) throw AudioSystemError("Decoding “" + path_ + "” failed (" + describeAv(status) + ").");
      if (draining_) {
        finished_ = true;
        return;
      }
      status = av_read_frame(format_, packet_);
      if (status == AVERROR_EOF) {
        draining_ = true;
        // A null packet puts the decoder into draining mode: it gives out the frames it still
        // holds and then reports AVERROR_EOF, which sets finished_. Stopping at the end of the
        // file instead would lose those last frames.
        avcodec_send_packet(codecContext_, nullptr);
        continue;
      }
      if (status < 0) throw AudioSystemError("Reading “" + path_ + "” failed (" + describeAv(status) + ").");
      if (packet_->stream_index == stream_) {
        status = avcodec_send_packet(codecContext_, packet_);
        if (status < 0 && status != AVERROR(EAGAIN)) {
          av_packet_unref(packet_);
          throw AudioSystemError("Decoding “" + path_ + "” failed (" + describeAv(status) + ").");
        }
      }
      av_packet_unref(packet_);
    }
  }

  // Converts one decoded frame and queues the result. Interleaved output needs a single plane,
  // hence one out pointer, while planar input has one pointer per channel in extended_data.
  void append(const AVFrame& frame) {
    if (frame.nb_samples <= 0) return;
    // This is an upper bound on the output. The scratch buffer is sized by it, but just the frames
    // swr_convert reports are queued.
    const int capacity = swr_get_out_samples(resampler_, frame.nb_samples);
    if (capacity <= 0) return;
    converted_.resize(static_cast<std::size_t>(capacity) * streamFormat_.channelCount);
    auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
    const int frames = swr_convert(resampler_, &out, capacity, const_cast<const std::uint8_t**>(frame.extended_data),
                                   frame.nb_samples);
    if (frames < 0) throw AudioSystemError("Converting “" + path_ + "” failed (" + describeAv(frames) + ").");
    pending_.insert(pending_.end(), converted_.begin(),
                    converted_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(frames) * streamFormat_.channelCount));
  }

  std::string path_;
  AudioStreamFormat streamFormat_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codecContext_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool draining_ = false;
  bool finished_ = false;
  std::vector<float> converted_;
  // Interleaved samples decoded but not yet handed out. A deque, because read() takes from the
  // front while append() adds at the back.
  std::deque<float> pending_;
};

}  // namespace

std::unique_ptr<AudioFileReader> openAudioFile(const std::string& path) {
  // This level applies to the whole process, not just to this reader.
  av_log_set_level(AV_LOG_ERROR);
  return std::make_unique<FfmpegAudioFileReader>(path);
}

}  // namespace murmly
