/*
 * Carries an input from its file to a finished y4m. OpenFieldInput opens the clip and derives two
 * field streams from it, one to repair and one to analyse. RunReversal hands both to a plug-in
 * function and weaves the fields that come back into film frames, which WriteY4m requests, writes
 * and finally commits. PluginSession holds the environment and the loaded plug-in for these calls,
 * and work passed to its Run has its foreign exceptions turned into the tool's own error kinds.
 */
#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors.h"
#include "frameserver/errors.h"
#include "frameserver/bob.h"
#include "frameserver/frames.h"
#include "frameserver/ffmpeg_source.h"
#include "frameserver/prefetch.h"
#include "frameserver/video_probe.h"
#include "frameserver/y4m_reader.h"
#include "ordered_frames.h"

namespace cli {
namespace {

std::string ToolDirectory() {
  std::error_code error;
  // The link leads to the running binary whatever the working directory is. If it cannot be read,
  // the error code keeps this from throwing and the current directory is used.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  return self.parent_path().string();
}

class FetchProgressClip : public GenericVideoFilter {
 public:
  FetchProgressClip(PClip child, std::shared_ptr<ProgressReporter> reporter)
      : GenericVideoFilter(std::move(child)), reporter_(std::move(reporter)) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = child->GetFrame(n, env);
    // Reported only after the child has delivered, so a frame that throws is not counted. Frame 0
    // reports 1, and requests outside the clip are passed on without being counted.
    if (n >= 0 && n < vi.num_frames) reporter_->Update(static_cast<int64_t>(n) + 1);
    return frame;
  }

 private:
  std::shared_ptr<ProgressReporter> reporter_;
};

// Fields read and bobbed ahead of the analysis. The plug-in measures them on
// threads of its own, so fetching is what it waits for: eight threads
// measured the 600-field demo clip in 0.047 s against 0.062 s with four;
// more only wait for one another on the source.
constexpr int kAnalysisThreads = 8;
constexpr int kAnalysisFramesAhead = 16;
// How far apart the frames being made at once may lie when a file is written
// in any order: wide enough that the threads go on while a frame that costs
// tens of milliseconds is made, narrow enough that they stay within the
// stretch of the clip the filters keep recent work for.
constexpr int kFramesWrittenApart = 256;

// The plug-in replaces what its inputs raise with messages of its own; an
// input that failed while being read is still the error to report.
[[noreturn]] void ThrowSourceFailureOr(const std::string& message) {
  // A recorded source failure wins over the message given, since that message may only be the
  // plug-in's wording for the same failure.
  if (const auto failure = frameserver::FirstSourceFailure()) throw frameserver::InputError(*failure);
  throw ProcessingError(message);
}

}  // namespace

std::string DefaultPluginPath(Variant variant) {
  return ToolDirectory() + (variant == Variant::Alternate ? "/morvane_alternate.so" : "/morvane_main.so");
}

PluginSession::PluginSession(const Options& options)
    : path_(options.plugin_path.empty() ? DefaultPluginPath(options.variant) : options.plugin_path) {
  // The setting has to be in the environment before Load hands that environment to the plug-in.
  env_.SetHideSimd(options.no_simd);
  plugin_ = frameserver::Plugin::Load(path_, env_);
}

void PluginSession::RequireFunction(const std::string& name) const {
  // The names are compared exactly. Both invoking methods come through here first, so a missing
  // function is reported with the plug-in's path.
  for (const frameserver::RegisteredFunction& function : plugin_->Functions()) {
    if (function.name == name) return;
  }
  throw ProcessingError(path_ + ": the plug-in has no function " + name);
}

AVSValue PluginSession::Invoke(const std::string& name, const std::vector<PClip>& clips) {
  RequireFunction(name);
  // Each clip becomes one value, and the whole vector is then wrapped in a single array value,
  // which is the form the plug-in takes its arguments in.
  std::vector<AVSValue> arguments(clips.begin(), clips.end());
  return plugin_->Invoke(name, AVSValue(std::move(arguments)));
}

AVSValue PluginSession::InvokeWith(const std::string& name, std::vector<AVSValue> arguments) {
  RequireFunction(name);
  return plugin_->Invoke(name, AVSValue(std::move(arguments)));
}

void PluginSession::Run(const std::function<void()>& work) {
  // The order of the handlers matters: the tool's own kinds are caught first, because the
  // std::exception handler further down would otherwise take any of them derived from it and
  // change its kind. A bare throw passes the same object on.
  try {
    work();
  } catch (const UsageError&) {
    throw;
  } catch (const ProcessingError&) {
    throw;
  } catch (const frameserver::InputError&) {
    throw;
  } catch (const AvisynthError& error) {
    ThrowSourceFailureOr(error.msg);
  } catch (const std::exception& error) {
    ThrowSourceFailureOr(error.what());
  } catch (...) {
    ThrowSourceFailureOr("failed with an unknown exception");
  }
}

