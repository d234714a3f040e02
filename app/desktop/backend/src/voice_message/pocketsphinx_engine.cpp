// Transcription with PocketSphinx: a GStreamer decode of the file to 16 kHz
// mono 16-bit samples feeds one process-wide decoder on a thread of the
// recognition's own, which answers through the result callback.

#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <pocketsphinx.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/voice_message/speech.hpp"
#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message::speech {

namespace {

constexpr const char* kCouldNotTranscribe = "Speech Recognition could not transcribe this recording.";
// One pull waits no longer than this, so a cancel is noticed soon even while no samples arrive.
constexpr GstClockTime kPullStep = 100 * GST_MSECOND;
// Decoding a local file never pauses this long.
constexpr std::chrono::seconds kQuietLimit{10};

// The text of a decoding error on the bus, if there is one.
std::optional<std::string> decode_error(const gst::Pipeline& pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline.get());
  // Does not wait: it takes an error already posted or returns at once. The bus reference is our
  // own and is dropped whether or not there was a message.
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!message) return std::nullopt;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error && error->message ? error->message : kCouldNotTranscribe;
  if (error) g_error_free(error);
  gst_message_unref(message);
  return text;
}

// PocketSphinx's functions. The library, with the dozen it needs (LAPACK and
// Fortran's runtime among them), is opened at the first recognition: linked,
// the loader would bind them at every start of the program.
struct Sphinx {
  // The types come from the library's header through decltype, which does not evaluate its operand
  // and so needs no linked symbol.
  decltype(&ps_args) args = nullptr;
  decltype(&cmd_ln_init) config = nullptr;
  decltype(&cmd_ln_free_r) free_config = nullptr;
  decltype(&ps_init) init = nullptr;
  decltype(&ps_free) free = nullptr;
  decltype(&ps_start_utt) start_utt = nullptr;
  decltype(&ps_process_raw) process_raw = nullptr;
  decltype(&ps_end_utt) end_utt = nullptr;
  decltype(&ps_get_hyp) get_hyp = nullptr;
};

