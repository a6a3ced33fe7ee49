// Server-sent events parsing, byte by byte at line ends, without copying more
// than the current line and the current event's data.
#include "ai/sse_parser.hpp"

#include <fmt/format.h>

namespace velmo::ai {

// Splits a byte stream into lines and hands the data of each event to a callback. feed accepts
// chunks cut anywhere and keeps an unfinished line in line_; _line collects data fields in data_,
// and a blank line makes _dispatch deliver them. finish must be called once the stream ends, to
// process a last line without a line end and an event without its blank line. When the callback
// returns false, the parser stops and ignores further input.
void SseParser::feed(std::string_view bytes, const EventFn& on_event) {
  if (stopped_) return;
  if (at_start_ && !bytes.empty()) {
    // A UTF-8 byte-order mark may precede the first line; it can itself be split.
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    std::string probe = line_ + std::string(bytes.substr(0, BOM.size()));
    // Too few bytes to decide: after EF alone the parser waits, and if BB BF follows, the next
    // call removes just those two and clears the held byte.
    if (probe.size() < BOM.size() && BOM.substr(0, probe.size()) == probe) {
      line_ = probe;
      return;
    }
    at_start_ = false;
    if (probe.rfind(BOM, 0) == 0) {
      bytes.remove_prefix(BOM.size() - line_.size());
      line_.clear();
    }
  }
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    // Without this, a CRLF would count as a line end plus a blank line and deliver the event too
    // early. The flag is a member because the CR can end one chunk and the LF start the next.
    if (c == '\n' && skip_lf_ && i == start && line_.empty()) {
      // the LF of a CRLF whose CR ended the previous line
      skip_lf_ = false;
      start = i + 1;
      continue;
    }
    skip_lf_ = (c == '\r');
    std::string_view piece = bytes.substr(start, i - start);
    if (line_.empty()) {
      _line(piece, on_event);
    } else {
      line_.append(piece);
      std::string line = std::move(line_);
      line_.clear();
      _line(line, on_event);
    }
    if (stopped_) return;
    start = i + 1;
  }
  if (start < bytes.size()) {
    // Text after the CR means a later LF is a line end of its own.
    skip_lf_ = false;
    if (line_.size() + (bytes.size() - start) > max_event_bytes_) {
      throw SseOverflow(fmt::format("event stream line longer than {} bytes", max_event_bytes_));
    }
    line_.append(bytes.substr(start));
  }
}

void SseParser::finish(const EventFn& on_event) {
  if (stopped_) return;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    _line(line, on_event);
  }
  if (!stopped_ && has_data_) _dispatch(on_event);
}

void SseParser::_line(std::string_view line, const EventFn& on_event) {
  if (line.empty()) {
    if (has_data_) _dispatch(on_event);
    return;
  }
  if (line.front() == ':') return;  // comment, e.g. ": ping" keep-alives
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  // The extra byte allows for the joining line feed and is counted for the first value too.
  if (data_.size() + value.size() + 1 > max_event_bytes_) {
    throw SseOverflow(fmt::format("event stream event larger than {} bytes", max_event_bytes_));
  }
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

void SseParser::_dispatch(const EventFn& on_event) {
  // State is reset before the callback runs, so the next event starts empty even if the callback
  // throws.
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  if (!on_event(data)) stopped_ = true;
}

}  // namespace velmo::ai
