#pragma once
// Streaming reader of multipart bodies (RFC 2046, RFC 7578). Parts are
// handed out one at a time and their content is pulled from the body as it
// arrives, so a body of any size needs only one fixed buffer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "util/error.hpp"
#include "util/reader.hpp"

namespace upload::http {

using MediaParams = std::map<std::string, std::string, std::less<>>;

// Parses a media type with parameters ("multipart/form-data; boundary=x")
// or a disposition ("form-data; name=\"f\"; filename=\"a.txt\""). The type
// and the parameter names come back in lower case; values are unquoted
// (backslash escapes honoured) and the extended forms name*=UTF-8''%xx and
// name*0=, name*1= are decoded under the plain name, taking precedence over
// it. Errors read "mime: ...".
Error ParseMediaType(std::string_view v, std::string& mediatype, MediaParams& params);

// v as a double-quoted literal: quotes and backslashes escaped, control
// and other non-printable characters as \n, \xNN, \uNNNN. Used for the
// offending line in error texts.
std::string QuoteText(std::string_view v);

class MultipartReader;

// One part of a multipart body: its header fields and, as a Reader, its
// content. Read gives Eof at the part's end and UnexpectedEof when the body
// ends before the next boundary.
class Part final : public Reader {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  const Headers& headers() const { return headers_; }
  // First value of the field (name case-insensitive), "" when absent.
  std::string_view Header(std::string_view name) const;
  // The Content-Disposition filename parameter, "" when absent.
  const std::string& FileName() const { return file_name_; }
  // The name parameter when the disposition type is form-data, else "".
  const std::string& FormName() const { return form_name_; }

  boost::asio::awaitable<ReadResult> Read(std::span<char> buf) override;
  // Reads to the part's end without copying; returns what ended it (Eof
  // for a clean end).
  boost::asio::awaitable<Error> Skip();

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader* mr) : mr_(mr) {}
  // Makes n_ > 0 or sets err_.
  boost::asio::awaitable<void> Scan();
  void ParseDisposition();

  MultipartReader* mr_;
  Headers headers_;
  std::string file_name_;
  std::string form_name_;
  std::size_t n_ = 0;       // buffered bytes known to be content
  std::int64_t total_ = 0;  // content bytes handed out so far
  Error err_;               // why the content ends after n_ bytes
  Error read_err_;          // the body's error, once seen
};

class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  struct Next {
    Part* part = nullptr;  // valid until the following NextPart
    Error err;             // Eof after the closing boundary
  };
  // Skips what is left of the current part and reads the next part's
  // header. Errors: "multipart: boundary is empty", "multipart: NextPart:
  // CAUSE", "multipart: expecting a new Part; got line \"...\"",
  // "multipart: unexpected line in Next(): \"...\"", and header faults.
  boost::asio::awaitable<Next> NextPart();

 private:
  friend class Part;
  std::string_view Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  // Reads at least one more byte into the buffer, or returns the body's
  // error (kept: the body is not read again after it).
  boost::asio::awaitable<Error> Fill();
  // Reads one line with its '\n' into line. At the body's end the line
  // holds what was read and the error is returned. A line longer than limit
  // stops with an error and line.size() > limit.
  boost::asio::awaitable<Error> ReadLine(std::string& line, std::size_t limit);
  boost::asio::awaitable<Error> ReadHeaders(Part& part);
  bool IsBoundaryDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;

  Reader& body_;
  std::string seq_;  // "\r\n--BOUNDARY--"; the views below point into it
  std::string_view nl_;                 // "\r\n", or "\n" for bare-LF bodies
  std::string_view nl_dash_boundary_;   // nl_ + "--BOUNDARY"
  std::string_view dash_boundary_dash_; // "--BOUNDARY--"
  std::string_view dash_boundary_;      // "--BOUNDARY"
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  Error read_err_;
  int parts_read_ = 0;
  std::unique_ptr<Part> current_;
};

inline constexpr std::string_view kErrNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kErrMissingBoundary = "no multipart boundary param in Content-Type";

// Opens the request body as a multipart/form-data or multipart/mixed
// stream, as its Content-Type says.
Error OpenMultipart(Request& r, std::unique_ptr<MultipartReader>& out);

}  // namespace upload::http
