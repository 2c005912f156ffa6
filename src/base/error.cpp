/*
 * Builds errors as trees and searches them. Wrapping hangs one cause under a new text, joining
 * puts several members side by side, and the searches walk both kinds of branch depth first, so an
 * errno or code set deep down stays visible at the top.
 */
#include "base/error.h"

#include <cstring>

namespace pelmar {

Error::Error(std::string text) : text_(std::move(text)) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.text());
  // The text above is built before the cause is moved away. Copies of the wrapper share this one
  // immutable cause; its errno and code are not copied up but found through the chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::system(int err, std::string text) {
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

Error Error::joined(std::vector<Error> members) {
  std::string text;
  for (const Error& m : members) {
    if (!text.empty()) text += '\n';
    text += m.text();
  }
  Error e(std::move(text));
  e.members_ = std::move(members);
  return e;
}

Error Error::withCode(ErrorCode code) && {
  code_ = code;
  return std::move(*this);
}

bool Error::hasCode(ErrorCode code) const {
  return coded(code) != nullptr;
}

// The pointer returned points into this error's own tree, so it must not be used after the error
// is gone.
const Error* Error::coded(ErrorCode code) const {
  if (code_ == code) return this;
  if (cause_) {
    if (const Error* found = cause_->coded(code)) return found;
  }
  for (const Error& m : members_) {
    if (const Error* found = m.coded(code)) return found;
  }
  return nullptr;
}

bool Error::hasErrno(int err) const {
  if (errno_ == err) return true;
  if (cause_ && cause_->hasErrno(err)) return true;
  for (const Error& m : members_) {
    if (m.hasErrno(err)) return true;
  }
  return false;
}

bool Error::isNotExist() const {
  return hasErrno(ENOENT);
}

Error errnoError(int err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error::system(err, std::move(text));
}

Unexpected<Error> failErrno(int err, std::string_view what) {
  return Unexpected<Error>(errnoError(err, what));
}

std::optional<Error> joinErrors(std::initializer_list<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (const auto& e : errors) {
    if (e) present.push_back(*e);
  }
  // A single present error is still wrapped as a one-member join, so its errno and code sit in the
  // member, not at the top.
  if (present.empty()) return std::nullopt;
  return Error::joined(std::move(present));
}

}  // namespace pelmar
