#include "base/error.h"

namespace tolvo::base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  const ErrorMarker* marker = nullptr;
  std::error_code code;
};

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, {}})) {}

Error::Error(const ErrorMarker& marker)
    : node_(std::make_shared<Node>(Node{std::string(marker.text), nullptr, &marker, {}})) {}

Error Error::wrap(std::string prefix, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(prefix), cause.node_, nullptr, {}}));
}

Error Error::mark(const ErrorMarker& marker, Error cause) {
  return Error(std::make_shared<Node>(Node{{}, cause.node_, &marker, {}}));
}

Error Error::fromCode(std::error_code code, std::string prefix) {
  std::string text = code.message();
  if (!prefix.empty()) text = prefix + ": " + text;
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, code}));
}

Error Error::fromErrno(int err, std::string prefix) {
  return fromCode(std::error_code(err, std::generic_category()), std::move(prefix));
}

std::string Error::text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->message.empty()) continue;
    if (!out.empty()) out += ": ";
    out += n->message;
  }
  return out;
}

const std::string& Error::message() const { return node_->message; }

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::error_code Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::is(const ErrorMarker& marker) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->marker == &marker) return true;
  }
  return false;
}

bool Error::is(std::errc condition) const {
  auto want = std::make_error_condition(condition);
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code && n->code == want) return true;
  }
  return false;
}

}  // namespace tolvo::base
