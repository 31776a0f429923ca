// A file the tool writes, which appears whole or not at all.
#ifndef FRAMESERVER_OUTPUT_FILE_H
#define FRAMESERVER_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace frameserver {

// Where the bytes go depends on what the path names:
// - "-": standard output;
// - a character or block device, a FIFO or a socket: written straight
//   through (a socket is connected to), never replaced;
// - a symbolic link: the file it finally points to, as below, in that file's
//   own folder; the link stays;
// - a regular file, or nothing yet: a temporary file in the same folder that
//   takes the target's place on Commit. An existing target's mode and, where
//   the process may set it, owner carry over; the old file is removed just
//   before the new one goes in, so its other links and open readers keep
//   the old bytes.
// The temporary has no name until Commit (O_TMPFILE), so a run that ends in
// any way, SIGKILL included, leaves nothing. Where the file system cannot make
// unnamed files, it is a named one, removed by the destructor and by handlers
// for SIGINT, SIGTERM, SIGHUP and SIGQUIT, which then let the signal end the
// process as it would have.
//
// Failures throw OutputError naming the path. Not safe for concurrent use.
class OutputFile {
 public:
  enum class Temporary { UnnamedIfPossible, Named };

  // Creates the temporary (or opens the stream) at once, so a bad path fails
  // before any work is done.
  explicit OutputFile(const std::string& path, Temporary temporary = Temporary::UnnamedIfPossible);
  ~OutputFile();  // without Commit, the target is left as it was
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, size_t size);
  // Writes at offset, without moving where Write goes next: only for a file
  // that replaces its target (see WritesAtOffsets). The bytes between what
  // was written and offset read as zeros until they are written.
  void WriteAt(uint64_t offset, const void* data, size_t size);
  // Whether WriteAt may be used: the bytes go into a file of our own, which
  // can be written in any order, rather than into a stream.
  bool WritesAtOffsets() const { return replaces_ && !committed_; }
  // Sets aside room for the first `bytes` bytes of a file of our own, where
  // the file system can: the writes that fill it then cost about a third
  // less in the kernel. The file's length stays what is written. Does
  // nothing for a stream; a file system that cannot is no error (the writes
  // report a lack of room).
  void Reserve(uint64_t bytes);
  // Puts the written file in place; nothing may be written after.
  void Commit();

  // The path as the user gave it ("stdout" for "-").
  const std::string& Name() const { return name_; }
  // What the bytes go into: a file, stream or socket. Valid until Commit.
  int Descriptor() const { return fd_; }
  // Whether the bytes replace a file at Commit, rather than going straight out.
  bool ReplacesTarget() const { return replaces_; }
  // The temporary's name while it has one (the named kind), else empty.
  const std::string& TemporaryPath() const { return temporary_path_; }

 private:
  void OpenStream(const std::string& target, bool is_socket);
  void CreateTemporary(Temporary temporary);
  bool RemoveReplacedTarget();
  void LinkUnnamed();
  void Discard();

  std::string name_;
  std::string target_;  // the file to replace, symbolic links resolved
  std::string temporary_path_;
  int fd_ = -1;
  bool owns_fd_ = false;
  bool replaces_ = false;
  bool unnamed_ = false;
  bool target_exists_ = false;
  bool committed_ = false;
};

}  // namespace frameserver

#endif
