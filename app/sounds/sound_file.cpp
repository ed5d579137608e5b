#include "app/sounds/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/platform/shared_library.h"
#include "core/log/log.h"

namespace qf::app::sounds {
namespace {

// The decoder library, opened at the first sound file rather than linked:
// it brings the codecs (FLAC, Vorbis, Opus, MP3, ...) whose loading would
// cost every start of the program time and memory. The functions this file
// calls, taken from the opened library.
struct SndfileApi {
  platform::SharedLibrary lib;
  decltype(&sf_open_virtual) open_virtual = nullptr;
  decltype(&sf_readf_float) readf_float = nullptr;
  decltype(&sf_close) close = nullptr;
};

Result<SndfileApi, std::string> open_sndfile(const std::string& file_name) {
  return platform::SharedLibrary::open_table<SndfileApi>(file_name, [](SndfileApi& api, auto take) {
    take(api.open_virtual, "sf_open_virtual");
    take(api.readf_float, "sf_readf_float");
    take(api.close, "sf_close");
  });
}

// The library, opened once for the process and kept open to its end (every
// device's files share it, and it is never changed once open). The loader's
// error, logged once, when it cannot be opened.
const Result<SndfileApi, std::string>& sndfile_api() {
  static const Result<SndfileApi, std::string> api = [] {
    auto opened = open_sndfile(kDecoderLibrary);
    if (!opened) {
      qf::log::get("sounds").warn("cannot load the sound decoding library, sound files stay silent: {}",
                                  opened.error());
    }
    return opened;
  }();
  return api;
}

constexpr std::size_t kReadBufferBytes = 8'192;

// The byte source the decoder reads through: a stdio stream with a fixed
// buffer, handed to the decoder as virtual I/O so that it recognises the
// format from the bytes alone (the file name plays no part).
struct Source {
  std::FILE* file = nullptr;
  sf_count_t length = 0;
  char buffer[kReadBufferBytes];

  ~Source() {
    if (file) std::fclose(file);
  }

  static sf_count_t get_length(void* self) { return static_cast<Source*>(self)->length; }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* s = static_cast<Source*>(self);
    if (fseeko(s->file, offset, whence) != 0) return -1;
    return ftello(s->file);
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* self) {
    if (count <= 0) return 0;
    return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<std::size_t>(count), static_cast<Source*>(self)->file));
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return ftello(static_cast<Source*>(self)->file); }
};

SF_VIRTUAL_IO kSourceIo = {&Source::get_length, &Source::seek, &Source::read, &Source::write, &Source::tell};

}  // namespace

struct SoundFile::Impl {
  const SndfileApi* api = nullptr;
  std::unique_ptr<Source> source;  // must outlive snd
  SNDFILE* snd = nullptr;
  SF_INFO info{};

  ~Impl() {
    if (snd) api->close(snd);
  }
};

Result<SoundFile> SoundFile::open(const std::filesystem::path& path) {
  const auto& loaded = sndfile_api();
  if (!loaded) return Error::unsupported("no sound decoding library");
  // O_NONBLOCK keeps a FIFO or device from blocking the open; anything but a
  // regular file is refused before the decoder sees it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::io("cannot open sound file");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::corrupt("not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto source = std::make_unique<Source>();
  source->file = ::fdopen(fd, "rb");
  if (!source->file) {
    ::close(fd);
    return Error::io("cannot open sound file");
  }
  std::setvbuf(source->file, source->buffer, _IOFBF, sizeof source->buffer);
  source->length = static_cast<sf_count_t>(st.st_size);

  auto impl = std::make_unique<Impl>();
  impl->api = &*loaded;
  impl->info.format = 0;  // recognise the format from the content
  impl->snd = impl->api->open_virtual(&kSourceIo, SFM_READ, &impl->info, source.get());
  impl->source = std::move(source);
  if (!impl->snd) return Error::corrupt("sound format not recognised");
  if (impl->info.channels <= 0 || impl->info.samplerate <= 0) return Error::corrupt("sound header invalid");
  return SoundFile(std::move(impl));
}

SoundFile::SoundFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundFile::SoundFile(SoundFile&&) noexcept = default;
SoundFile& SoundFile::operator=(SoundFile&&) noexcept = default;
SoundFile::~SoundFile() = default;

int SoundFile::rate() const { return impl_->info.samplerate; }
int SoundFile::channels() const { return impl_->info.channels; }

std::size_t SoundFile::read(std::span<float> out) {
  const auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(impl_->info.channels));
  if (frames == 0) return 0;
  const sf_count_t got = impl_->api->readf_float(impl_->snd, out.data(), frames);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

Result<void, std::string> check_decoder_library(const std::string& file_name) {
  auto opened = open_sndfile(file_name);
  if (!opened) return Unexpected{std::move(opened.error())};
  return {};
}

Result<void> probe_sound_file(const std::filesystem::path& path) {
  auto file = SoundFile::open(path);
  if (!file) return file.error();
  return {};
}

}  // namespace qf::app::sounds
