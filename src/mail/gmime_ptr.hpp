// Owning pointers for GMime and GLib objects, and the bytes of a memory stream.
#pragma once
#include <gmime/gmime.h>

#include <memory>
#include <string>

namespace velmo::mail {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// A GObject reference (GMimeMessage, GMimeStream, InternetAddressList, ...).
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Everything written to a GMimeStreamMem so far.
inline std::string mem_stream_bytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!bytes || !bytes->data) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace velmo::mail
