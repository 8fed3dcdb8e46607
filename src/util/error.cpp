/*
 * Builds chains of errors, each link owning its cause through a shared pointer, and walks them to
 * join the messages or look for a kind.
 */
#include "util/error.h"

namespace lorvane::util {

Error Error::Wrap(std::string context, Error cause) {
  // The kind is copied before the next line moves cause away.
  Error e(std::move(context), cause.kind_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::text() const {
  if (!cause_) return message_;
  std::string cause_text = cause_->text();
  if (message_.empty()) return cause_text;
  return message_ + ": " + cause_text;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace lorvane::util
