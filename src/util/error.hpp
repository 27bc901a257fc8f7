#pragma once
// Errors travel as values beside results and reach clients and the log as
// text, unchanged. An empty Error means success.
#include <string>
#include <utility>

namespace upload {

class Error {
 public:
  enum class Kind { kNone, kEof, kUnexpectedEof, kOther };

  Error() = default;
  explicit Error(std::string text) : kind_(Kind::kOther), text_(std::move(text)) {}

  // End of a stream: not a failure for readers that expect it.
  static Error Eof() { return Error(Kind::kEof, "EOF"); }
  // A stream ended in the middle of something that needed more bytes.
  static Error UnexpectedEof() { return Error(Kind::kUnexpectedEof, "unexpected EOF"); }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool IsEof() const { return kind_ == Kind::kEof; }
  bool IsUnexpectedEof() const { return kind_ == Kind::kUnexpectedEof; }
  Kind kind() const { return kind_; }
  // "<nil>" for success, as the log's %v form prints an absent error.
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return kind_ == Kind::kNone ? nil : text_;
  }

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_ = Kind::kNone;
  std::string text_;
};

}  // namespace upload
