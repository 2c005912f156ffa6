#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace pelmar {

// What kind of failure an error is, where a caller acts on the kind: set by
// the code that fails, asked by callers further up, so no one compares texts.
enum class ErrorCode {
  kNone,
  // A framed message whose length header is zero or above the cap.
  kInvalidMessageLength,
  // A message too large to be framed and sent.
  kMessageTooLarge,
  // Another user's listener holds the address.
  kForeignListener,
  // The text already names the user's next step ("...; run: pelmar login").
  kNamesNextStep,
  // The portal will not grant a connection for this computer's device (it
  // does not know it, or refuses it): trying again cannot help until the user
  // or an administrator acts. Marks the line that names that step.
  kDeviceRefused,
  // The portal's TLS certificate chains to no certificate authority this
  // computer trusts: the system store lacks the organisation's CA.
  kUntrustedPortalCA,
};

// An error is an English text without a final full stop. It may wrap a cause
// ("cannot confirm VPN disconnect: <cause>") and keeps that cause reachable, so
// callers can ask whether a missing file lies underneath without comparing texts.
class Error {
 public:
  explicit Error(std::string text);

  // "prefix: cause", with the cause kept attached.
  static Error wrap(std::string_view prefix, Error cause);
  // A system error: the text names what failed; errno is kept for classification.
  static Error system(int err, std::string text);
  // Several errors reported together: one member per line, in order.
  static Error joined(std::vector<Error> members);

  // The same error marked with a code.
  Error withCode(ErrorCode code) &&;

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const std::vector<Error>& members() const { return members_; }

  // True when ENOENT lies anywhere in the chain (causes and joined members).
  bool isNotExist() const;
  // True when the given errno lies anywhere in the chain.
  bool hasErrno(int err) const;
  // True when the code lies anywhere in the chain.
  bool hasCode(ErrorCode code) const;
  // The first error of the chain (this one, then its cause, then its members
  // in order) marked with the code; nothing when none is.
  const Error* coded(ErrorCode code) const;

 private:
  std::string text_;
  int errno_ = 0;
  ErrorCode code_ = ErrorCode::kNone;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> members_;
};

// GCC 12 has std::expected but does not warn when one is dropped; deriving a
// [[nodiscard]] type makes an ignored failure a warning.
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
  Result(Expected<T, Error> other) : Expected<T, Error>(std::move(other)) {}
};

inline Unexpected<Error> fail(std::string text) {
  return Unexpected<Error>(Error(std::move(text)));
}
inline Unexpected<Error> fail(ErrorCode code, std::string text) {
  return Unexpected<Error>(Error(std::move(text)).withCode(code));
}
inline Unexpected<Error> fail(Error err) {
  return Unexpected<Error>(std::move(err));
}
// An error from errno, with the text "what: strerror(err)".
Unexpected<Error> failErrno(int err, std::string_view what);
Error errnoError(int err, std::string_view what);

// Joins the present members; nothing when none is present.
std::optional<Error> joinErrors(std::initializer_list<std::optional<Error>> errors);

// The error of a failed Result<void>, or nothing.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace pelmar
