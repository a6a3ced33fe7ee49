// An incremental parser for server-sent events (the WHATWG "text/event-stream"
// format) as chat-completion endpoints stream them. Bytes may arrive split at
// any point, including inside a line ending or a UTF-8 sequence. Lines end with
// LF, CRLF or a lone CR; lines starting with ":" are comments (keep-alives);
// `data` lines of one event are joined with LF and the event is dispatched at
// the blank line that ends it. Other fields (event, id, retry) are ignored.
//
// Memory is bounded: a line or an event's data longer than `max_event_bytes`
// raises SseOverflow. One parser serves one stream on one thread.
#pragma once
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmo::ai {

class SseOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SseParser {
 public:
  // Receives the data of one event. Return false to stop: the parser then
  // ignores everything it is fed afterwards.
  using EventFn = std::function<bool(std::string_view data)>;

  explicit SseParser(size_t max_event_bytes = 4u << 20) : max_event_bytes_(max_event_bytes) {}

  void feed(std::string_view bytes, const EventFn& on_event);
  // End of stream: an event whose terminating blank line never came is
  // dispatched too, so a stream cut in the middle of an event is noticed by
  // the consumer (its data is then usually incomplete JSON).
  void finish(const EventFn& on_event);
  bool stopped() const { return stopped_; }

 private:
  void _line(std::string_view line, const EventFn& on_event);
  void _dispatch(const EventFn& on_event);

  size_t max_event_bytes_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool skip_lf_ = false;  // the previous byte was a CR ending a line
  bool at_start_ = true;  // a byte-order mark may open the stream
  bool stopped_ = false;
};

}  // namespace velmo::ai
