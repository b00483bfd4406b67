// The system's JSON rules on top of nlohmann::json:
// - member names are matched without regard to case (an exact match wins), unknown members are
//   ignored, and a member that is absent or null leaves the field at its zero value;
// - a member of the wrong type makes the whole message invalid (it is dropped, not half-read);
// - members marked omit-empty are left out when false, zero or empty;
// - empty lists are written as null;
// - invalid UTF-8 inside strings becomes U+FFFD rather than failing the message;
// - nesting deeper than kMaxJsonDepth is refused before anything is built, so no value that
//   comes from outside can make a copy, a comparison or a dump recurse deep enough to overflow a
//   thread's stack;
// - nothing here throws: parse and type errors come back as base::Error.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvo::base {

using Json = nlohmann::json;
// Keeps members in insertion order; used for files and messages whose member order is fixed.
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused; no message of the system comes near it.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON text. Errors read "JSON no válido: <detail>".
Result<Json> parseJson(std::string_view text);

// Serialises without throwing: invalid UTF-8 in strings becomes U+FFFD. indent < 0 is compact.
std::string dumpJson(const Json& value, int indent = -1);
std::string dumpJson(const OrderedJson& value, int indent = -1);

// The member `name` of an object, matched exactly first and then ignoring ASCII case.
// Null when `obj` is not an object or has no such member.
const Json* findMember(const Json& obj, std::string_view name);
const OrderedJson* findMember(const OrderedJson& obj, std::string_view name);

// Typed getters. An absent or null member gives the zero value (or nullopt for the optional
// forms); a member of another type is an error naming the member.
Result<std::string> getString(const Json& obj, std::string_view name);
Result<std::int64_t> getInt(const Json& obj, std::string_view name);
Result<double> getDouble(const Json& obj, std::string_view name);
Result<bool> getBool(const Json& obj, std::string_view name);
// The elements of an array member (empty when absent or null).
Result<std::vector<Json>> getList(const Json& obj, std::string_view name);
Result<std::vector<std::string>> getStringList(const Json& obj, std::string_view name);
Result<std::vector<std::int64_t>> getIntList(const Json& obj, std::string_view name);
// A nested object member; nullopt when absent or null.
Result<std::optional<Json>> getObject(const Json& obj, std::string_view name);

// Reads the members of one object into a record, remembering the first error so that a decoder
// can read every field and check once:
//
//   base::JsonReader r(msg);
//   r.read("deviceId", out.DeviceID).read("ports", out.Ports);
//   if (!r.ok()) return base::fail(r.error());
//
// A reader over a value that is not an object starts in error.
class JsonReader {
 public:
  explicit JsonReader(const Json& obj);

  JsonReader& read(std::string_view name, std::string& out);
  JsonReader& read(std::string_view name, bool& out);
  JsonReader& read(std::string_view name, double& out);
  JsonReader& read(std::string_view name, std::vector<std::string>& out);
  JsonReader& read(std::string_view name, std::vector<Json>& out);
  // Any integer type; out-of-range values are an error.
  template <typename T>
  requires(std::is_integral_v<T> &&
           !std::is_same_v<T, bool>) JsonReader& read(std::string_view name, T& out);
  template <typename T>
  requires(std::is_integral_v<T> &&
           !std::is_same_v<T, bool>) JsonReader& read(std::string_view name, std::vector<T>& out);

  // The member itself (null when absent), for fields that need their own decoding.
  const Json* member(std::string_view name) const { return findMember(obj_, name); }
  // Records an error found by the caller's own decoding (the first one wins).
  void setError(Error err);

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  Status status() const;

 private:
  bool readInt(std::string_view name, std::int64_t lo, std::uint64_t hi, std::int64_t& out);
  bool readIntList(std::string_view name, std::int64_t lo, std::uint64_t hi,
                   std::vector<std::int64_t>& out);

  const Json& obj_;
  std::optional<Error> error_;
};

template <typename T>
requires(std::is_integral_v<T> &&
         !std::is_same_v<T, bool>) JsonReader& JsonReader::read(std::string_view name, T& out) {
  std::int64_t v = 0;
  if (readInt(name, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
              static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v)) {
    out = static_cast<T>(v);
  }
  return *this;
}

template <typename T>
requires(std::is_integral_v<T> &&
         !std::is_same_v<T, bool>) JsonReader& JsonReader::read(std::string_view name,
                                                                std::vector<T>& out) {
  std::vector<std::int64_t> v;
  if (readIntList(name, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v)) {
    out.assign(v.begin(), v.end());
  }
  return *this;
}

// Parses `text` and decodes it with `fill(JsonReader&, T&)`; the message is dropped as a whole
// (an error comes back) when it is not JSON, not an object, or any member has the wrong type.
template <typename T, typename Fill>
Result<T> decodeJson(std::string_view text, Fill&& fill) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  JsonReader reader(*parsed);
  T out{};
  if (reader.ok()) fill(reader, out);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

// True for the values omit-empty leaves out: null, false, 0, "", [] and {}.
bool isEmptyValue(const OrderedJson& value);

// Builds an object in member order with the system's writing rules.
class JsonWriter {
 public:
  JsonWriter() : obj_(OrderedJson::object()) {}

  // Always written.
  template <typename V>
  JsonWriter& set(std::string_view name, V&& value) {
    obj_[std::string(name)] = OrderedJson(std::forward<V>(value));
    return *this;
  }
  // Written unless the value is false, zero or empty.
  template <typename V>
  JsonWriter& omitEmpty(std::string_view name, V&& value) {
    OrderedJson v(std::forward<V>(value));
    if (!isEmptyValue(v)) obj_[std::string(name)] = std::move(v);
    return *this;
  }
  // A list member; an empty list is written as null.
  template <typename Seq>
  JsonWriter& list(std::string_view name, const Seq& items) {
    obj_[std::string(name)] = listOrNull(items);
    return *this;
  }
  // A nested object or any prepared value.
  JsonWriter& raw(std::string_view name, OrderedJson value) {
    obj_[std::string(name)] = std::move(value);
    return *this;
  }

  template <typename Seq>
  static OrderedJson listOrNull(const Seq& items) {
    if (std::empty(items)) return nullptr;
    OrderedJson arr = OrderedJson::array();
    for (const auto& item : items) arr.push_back(item);
    return arr;
  }

  const OrderedJson& json() const& { return obj_; }
  OrderedJson json() && { return std::move(obj_); }
  std::string dump(int indent = -1) const { return dumpJson(obj_, indent); }

 private:
  OrderedJson obj_;
};

}  // namespace tolvo::base
