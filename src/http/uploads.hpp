// File uploads of a multipart form, streamed to disk as they arrive: each file
// part of the named field goes into its own temporary file inside the folder
// where it will finally live, so the caller only renames it into place and an
// upload is never held in memory. The total size is enforced while reading:
// the moment the files pass the budget, writing stops, every file of the
// request is deleted and the request is refused with the caller's message.
// The rest of the body is read and dropped (the server's request limit still
// ends it), since a browser still sending would otherwise see its connection
// reset instead of the message.
//
// The temporary files belong to the returned ReceivedFiles: whatever has not
// been renamed away when it goes out of scope is deleted, so a handler that
// fails half-way leaves nothing behind. A folder created for the upload is
// removed again when the upload fails and left it empty.
//
// Failures: ValidationError (422, field `files` missing) when the request has
// no such file part or is no multipart form; velmo::Error invalid_input with
// the budget message, or "请求格式错误" for a broken body; upstream_failure
// "附件保存失败：磁盘写入错误" when the disk refuses. A body past the server's
// size limit is answered 413 by the server itself.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "http/types.hpp"

namespace velmo::http {

struct UploadRules {
  std::filesystem::path dir;  // the files' final folder; created when missing
  std::string field = "files";
  long long budget = 0;       // bytes all files of the request may have together
  std::string over_budget;    // the refusal's message
};

struct ReceivedFile {
  std::string filename;      // as sent (may be empty or hold a path)
  std::string content_type;  // as sent (may be empty)
  std::filesystem::path path;  // the temporary file inside UploadRules::dir
  long long size = 0;
};

class ReceivedFiles {
 public:
  ReceivedFiles() = default;
  ~ReceivedFiles();
  ReceivedFiles(ReceivedFiles&&) noexcept;
  ReceivedFiles& operator=(ReceivedFiles&&) noexcept;
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;

  const std::vector<ReceivedFile>& files() const { return files_; }
  std::vector<ReceivedFile>& files() { return files_; }
  long long total() const;

 private:
  friend ReceivedFiles receive_files(Request& req, const UploadRules& rules);
  void _discard_files() noexcept;
  void _discard() noexcept;
  std::vector<ReceivedFile> files_;
  std::filesystem::path created_dir_;  // the folder this upload created, if any
};

// Reads the request's multipart body, writing every part of `rules.field` to disk.
ReceivedFiles receive_files(Request& req, const UploadRules& rules);

}  // namespace velmo::http