FieldInput OpenFieldInput(const std::string& path, const Options& options) {
  FieldInput input;
  input.path = path;
  input.file = OpenVideoFile(path, options);
  const std::string name = path == "-" ? "stdin" : path;
  const VideoInfo& vi = input.file->GetVideoInfo();

  // An order given by the user wins over the one the file states. With --fields and neither of
  // them, no error is raised and the default of FieldInput, top field first, stays.
  if (options.field_order) {
    input.order = *options.field_order;
  } else if (auto order = frameserver::FieldOrderOf(vi)) {
    input.order = *order;
  } else if (!options.fields) {
    throw UsageError(name +
                     ": the file is progressive or states no field order; give --field-order tff|bff, or "
                     "--fields if it holds one field per frame");
  }

  if (options.fields) {
    input.fields = input.file;
  } else {
    try {
      input.fields = frameserver::SeparateFields(input.file, input.order);
    } catch (const std::invalid_argument& error) {
      throw UsageError(name + ": cannot split into fields: " + error.what());
    }
  }
  // The analysis measures how much neighbouring fields differ. Raw fields of
  // opposite parity differ wherever the picture has vertical detail, moving or
  // not; bobbed to full height they line up, and what is left is change over
  // time.
  if (options.raw_analysis) {
    input.analysis = input.fields;
  } else {
    try {
      input.analysis = frameserver::BobFields(input.fields, input.order);
    } catch (const std::invalid_argument& error) {
      throw UsageError(name + ": cannot bob the fields for the analysis: " + error.what() +
                       " (--raw-analysis analyses them as they are)");
    }
  }
  return input;
}

PClip OpenVideoFile(const std::string& path, const Options& options) {
  // This test comes first, so y4m goes to neither the probe nor FFmpeg.
  if (frameserver::LooksLikeY4m(path)) return frameserver::OpenY4m(path);
  // FFmpeg reads text and still pictures as pictures too; neither is a film to repair.
  if (const auto reason = frameserver::NotAVideo(path)) throw frameserver::InputError(path + ": " + *reason);
  frameserver::FFmpegSourceOptions source;
  // Mebibytes to bytes: 64 becomes 67108864. The cast comes before the shift because 2048 shifted
  // by 20 no longer fits a 32-bit int.
  source.cache_bytes = static_cast<size_t>(options.cache_mb) << 20;
  source.convert = options.convert;
  source.decoder_threads = options.threads;  // 0 (the default): libavcodec's own, up to eight
  std::vector<std::string> warnings;
  PClip clip = frameserver::OpenFFmpeg(path, source, &warnings);
  // The frame count is known only once the clip is open. Warnings are printed after this check, so
  // a file refused here shows the error alone.
  if (clip->GetVideoInfo().num_frames == 1) throw frameserver::InputError(path + ": " + frameserver::kOnePicture);
  for (const std::string& warning : warnings) std::fprintf(stderr, "morvane: warning: %s\n", warning.c_str());
  return clip;
}

void CheckAnalysisInput(const FieldInput& input, const FieldInput& analysis) {
  const auto name = [](const std::string& path) { return path == "-" ? std::string("stdin") : path; };
  const VideoInfo& ours = input.fields->GetVideoInfo();
  const VideoInfo& theirs = analysis.fields->GetVideoInfo();
  // Counted after any splitting into fields, as the repair will read them: 598 fields against 600
  // are refused, since the two streams are read by the same field numbers.
  if (ours.num_frames != theirs.num_frames) {
    throw UsageError(name(analysis.path) + ": the analysis input has " + std::to_string(theirs.num_frames) +
                     " fields where " + name(input.path) + " has " + std::to_string(ours.num_frames) +
                     " (it must match the input field for field)");
  }
  // The sizes come from the files as opened, because separating or bobbing changes the height of
  // the derived streams.
  const VideoInfo& our_file = input.file->GetVideoInfo();
  const VideoInfo& their_file = analysis.file->GetVideoInfo();
  if (our_file.width != their_file.width || our_file.height != their_file.height ||
      our_file.pixel_type != their_file.pixel_type) {
    std::fprintf(stderr, "morvane: note: the analysis input %s differs from %s in size or format (%dx%d against %dx%d)\n",
                 name(analysis.path).c_str(), name(input.path).c_str(), their_file.width, their_file.height,
                 our_file.width, our_file.height);
  }
}

PClip WithFetchProgress(PClip clip, std::shared_ptr<ProgressReporter> reporter) {
  return PClip(new FetchProgressClip(std::move(clip), std::move(reporter)));
}

PClip WeaveForOutput(const PClip& fields, frameserver::FieldOrder order, const std::string& what) {
  const int count = fields->GetVideoInfo().num_frames;
  // Seven fields make three frames and leave field 6 over; with one field or none there is no
  // frame to weave, so this stops before WeaveFields is called.
  if (count < 2) {
    throw ProcessingError(what + " has " + std::to_string(count) + " field" + (count == 1 ? "" : "s") +
                          ": not enough for one frame");
  }
  if (count % 2 != 0) {
    std::fprintf(stderr, "morvane: %s has an odd number of fields (%d); the last one has no partner and is dropped\n",
                 what.c_str(), count);
  }
  return frameserver::WeaveFields(fields, order, frameserver::WovenLayout::Packed);
}

