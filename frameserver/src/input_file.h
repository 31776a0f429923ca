// A file read by position, and the spooling of standard input into one.
#ifndef FRAMESERVER_SRC_INPUT_FILE_H
#define FRAMESERVER_SRC_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace frameserver {

// Reads go through pread: nothing is mapped, so however long the file, the
// process holds only what it copied out, and a file cut short while being
// read gives a short read rather than SIGBUS.
class InputFile {
 public:
  // Opens path; "-" spools standard input to an unlinked temporary file first
  // (in TMPDIR, else /tmp), so nothing is left behind however the process
  // ends. Throws InputError naming display_name.
  InputFile(const std::string& path, const std::string& display_name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size when opened.
  uint64_t size() const { return size_; }

  // Reads up to length bytes at offset into `into` and returns how many
  // were read: fewer only where the file ends. Safe from several threads at
  // once. Throws InputError on a read error.
  size_t ReadAt(uint64_t offset, void* into, size_t length) const;

 private:
  std::string name_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace frameserver

#endif
