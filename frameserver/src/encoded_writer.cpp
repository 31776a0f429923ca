/*
 * Writes a clip as encoded video by passing the work to the FFmpeg module through its table of
 * functions. OutputFileSink turns an OutputFile into the seekable sink that EncodedWriter gives to
 * a new encoder; frames then go in through Write, and Commit finishes the encoding. Output errors
 * raised under the sink are turned into InputError on the way up.
 */
#include "frameserver/encoded_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "encoded_containers.h"
#include "ffmpeg_module.h"
#include "frameserver/errors.h"
#include "frameserver/output_file.h"

namespace frameserver {
namespace {

// The bytes of an OutputFile, which appears whole at Commit or not at all.
// A target written straight through (a FIFO, a device) cannot seek.
class FileSink : public SeekableSink {
 public:
  explicit FileSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}

  // An OutputError leaves here as an InputError with the same text, so code above the sink has one
  // error type to handle.
  void Write(const uint8_t* data, size_t size) override {
    try {
      file_->Write(data, size);
    } catch (const OutputError& error) {
      throw InputError(error.what());
    }
  }
  int64_t Seek(int64_t offset, int whence) override {
    // lseek acts on the file only when it stands in for a target to be replaced; a target written
    // straight through reports -1 instead.
    return file_->ReplacesTarget() ? ::lseek(file_->Descriptor(), offset, whence) : -1;
  }
  int64_t Size() override {
    struct stat status;
    // The test for a replaceable target comes first, so a pipe's size is never asked for; a
    // failing fstat also gives -1.
    return file_->ReplacesTarget() && ::fstat(file_->Descriptor(), &status) == 0 ? status.st_size : -1;
  }
  void Commit() override {
    try {
      file_->Commit();
    } catch (const OutputError& error) {
      throw InputError(error.what());
    }
  }

 private:
  std::unique_ptr<OutputFile> file_;
};

// The FFmpeg module, for writing the file called name.
const ffmpeg::Library& LibraryFor(const std::string& name) {
  // Puts the output's name before the load error, which would not otherwise say which file it
  // concerns.
  try {
    return ffmpeg::LoadedLibrary();
  } catch (const InputError& error) {
    throw InputError(name + ": " + error.what());
  }
}

}  // namespace

std::unique_ptr<SeekableSink> OutputFileSink(std::unique_ptr<OutputFile> file) {
  return std::make_unique<FileSink>(std::move(file));
}

bool IsEncodedOutputPath(const std::string& path) { return ContainerFor(path) != nullptr; }

// The encoder was made by the module's new_encoder, so it goes back to the module's delete_encoder
// rather than to plain delete.
void EncodedWriter::EncoderCloser::operator()(ffmpeg::Encoder* encoder) const {
  ffmpeg::LoadedLibrary().delete_encoder(encoder);
}

EncodedWriter::EncodedWriter(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
                             const EncodingOptions& options, const StreamCopy* copy,
                             std::vector<std::string>* warnings)
    : encoder_(LibraryFor(name).new_encoder(std::move(sink), name, vi, options, copy, warnings)) {}

EncodedWriter::~EncodedWriter() = default;

void EncodedWriter::Write(const VideoFrame& frame) { ffmpeg::LoadedLibrary().encode_frame(*encoder_, frame); }

void EncodedWriter::Commit() { ffmpeg::LoadedLibrary().finish_encoding(*encoder_); }

// Takes neither sink nor frames, so settings can be tested before there is an output to write to.
void EncodedWriter::Check(const std::string& name, const VideoInfo& vi, const EncodingOptions& options) {
  LibraryFor(name).check_encoding(name, vi, options);
}

}  // namespace frameserver
