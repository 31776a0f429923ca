// Looking into the media files the tool writes, with ffprobe and ffmpeg as
// the reference readers, and making a DVD-like clip of blended film with a
// sound track.
#ifndef TESTS_CLI_MEDIA_PROBE_H
#define TESTS_CLI_MEDIA_PROBE_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "tool_runner.h"

namespace cli_test {

// Standard output of a shell command; throws when it fails.
inline std::string Capture(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// "video,ffv1" per stream, in stream order.
inline std::vector<std::string> StreamKinds(const std::filesystem::path& file) {
  return Lines(Capture("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                       ShellQuoted(file.string())));
}

struct Packet {
  double time = 0.0;  // presentation time, seconds
  std::string hash;   // MD5 of the payload
};

// The packets of the first stream of a kind ("a" audio, "v" video), in file order.
inline std::vector<Packet> Packets(const std::filesystem::path& file, const std::string& kind) {
  std::vector<Packet> packets;
  for (const std::string& line :
       Lines(Capture("ffprobe -v error -select_streams " + kind + ":0 -show_entries packet=pts_time,data_hash "
                     "-show_data_hash MD5 -of csv=p=0 " + ShellQuoted(file.string())))) {
    const size_t comma = line.find(',');
    packets.push_back({std::stod(line.substr(0, comma)), line.substr(comma + 1)});
  }
  return packets;
}

// The MD5 of every decoded video frame, in order.
inline std::vector<std::string> DecodedFrameHashes(const std::filesystem::path& file) {
  std::vector<std::string> hashes;
  for (const std::string& line :
       Lines(Capture("ffmpeg -v error -i " + ShellQuoted(file.string()) + " -map 0:v:0 -f framemd5 -"))) {
    if (line[0] == '#') continue;
    hashes.push_back(line.substr(line.find_last_of(',') + 2));
  }
  return hashes;
}

// The length of the first stream of a kind: its last packet's end.
inline double StreamSeconds(const std::filesystem::path& file, const std::string& kind) {
  const std::vector<std::string> lines =
      Lines(Capture("ffprobe -v error -select_streams " + kind + ":0 -show_entries packet=pts_time,duration_time "
                    "-of csv=p=0 " + ShellQuoted(file.string())));
  double end = 0.0, start = 1e300;
  for (const std::string& line : lines) {
    const size_t comma = line.find(',');
    const double time = std::stod(line.substr(0, comma));
    start = std::min(start, time);
    end = std::max(end, time + std::stod(line.substr(comma + 1)));
  }
  return end - start;
}

// A DVD-like program stream of blended film: synthetic film blended into
// 50 fields/s with grain, interlaced MPEG-2 at DVD settings, and an MP2
// track of ffmpeg's sine source. Both streams last fields / 50 s.
inline void WriteBlendedFilmVob(const std::filesystem::path& vob, int fields, int width = 352, int height = 288) {
  frameserver::SyntheticFilmOptions film;
  film.width = width;
  film.height = height;
  film.fields = fields;
  film.phase = 0.37;
  film.noise_sigma = 1.0;
  const std::filesystem::path y4m = vob.string() + ".source.y4m";
  WriteInterlacedFilm(y4m, film);
  const std::string seconds = std::to_string(fields / 50.0);
  const std::string command =
      "ffmpeg -v error -y -i " + ShellQuoted(y4m.string()) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
      seconds + " -c:v mpeg2video -b:v 4M -flags +ilme+ildct -top 1 -c:a mp2 -b:a 192k -f vob " +
      ShellQuoted(vob.string());
  const int status = std::system(command.c_str());
  std::filesystem::remove(y4m);
  if (status != 0) throw std::runtime_error("ffmpeg could not write " + vob.string());
}

}  // namespace cli_test

#endif