frameserver::Y4mWriter::Scan ScanFor(frameserver::FieldOrder order) {
  return order == frameserver::FieldOrder::TopFirst ? frameserver::Y4mWriter::Scan::TopFirst
                                                    : frameserver::Y4mWriter::Scan::BottomFirst;
}

void WriteY4m(const PClip& clip, frameserver::OutputFile& output, frameserver::Y4mWriter::Scan scan,
              IScriptEnvironment* env, ProgressReporter& progress, int fields_per_frame,
              const frameserver::Y4mDetails* like, int threads) {
  const VideoInfo& vi = clip->GetVideoInfo();
  try {
    frameserver::Y4mWriter writer(output, vi, scan, like);
    // The number of frames is passed on before the first one is written.
    writer.Reserve(vi.num_frames);
    // Frames can be written out of order only where the output takes offsets. With a single thread
    // they are made in order anyway, so the plain loop serves.
    if (threads > 1 && writer.WritesAtOffsets()) {
      FramesAsMade frames(clip, env, threads, kFramesWrittenApart);
      // written counts finished frames and is not a frame number: Next may return frame 5 before
      // frame 3. The place in the file therefore comes from made.n and the progress from written,
      // so three frames of two fields report 6 whichever they are.
      for (int written = 1; written <= vi.num_frames; ++written) {
        const FramesAsMade::Frame made = frames.Next();
        writer.WriteAt(made.n, *made.frame);
        progress.Update(static_cast<int64_t>(written) * fields_per_frame);
      }
    } else {
      OrderedFrames frames(clip, env, threads);
      for (int n = 0; n < vi.num_frames; ++n) {
        const PVideoFrame frame = frames.Next();
        writer.Write(*frame);
        progress.Update(static_cast<int64_t>(n + 1) * fields_per_frame);
      }
    }
    // Reached only when every frame has been written; an exception from the loops above skips it
    // and leaves the output uncommitted.
    writer.Commit();
  } catch (const frameserver::OutputError& error) {
    throw ProcessingError(error.what());
  }
  // Comes after the commit, so the final progress line appears only for a completed file.
  progress.Finish();
}

void WriteY4m(const PClip& clip, const std::string& path, frameserver::Y4mWriter::Scan scan,
              IScriptEnvironment* env, ProgressReporter& progress, int fields_per_frame) {
  // The file is created before any frame is requested. The call below uses the defaults: one
  // thread and no y4m tags to keep.
  const std::unique_ptr<frameserver::OutputFile> output = CreateOutput(path);
  WriteY4m(clip, *output, scan, env, progress, fields_per_frame);
}

std::unique_ptr<frameserver::OutputFile> CreateOutput(const std::string& path) {
  try {
    return std::make_unique<frameserver::OutputFile>(path);
  } catch (const frameserver::OutputError& error) {
    throw ProcessingError(error.what());
  }
}

PClip AnalysisReadAhead(const PClip& analysis, int threads) {
  // Without spare threads the clip is returned unwrapped, and the plug-in's requests go straight
  // to it.
  if (threads <= 1) return analysis;
  // The two fields of a frame are made on the thread that reads it.
  return frameserver::Prefetch(analysis, std::min(threads, kAnalysisThreads), kAnalysisFramesAhead, 2);
}

Repair RunReversal(PluginSession& session, const std::string& function, const FieldInput& input,
                   const FieldInput& analysis, const std::vector<AVSValue>& extra, bool progress, int threads) {
  // Checked here although InvokeWith checks again: a wrong name then fails before the progress
  // line and the read-ahead are set up.
  session.RequireFunction(function);
  Repair repair;
  auto reporter =
      std::make_shared<ProgressReporter>("analysing...", analysis.fields->GetVideoInfo().num_frames, progress);
  // The progress filter sits outside the read-ahead, so it counts the fields the plug-in has asked
  // for and not those fetched in advance.
  const PClip watched = WithFetchProgress(AnalysisReadAhead(analysis.analysis, threads), reporter);
  std::vector<AVSValue> arguments = {AVSValue(input.fields), AVSValue(watched)};
  // Arguments go by position: the fields to repair, the fields to analyse, then the extras in the
  // order given.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  Stopwatch clock;
  // The clock runs around this call alone, since the analysis happens inside it; weaving and
  // writing are not part of analysis_seconds.
  const PClip film_fields = session.InvokeWith(function, std::move(arguments)).AsClip();
  repair.analysis_seconds = clock.Seconds();
  frameserver::ReturnFreedMemory();
  reporter->Finish();
  // Tested after Finish, so the progress line has ended before this error is reported.
  if (!film_fields) throw ProcessingError(function + " returned no clip");
  repair.film = WeaveForOutput(film_fields, input.order, "the repair");
  // thread_safe keeps its default of false; a caller has to set it for a filter known to take
  // concurrent requests.
  return repair;
}

Repair RunRepair(PluginSession& session, const FieldInput& input, const FieldInput& analysis, bool progress,
                 int threads) {
  return RunReversal(session, "ExperimentalReversalAlpha", input, analysis, {}, progress, threads);
}

}  // namespace cli