template <class F>
bool bind(void* library, const char* name, F& function) {
  // A missing symbol leaves the pointer null, and the false result ends the chain of binds in
  // sphinx().
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Opened once for the process; nothing when the library or one of its functions is missing.
const Sphinx* sphinx() {
  // A static local is initialised once even when threads race here. A failure is kept as well:
  // after a null the library is not tried again in this process. On success the library stays
  // open, so the pointers remain valid.
  static const Sphinx* const opened = []() -> const Sphinx* {
    // RTLD_NOW resolves the library's functions here, so an unresolved one fails this call and not
    // a later recognition. RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
    void* library = ::dlopen(TAMSU_POCKETSPHINX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    Sphinx api;
    if (bind(library, "ps_args", api.args) && bind(library, "cmd_ln_init", api.config) &&
        bind(library, "cmd_ln_free_r", api.free_config) && bind(library, "ps_init", api.init) &&
        bind(library, "ps_free", api.free) && bind(library, "ps_start_utt", api.start_utt) &&
        bind(library, "ps_process_raw", api.process_raw) && bind(library, "ps_end_utt", api.end_utt) &&
        bind(library, "ps_get_hyp", api.get_hyp))
      return new Sphinx(api);
    ::dlclose(library);
    return nullptr;
  }();
  return opened;
}

// The loaded model; loading takes about a second, so it is done once.
class Decoder {
 public:
  explicit Decoder(const std::filesystem::path& model) : sphinx_(sphinx()) {
    // A missing library, a bad configuration and a failed model load all end with a null get().
    // Check get() before api(), which dereferences the table without a test.
    if (sphinx_ == nullptr) return;
    // The recognizer is given the `en-us` folder under the model root, so the acoustic model lies
    // in `en-us/en-us`, the same path SphinxEngine checks.
    std::string hmm = (model / "en-us").string();
    std::string lm = (model / "en-us.lm.bin").string();
    std::string dict = (model / "cmudict-en-us.dict").string();
    cmd_ln_t* config = sphinx_->config(nullptr, sphinx_->args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (config) decoder_ = sphinx_->init(config);
    // The decoder keeps its own reference to the configuration, so ours is released whether or not
    // init succeeded.
    if (config) sphinx_->free_config(config);
  }
  ~Decoder() {
    if (decoder_) sphinx_->free(decoder_);
  }
  // A copy would free the same decoder twice.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ps_decoder_t* get() const { return decoder_; }
  const Sphinx& api() const { return *sphinx_; }

 private:
  const Sphinx* sphinx_;
  ps_decoder_t* decoder_ = nullptr;
};

class SphinxTask final : public RecognitionTask {
 public:
  void cancel() override { *cancelled_ = true; }
  // Shared with the recognition thread, which may outlive this task. Destroying the task does not
  // cancel; only cancel() sets the flag.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit SphinxRecognizer(std::filesystem::path model) : model_(std::move(model)) {}

  bool available() override {
    std::lock_guard lock(mutex_);
    // The model is loaded on the first call, under the lock, so a start at the same moment waits
    // for it. A failed load is kept as a Decoder with a null get() and is not repeated.
    if (!decoder_) decoder_ = std::make_shared<Decoder>(model_);
    return decoder_->get() != nullptr;
  }

  std::unique_ptr<RecognitionTask> start(const std::string& path,
                                         std::function<void(RecognitionResult)> result) override {
    auto task = std::make_unique<SphinxTask>();
    std::shared_ptr<Decoder> decoder;
    {
      std::lock_guard lock(mutex_);
      decoder = decoder_;
    }
    // Nothing is loaded here: without an earlier successful available() the answer is null and the
    // callback is not called.
    if (!decoder || !decoder->get()) return nullptr;
    // The detached thread owns shares of the decoder, the turns and the flag, so the recognizer
    // and the task may go away while it runs. The callback is called on this thread, also after a
    // cancel, which then yields a failure.
    std::thread([turns = turns_, decoder, path, cancelled = task->cancelled_, result = std::move(result)]() mutable {
      result(recognize(*turns, *decoder, path, *cancelled));
    }).detach();
    return task;
  }

 private:
  // Recognitions take turns on the one decoder.
  struct Turns {
    // Held through a shared pointer, so it lives as long as a thread that waits on it.
    std::mutex mutex;
  };

  static RecognitionResult recognize(Turns& turns, const Decoder& decoder, const std::string& path,
                                     const std::atomic<bool>& cancelled) {
    // The caps before the sink fix the sample format the decoder is fed. With sync=false the
    // samples come as fast as they are decoded, not at the speed of playback.
    auto pipeline = gst::Pipeline::parse(
        "filesrc name=source ! decodebin ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=16000,channels=1 ! appsink name=sink sync=false");
    if (!pipeline) return Sentence{kCouldNotTranscribe};
    // Set as a property and not written into the description, where spaces or a `!` in the file
    // name would be read as pipeline syntax.
    g_object_set(pipeline.element("source").get(), "location", path.c_str(), nullptr);
    gst::ElementPtr sink = pipeline.element("sink");
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    // Held until the return, since the decoder keeps the state of one utterance at a time. A
    // cancel during the wait is seen afterwards: the loop is skipped and the utterance ends empty.
    std::lock_guard turn(turns.mutex);
    ps_decoder_t* ps = decoder.get();
    const Sphinx& api = decoder.api();
    // Once this succeeds, end_utt must be reached, or the next recognition could not start its
    // utterance on the shared decoder. So the loop below leaves by break or by its condition, not
    // by return.
    if (api.start_utt(ps) < 0) return Sentence{kCouldNotTranscribe};
    bool any = false;
    std::optional<std::string> failure;
    // Counted from here, so time spent waiting for the turn is not taken for a stalled decode.
    auto quiet_since = std::chrono::steady_clock::now();
    while (!cancelled && !failure) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), kPullStep);
      if (!sample) {
        // No sample means either the end of the stream or a pull that ran out of time. The end is
        // asked about first, so a finished file is not examined for errors or quiet.
        if (gst_app_sink_is_eos(GST_APP_SINK(sink.get()))) break;
        failure = decode_error(pipeline);
        // Each sample restarts this clock; with pulls of 100 ms the limit is roughly 100 empty
        // ones in a row.
        if (std::chrono::steady_clock::now() - quiet_since > kQuietLimit) failure = kCouldNotTranscribe;
        continue;
      }
      quiet_since = std::chrono::steady_clock::now();
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The count is in samples, not bytes: 3200 bytes are 1600 samples, a tenth of a second at
        // 16 kHz. The two FALSE values ask for the search to run now and say that this is not the
        // whole utterance.
        api.process_raw(ps, reinterpret_cast<const int16*>(map.data), map.size / sizeof(int16), FALSE, FALSE);
        any = any || map.size > 0;
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    api.end_utt(ps);
    if (cancelled) return Sentence{kCouldNotTranscribe};
    if (failure) return Sentence{*failure};
    if (!any) return Sentence{kCouldNotTranscribe};
    // Read after end_utt, which completes the search. The text belongs to the decoder, so it is
    // copied while the turn is still held. A null becomes an empty transcript, which transcribe()
    // reports as no recognizable speech.
    const char* hypothesis = api.get_hyp(ps, nullptr);
    return std::string(hypothesis ? hypothesis : "");
  }

  std::filesystem::path model_;
  std::mutex mutex_;
  std::shared_ptr<Decoder> decoder_;
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
};

class SphinxEngine final : public SpeechEngine {
 public:
  // The model folder is looked for once, here; a model installed later is not seen by this engine.
  explicit SphinxEngine(PocketsphinxOptions options)
      : english_(std::make_shared<SphinxRecognizer>(options.model_root / "en-us")),
        installed_(std::filesystem::exists(options.model_root / "en-us" / "en-us")) {}

  SpeechPermission permission() override { return SpeechPermission::Authorized; }
  void request_permission(std::function<void(SpeechPermission)> answer) override {
    answer(SpeechPermission::Authorized);
  }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    // `EN_us` and `en-US` both match, while `en` and `en-GB` get no recognizer.
    std::string lower = core::text::ascii_lower(locale);
    if (lower != "en-us" && lower != "en_us") return nullptr;
    return installed_ ? english_ : nullptr;
  }

 private:
  std::shared_ptr<SphinxRecognizer> english_;
  bool installed_;
};

}  // namespace

std::unique_ptr<SpeechEngine> pocketsphinx_engine(PocketsphinxOptions options) {
  return std::make_unique<SphinxEngine>(std::move(options));
}

}  // namespace tamsu::desktop::voice_message::speech
