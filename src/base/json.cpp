/*
 * Turns outside text into JSON values and reads typed members from them, handing failures back as
 * error values. parseJson checks the raw text for depth, NUL bytes and UTF-8 before the library
 * parses it. The getters look members up through findMember, treat absent and null alike, and
 * leave integer checks to intIn. JsonReader builds on the same helpers but keeps the first error
 * and skips the reads after it, so callers can chain reads and check once.
 */
#include "base/json.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace tolvo::base {

namespace {

template <typename J>
const J* findIn(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  // Runs only when the exact lookup failed, and the first match in iteration order wins: key order
  // for Json, insertion order for OrderedJson. The returned pointer points into obj, so it lasts
  // only while obj lives unchanged.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

template <typename J>
std::string dumpIn(const J& value, int indent) {
  try {
    // The false leaves non-ASCII characters unescaped in the output; the replace handler turns
    // invalid UTF-8 into U+FFFD where the default would throw.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only reachable through exotic values (e.g. a NaN is already written as null); keep the
    // promise of never throwing.
    return "null";
  }
}

Error typeError(std::string_view name, std::string_view want, const Json& got) {
  return Error(fmt::format("JSON no válido: el miembro \"{}\" debería ser {} y es {}", name, want,
                           got.type_name()));
}

// Integers, and floats with an integral value inside the range of int64 (1.0e3 is a valid port).
bool isIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds lie just inside the int64 limits, so the cast in intIn cannot overflow, and NaN
    // fails both comparisons. 8443.0 passes; 1.5 does not, because trunc gives 1.
    return d >= -9.2e18 && d <= 9.2e18 && std::trunc(d) == d;
  }
  return false;
}

// Checks the range of one integer element; `what` names it in the error.
Result<std::int64_t> intIn(const Json& v, std::string_view what, std::int64_t lo,
                           std::uint64_t hi) {
  if (!isIntegral(v)) return std::unexpected(typeError(what, "un número entero", v));
  // The parser stores non-negative integers as unsigned, so they are compared before any cast to
  // signed. lo needs no test here because the callers pass zero or less. When hi is the uint64
  // maximum the cast may wrap to a negative number, and the conversion back to T in
  // JsonReader::read restores it.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi)
      return fail(fmt::format("JSON no válido: el miembro \"{}\" está fuera de rango", what));
    return static_cast<std::int64_t>(u);
  }
  std::int64_t s =
      v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
  // The s > 0 test must come before the cast: -1 as unsigned would be 2^64-1 and exceed nearly
  // every hi. For a uint16_t, -1 fails against lo = 0, and 70000.0 fails against hi = 65535.
  if (s < lo || (s > 0 && static_cast<std::uint64_t>(s) > hi)) {
    return fail(fmt::format("JSON no válido: el miembro \"{}\" está fuera de rango", what));
  }
  return s;
}

// Scans the bytes outside strings for brackets. The parser itself keeps its own stack on the
// heap, but every later copy, comparison and dump of the value recurses once per level, so the
// limit is applied before a value exists. Unbalanced or stray brackets are left to the parser.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, which may be a quote
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Level 64 passes and level 65 returns at once, so a long run of opening brackets is not
        // read to its end.
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        // Stopping at zero keeps stray closing brackets from buying extra depth: "]]]]" followed
        // by 65 opening brackets is still refused.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
// Kept unsigned so that intIn can compare it directly with unsigned values.
constexpr std::uint64_t kMaxInt =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // Comes first, so a text that is too deep and also holds a NUL reports the depth.
  if (nestedTooDeep(text)) {
    return fail(fmt::format("JSON no válido: más de {} niveles anidados", kMaxJsonDepth));
  }
  // The parser takes a NUL byte for the end of the text and would quietly drop what follows it;
  // no JSON text holds one (inside strings it must be escaped).
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("JSON no válido: carácter nulo en la posición {}", nul));
  }
  // A stray invalid byte inside a string costs that character (U+FFFD), not the whole message.
  std::string cleaned;
  if (!isValidUtf8(text)) {
    cleaned = sanitizeUtf8(text);
    // text now views cleaned, which is why cleaned is declared outside this block: it has to live
    // until the parse is done.
    text = cleaned;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(fmt::format("JSON no válido: {}", e.what()));
  }
}

std::string dumpJson(const Json& value, int indent) {
  return dumpIn(value, indent);
}
std::string dumpJson(const OrderedJson& value, int indent) {
  return dumpIn(value, indent);
}

const Json* findMember(const Json& obj, std::string_view name) {
  return findIn(obj, name);
}
const OrderedJson* findMember(const OrderedJson& obj, std::string_view name) {
  return findIn(obj, name);
}

Result<std::string> getString(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  // Absent, null and "" all come back as an empty string; a caller that must tell them apart needs
  // findMember.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(typeError(name, "un texto", *v));
  return v->get<std::string>();
}

Result<std::int64_t> getInt(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return 0;
  // A whole number too large for int64, such as 1e300, fails isIntegral and so is reported as a
  // wrong type, not as out of range.
  return intIn(*v, name, kMinInt, kMaxInt);
}

Result<double> getDouble(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return 0.0;
  // Integers are accepted too and converted; beyond 2^53 the double may no longer be exact.
  if (!v->is_number()) return std::unexpected(typeError(name, "un número", *v));
  return v->get<double>();
}

Result<bool> getBool(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return false;
  // Nothing is converted: 0 and "yes" are errors, not false and true.
  if (!v->is_boolean()) return std::unexpected(typeError(name, "un booleano", *v));
  return v->get<bool>();
}

