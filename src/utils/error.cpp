/*
 * Builds errors as chains of nodes that are not changed once an Error holds them. Wrapping puts a
 * new node in front and shares the old one, so copies are cheap and the cause stays alive. The
 * lookups walk from the outermost node inwards.
 */
#include "utils/error.h"

#include <cstring>

namespace mirebeck {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::From(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->message = std::string(sentinel.text);
  // The address is kept, not a copy, so the sentinel must outlive the error.
  n->sentinel = &sentinel;
  return Error(std::move(n));
}

Error Error::FromErrno(int errnum, std::string_view context) {
  auto n = std::make_shared<Node>();
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // System error texts read in lower case, as in "open x: no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  n->message = context.empty() ? text : fmt::format("{}: {}", context, text);
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::Wrapped(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Only the link is stored; the cause's text appears in the message only if the caller put it
  // there.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context) const {
  return Wrapped(fmt::format("{}: {}", context, node_->message), *this);
}

const std::string& Error::Message() const {
  return node_->message;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares addresses, so an equal text in another sentinel does not match.
    if (n->sentinel == &sentinel) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

}  // namespace mirebeck
