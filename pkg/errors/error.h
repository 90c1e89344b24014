#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velthorin {

// An error value: a message and, when it wraps another error, that cause. The message of a
// wrapping error already contains the cause's text ("failed to dial server: connection
// refused"); the cause stays reachable so callers can test what lies beneath.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A short tag that callers may test without parsing text (for example "eof" for the end of a
  // stream). Empty unless set.
  const std::string& kind() const { return kind_; }
  Error&& WithKind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
  }

  // True when this error or any error it wraps has the given kind.
  bool Is(std::string_view kind) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string kind_;
};

// "<context>: <cause text>", keeping the cause.
Error Wrap(std::string_view context, Error cause);

// A message formatted around a cause, for texts where the cause does not come last:
// Wrapf("server did not become ready after {} attempts (last error: {})", cause, n).
// The cause's text fills the last placeholder.
template <typename... Args>
Error Wrapf(fmt::format_string<Args..., const std::string&> format, Error cause, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)..., cause.message());
  return Error(std::move(text), std::move(cause));
}

// A text in double quotes with escapes, as error messages show values: quotes, backslashes and
// control characters escaped, valid UTF-8 kept, every byte that is not part of valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included) as \xNN.
std::string Quote(std::string_view s);

// The system's text for an errno value, in lower case as error texts are written ("no such file
// or directory").
std::string ErrnoText(int err);

// Length of the valid UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when it is not
// valid: the one test of UTF-8 that the error texts and the logger share.
size_t Utf8SequenceLength(std::string_view s);

// A plain error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velthorin
