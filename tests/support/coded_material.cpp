/*
 * Puts a synthetic film through ffmpeg's encoder and decoder, running the command-line tool as a
 * child process. CodedFields calls EncodeRoundTrip, which writes the woven clip as y4m, runs
 * ffmpeg once to code it and once to decode it, and returns the decoded path; CodedFields then
 * opens that and splits it into fields. The steps share the caller's directory under fixed names,
 * with a log that each run truncates, so round trips running at the same time need separate
 * directories.
 */
#include "support/coded_material.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "frameserver/fields.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"

namespace test_support {
namespace {

// Runs ffmpeg with the arguments (no shell), its output to log; returns its
// exit status, or -1 when it could not be started.
int RunFfmpeg(const std::vector<std::string>& arguments, const std::string& log) {
  std::vector<std::string> words = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change between here and the
  // exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The child either becomes ffmpeg or leaves with 127, the shell's status for a command that
  // cannot be run. It leaves through _exit so that the parent's exit handlers and buffered output
  // are not run a second time.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Close-on-exec drops these two descriptors in ffmpeg, while the copies dup2 makes on the
    // standard streams stay open. If the log cannot be opened, ffmpeg writes to the inherited
    // streams.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A run ended by a signal also gives -1, so only 0 means success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty text, so a failed run without a log still gets its
// error reported.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Ffmpeg(const std::vector<std::string>& arguments, const std::string& dir, const char* step) {
  const std::string log = dir + "/ffmpeg.log";
  if (RunFfmpeg(arguments, log) != 0)
    throw std::runtime_error(std::string("coded material: ffmpeg failed to ") + step + ": " + ReadText(log));
}

// The path must stay last: ffmpeg applies output options to the file name that follows them.
std::vector<std::string> EncoderArguments(Codec codec, const std::string& coded) {
  if (codec == Codec::Mpeg2)
    return {"-c:v", "mpeg2video", "-b:v",   "5000k",       "-maxrate", "8000k", "-bufsize", "1835k", "-g", "12",
            "-bf",  "2",          "-flags", "+ilme+ildct", "-top",     "1",     "-f",       "vob",   coded};
  return {"-c:v",     "libx264", "-crf", "20",       "-preset", "fast", "-x264-params", "interlaced=1:tff=1",
          "-pix_fmt", "yuv420p", "-f",   "matroska", coded};
}

}  // namespace

bool CanEncode(Codec codec) {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-encoders-XXXXXX").string();
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  const bool ran = RunFfmpeg({"-encoders"}, name.data()) == 0;
  const std::string list = ReadText(name.data());
  ::unlink(name.data());
  // The spaces around the name make it match as a whole word; without them libx264rgb would pass
  // for libx264.
  return ran && list.find(codec == Codec::Mpeg2 ? " mpeg2video " : " libx264 ") != std::string::npos;
}

std::string EncodeRoundTrip(const frameserver::SyntheticFilm& film, Codec codec, const std::string& dir) {
  const std::string source = dir + "/source.y4m";
  const std::string coded = dir + (codec == Codec::Mpeg2 ? "/coded.vob" : "/coded.mkv");
  const std::string decoded = dir + (codec == Codec::Mpeg2 ? "/decoded-mpeg2.y4m" : "/decoded-h264.y4m");
  {
    // The block ends the writer's life before ffmpeg opens the file.
    const PClip woven = film.Interlaced();
    frameserver::Y4mWriter writer(source, woven->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst);
    for (int n = 0; n < woven->GetVideoInfo().num_frames; ++n) writer.Write(*woven->GetFrame(n, nullptr));
    writer.Commit();
  }
  std::vector<std::string> encode = {"-i", source};
  const std::vector<std::string> encoder = EncoderArguments(codec, coded);
  encode.insert(encode.end(), encoder.begin(), encoder.end());
  Ffmpeg(encode, dir, "encode");
  // Every decoded picture once, in order, marked top field first like the source.
  Ffmpeg({"-i", coded, "-vsync", "passthrough", "-pix_fmt", "yuv420p", "-vf", "setfield=tff", "-f", "yuv4mpegpipe",
          decoded},
         dir, "decode");
  // Reached only when both runs succeeded, so a failure leaves its input files in dir. The decoded
  // clip stays for the caller.
  std::remove(source.c_str());
  std::remove(coded.c_str());
  return decoded;
}

PClip CodedFields(const frameserver::SyntheticFilm& film, Codec codec, const std::string& dir) {
  const PClip decoded = frameserver::OpenY4m(EncodeRoundTrip(film, codec, dir));
  // Fields are matched to the film by number alone, so a single dropped or repeated picture would
  // shift all fields after it.
  const int expected = film.Interlaced()->GetVideoInfo().num_frames;
  if (decoded->GetVideoInfo().num_frames != expected)
    throw std::runtime_error("coded material: the decoded clip has " +
                             std::to_string(decoded->GetVideoInfo().num_frames) + " frames where the source has " +
                             std::to_string(expected));
  return frameserver::SeparateFields(decoded, frameserver::FieldOrder::TopFirst);
}

}  // namespace test_support