Result<std::vector<Json>> getList(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return std::vector<Json>{};
  if (!v->is_array()) return std::unexpected(typeError(name, "una lista", *v));
  // Copies the elements without checking their types, so a mixed list is accepted here.
  return v->get<std::vector<Json>>();
}

namespace {
// The array member itself, without copying it: null when absent or null.
Result<const Json*> arrayMember(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return std::unexpected(typeError(name, "una lista", *v));
  return v;
}
// Takes the place of an absent list, so the list getters can bind a reference and loop zero times.
const Json kEmptyArray = Json::array();
}  // namespace

Result<std::vector<std::string>> getStringList(const Json& obj, std::string_view name) {
  auto list = arrayMember(obj, name);
  if (!list) return std::unexpected(list.error());
  // The first star unwraps the Result, the second follows the pointer, which is null for an absent
  // or null member.
  const Json& items = *list ? **list : kEmptyArray;
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Json& item : items) {
    // One wrong element fails the whole list. The error names the list member but gives the type
    // of the element.
    if (!item.is_string()) return std::unexpected(typeError(name, "una lista de textos", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::int64_t>> getIntList(const Json& obj, std::string_view name) {
  auto list = arrayMember(obj, name);
  if (!list) return std::unexpected(list.error());
  const Json& items = *list ? **list : kEmptyArray;
  std::vector<std::int64_t> out;
  out.reserve(items.size());
  for (const Json& item : items) {
    auto n = intIn(item, name, kMinInt, kMaxInt);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

Result<std::optional<Json>> getObject(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (v == nullptr || v->is_null()) return std::optional<Json>{};
  if (!v->is_object()) return std::unexpected(typeError(name, "un objeto", *v));
  // Returns a copy, independent of obj. An empty object gives a value, unlike an absent member,
  // which gives nullopt.
  return std::optional<Json>(*v);
}

// Keeps only a reference, so obj must outlive the reader. The error is needed because findMember
// finds nothing in a non-object, and each read would otherwise pass as an absent member.
JsonReader::JsonReader(const Json& obj) : obj_(obj) {
  if (!obj.is_object()) {
    error_ = Error(fmt::format("JSON no válido: se esperaba un objeto y es {}", obj.type_name()));
  }
}

void JsonReader::setError(Error err) {
  if (!error_) error_ = std::move(err);
}

Status JsonReader::status() const {
  if (error_) return std::unexpected(*error_);
  return base::ok();
}

namespace {
// The getter runs only while no error is held, so after a failure later targets stay untouched. An
// absent member counts as success and stores the zero value, so a default set in out beforehand is
// lost.
template <typename T, typename Get>
void readWith(JsonReader& r, std::string_view name, T& out, Get get) {
  if (!r.ok()) return;
  auto v = get();
  if (v) {
    out = std::move(*v);
  } else {
    r.setError(v.error());
  }
  (void)name;
}
}  // namespace

JsonReader& JsonReader::read(std::string_view name, std::string& out) {
  readWith(*this, name, out, [&] { return getString(obj_, name); });
  return *this;
}
JsonReader& JsonReader::read(std::string_view name, bool& out) {
  readWith(*this, name, out, [&] { return getBool(obj_, name); });
  return *this;
}
JsonReader& JsonReader::read(std::string_view name, double& out) {
  readWith(*this, name, out, [&] { return getDouble(obj_, name); });
  return *this;
}
JsonReader& JsonReader::read(std::string_view name, std::vector<std::string>& out) {
  readWith(*this, name, out, [&] { return getStringList(obj_, name); });
  return *this;
}
JsonReader& JsonReader::read(std::string_view name, std::vector<Json>& out) {
  readWith(*this, name, out, [&] { return getList(obj_, name); });
  return *this;
}

// Returns true only when out may be stored. The caller passes the limits of its own type as lo and
// hi, which is what lets it narrow the result without losing digits.
bool JsonReader::readInt(std::string_view name, std::int64_t lo, std::uint64_t hi,
                         std::int64_t& out) {
  if (!ok()) return false;
  const Json* v = findMember(obj_, name);
  if (v == nullptr || v->is_null()) {
    out = 0;
    return true;
  }
  auto n = intIn(*v, name, lo, hi);
  if (!n) {
    setError(n.error());
    return false;
  }
  out = *n;
  return true;
}

bool JsonReader::readIntList(std::string_view name, std::int64_t lo, std::uint64_t hi,
                             std::vector<std::int64_t>& out) {
  if (!ok()) return false;
  auto list = arrayMember(obj_, name);
  if (!list) {
    setError(list.error());
    return false;
  }
  // Cleared only once the member is known to be an array, absent or null. A bad element later
  // leaves out partly filled, as [443,"x"] leaves 443; the false result tells the caller not to
  // use it.
  out.clear();
  if (*list == nullptr) return true;
  for (const Json& item : **list) {
    auto n = intIn(item, name, lo, hi);
    if (!n) {
      setError(n.error());
      return false;
    }
    out.push_back(*n);
  }
  return true;
}

// The library keeps signed, unsigned and floating numbers as separate types, so each needs its own
// zero test. Types not listed, such as binary, count as not empty and are written.
bool isEmptyValue(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return true;
    case OrderedJson::value_t::boolean:
      return !value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case OrderedJson::value_t::number_float:
      return value.get<double>() == 0.0;
    case OrderedJson::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace tolvo::base
