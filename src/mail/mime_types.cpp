// A table of the extensions people attach, lower-cased.
#include "mail/mime_types.hpp"

#include <map>

#include "util/text.hpp"

namespace velmo::mail {

// Picks a media type from the file name's extension alone, without looking at the content; the
// message builder uses it to label attachments.
std::string guess_mime_type(std::string_view filename) {
  // Built once, on the first call, and only read afterwards. Keys must be lower case and have no
  // dot, since the lookup lower-cases the extension and passes it without one. Each value needs
  // its slash, because the message builder splits the result there into type and subtype.
  static const std::map<std::string, std::string, std::less<>> TYPES = {
      {"7z", "application/x-7z-compressed"},
      {"aac", "audio/aac"},
      {"avi", "video/x-msvideo"},
      {"bmp", "image/bmp"},
      {"bz2", "application/x-bzip2"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eml", "message/rfc822"},
      {"epub", "application/epub+zip"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"heic", "image/heic"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"ics", "text/calendar"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"key", "application/vnd.apple.keynote"},
      {"log", "text/plain"},
      {"m4a", "audio/mp4"},
      {"md", "text/markdown"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"mpeg", "video/mpeg"},
      {"numbers", "application/vnd.apple.numbers"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ogg", "audio/ogg"},
      {"pages", "application/vnd.apple.pages"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rar", "application/vnd.rar"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"txt", "text/plain"},
      {"vcf", "text/vcard"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
  };
  // Only the last extension counts: "backup.tar.gz" is looked up as "gz" and gives
  // application/gzip.
  auto dot = filename.rfind('.');
  // A name with no dot, or ending in one like "report.", has no extension to look up. The length
  // check also covers the empty name.
  if (dot == std::string_view::npos || dot + 1 >= filename.size()) return "application/octet-stream";
  auto it = TYPES.find(text::lower_ascii(filename.substr(dot + 1)));
  // An unknown extension is not an error; it gets the same generic binary type as a name without
  // one.
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

}  // namespace velmo::mail
