// Errors as values: a Spanish message, an optional cause, and an identity that callers can test
// through any number of wrapping layers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvo::base {

// A marker error is a value with an address: errors made from it, or wrapping one made from it,
// answer `is(marker)`. Define markers as `inline const ErrorMarker kFoo{"texto"};`.
struct ErrorMarker {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);
  // An error that is the marker itself.
  Error(const ErrorMarker& marker);  // NOLINT(google-explicit-constructor)

  // "prefix: cause".
  static Error wrap(std::string prefix, Error cause);
  // Adds the marker's identity to `cause` without changing its text (the network marker).
  static Error mark(const ErrorMarker& marker, Error cause);
  // From an error code; its text is `prefix: <system text>` or the system text alone.
  static Error fromCode(std::error_code code, std::string prefix = {});
  // From errno (POSIX) or a C runtime error number.
  static Error fromErrno(int err, std::string prefix = {});

  // The whole text, prefixes joined to causes with ": ".
  std::string text() const;
  // This level's own message (empty for a pure marker wrapper).
  const std::string& message() const;
  // The wrapped cause, if any.
  std::optional<Error> cause() const;
  // The first error code found along the chain (empty when none).
  std::error_code code() const;

  bool is(const ErrorMarker& marker) const;
  bool is(std::errc condition) const;
  bool isNotFound() const { return is(std::errc::no_such_file_or_directory); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. A std::expected in all but one way: a
// caller that drops it gets a warning, since a dropped Result is a failure nobody heard of
// (GCC 12's std::expected is not marked for that itself).
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(std::move(prefix), std::move(cause)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Success value of a Status.
inline Status ok() { return {}; }

}  // namespace tolvo::base

namespace tolvo::errors {
inline bool is(const base::Error& err, const base::ErrorMarker& marker) { return err.is(marker); }
inline bool is(const base::Error& err, std::errc condition) { return err.is(condition); }
}  // namespace tolvo::errors
