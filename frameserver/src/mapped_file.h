// A read-only memory map of a whole file, and the spooling of standard input
// into one.
#ifndef FRAMESERVER_SRC_MAPPED_FILE_H
#define FRAMESERVER_SRC_MAPPED_FILE_H

#include <cstddef>
#include <string>

namespace frameserver {

class MappedFile {
 public:
  // Maps path; "-" spools standard input to an unlinked temporary file first
  // (in TMPDIR, else /tmp), so nothing is left behind however the process
  // ends. Throws InputError naming display_name. An empty file maps to
  // size() == 0 and data() == nullptr.
  MappedFile(const std::string& path, const std::string& display_name);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

  // Lets go of the pages wholly inside [offset, offset + length) once they
  // have been read. The file's data stays in the page cache, so reading
  // them again is cheap, but a pass over a long file no longer keeps all of
  // it resident in the process.
  void DoneWith(size_t offset, size_t length) const;

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace frameserver

#endif
