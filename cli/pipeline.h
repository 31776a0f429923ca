// The steps the commands share: loading the plug-in, opening inputs as field
// streams, calling script functions, weaving fields back into frames and
// writing y4m.
#ifndef MORVANE_CLI_PIPELINE_H
#define MORVANE_CLI_PIPELINE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/output_file.h"
#include "frameserver/plugin_loader.h"
#include "frameserver/y4m_writer.h"
#include "options.h"
#include "progress.h"
#include "video_filter_interface.h"

namespace cli {

// The plug-in file of the variant, in the folder of the running tool.
std::string DefaultPluginPath(Variant variant);

// The environment and the plug-in loaded into it. Every clip the plug-in made
// must be released before the session ends, since its code goes with it: keep
// such clips inside Run. Clips of the frame server (inputs) may outlive it.
class PluginSession {
 public:
  explicit PluginSession(const Options& options);  // throws InputError when the plug-in cannot be loaded
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  frameserver::Environment& Env() { return env_; }
  const std::string& Path() const { return path_; }
  const frameserver::Plugin& Plugin() const { return *plugin_; }

  // Throws ProcessingError when the plug-in does not register name.
  void RequireFunction(const std::string& name) const;
  AVSValue Invoke(const std::string& name, const std::vector<PClip>& clips);
  AVSValue InvokeWith(const std::string& name, std::vector<AVSValue> arguments);

  // Runs work, turning whatever the plug-in raised into a ProcessingError
  // while its library is still loaded (the error's text may live in it).
  // Errors of the tool's own kinds pass unchanged.
  void Run(const std::function<void()>& work);

 private:
  std::string path_;
  frameserver::Environment env_;
  std::unique_ptr<frameserver::Plugin> plugin_;
};

// An input file as the plug-in sees it: one field per frame, in field order.
struct FieldInput {
  std::string path;
  PClip file;      // the clip as read
  PClip fields;    // the file itself with --fields, else its separated fields
  PClip analysis;  // what the break analysis reads: the fields bobbed, or as they are with --raw-analysis
  frameserver::FieldOrder order = frameserver::FieldOrder::TopFirst;
};

// A video file as a clip: y4m through its own reader, anything else through
// FFmpeg. Warnings about the file go to standard error. Throws InputError.
PClip OpenVideoFile(const std::string& path, const Options& options);

// Throws InputError for a malformed file and UsageError when the field order
// is unknown or the frames cannot be split into fields.
FieldInput OpenFieldInput(const std::string& path, const Options& options);

// The analysis input must have the input's fields, one for one: a
// UsageError naming both counts otherwise. A different size or format is
// allowed (a denoised or smaller copy is a real use) and noted once on
// standard error.
void CheckAnalysisInput(const FieldInput& input, const FieldInput& analysis);

// A clip that passes every request on and reports the highest field fetched:
// the plug-in analyses inside a single call, and this is how that call shows
// its progress.
PClip WithFetchProgress(PClip clip, std::shared_ptr<ProgressReporter> reporter);

// Weaves a field stream into frames, fields (2k, 2k+1) into frame k, with
// the given order. A last unpaired field is dropped, with a note on
// standard error. Throws ProcessingError when fewer than two fields are left.
// The frames are for a writer: those woven anew are packed (see WeaveFields).
PClip WeaveForOutput(const PClip& fields, frameserver::FieldOrder order, const std::string& what);

frameserver::Y4mWriter::Scan ScanFor(frameserver::FieldOrder order);

// Writes every frame of clip into output, made before the work began, then
// commits it, so an error leaves no file behind. Failures to write are
// ProcessingErrors; an input that fails while being read stays an InputError.
// like is the y4m input whose A and C tags the output keeps (or nullptr).
// progress counts fields_per_frame fields per frame written. The frames are
// made on `threads` threads besides this one (more than one only for a clip
// safe for concurrent requests, see FrameThreads). Into a file of our own
// they are written as they are made, each in its place (see FramesAsMade);
// into a stream, in order (see OrderedFrames), and a failure stops the
// stream at the frame that failed.
void WriteY4m(const PClip& clip, frameserver::OutputFile& output, frameserver::Y4mWriter::Scan scan,
              IScriptEnvironment* env, ProgressReporter& progress, int fields_per_frame,
              const frameserver::Y4mDetails* like = nullptr, int threads = 1);
// As above, creating the file at path first.
void WriteY4m(const PClip& clip, const std::string& path, frameserver::Y4mWriter::Scan scan,
              IScriptEnvironment* env, ProgressReporter& progress, int fields_per_frame);

// The output at path, created now so that a path that cannot be written
// fails before any work; a ProcessingError if it cannot be.
std::unique_ptr<frameserver::OutputFile> CreateOutput(const std::string& path);

// The analysis clip as a repair reads it: with threads > 1 its fields are read
// (and bobbed) ahead of the plug-in on up to eight threads, sixteen ahead,
// both fields of a frame on one thread.
PClip AnalysisReadAhead(const PClip& analysis, int threads);

// A repair: the film frames a reversal filter made, woven back into
// progressive frames.
struct Repair {
  PClip film;                     // progressive film frames
  double analysis_seconds = 0.0;  // spent inside the plug-in call
  // Whether film may serve several requests at once, so that its frames are
  // made on all the threads (FrameThreads).
  bool thread_safe = false;
};

// Runs the reversal filter `function` on the input's fields, analysing the
// analysis input's fields (read ahead with threads > 1, see
// AnalysisReadAhead), with extra arguments after the two clips, and weaves
// its output fields into film frames.
Repair RunReversal(PluginSession& session, const std::string& function, const FieldInput& input,
                   const FieldInput& analysis, const std::vector<AVSValue>& extra, bool progress, int threads);

// The repair as `morvane repair --model twelve-break` runs it:
// ExperimentalReversalAlpha, which keeps a memo of its recipes that one
// request at a time may use.
Repair RunRepair(PluginSession& session, const FieldInput& input, const FieldInput& analysis, bool progress,
                 int threads = 1);

}  // namespace cli

#endif
