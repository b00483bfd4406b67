#include "setup/uninstall_password.h"

#include <charconv>
#include <vector>

#include "base/base64.h"

namespace tolvo::setup {
namespace {

std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

bool CheckUninstallPassword(std::string_view hash, std::string_view password) {
  const auto fields = splitAt(hash, '$');
  if (fields.size() != 4 || fields[0] != "pbkdf2-sha256") return false;
  std::uint32_t iterations = 0;
  const auto count = fields[1];
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || end != count.data() + count.size()) return false;
  if (iterations < 100'000 || iterations > 10'000'000) return false;
  auto salt = base::decodeBase64NoPad(fields[2]);
  auto key = base::decodeBase64NoPad(fields[3]);
  if (!salt || !key || key->empty()) return false;
  auto derived = pbkdf2Sha256(password, *salt, iterations, key->size());
  if (!derived || derived->size() != key->size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key->size(); ++i) {
    diff |= static_cast<unsigned char>((*derived)[i] ^ (*key)[i]);
  }
  return diff == 0;
}

PasswordNeed passwordNeed(std::string_view stored) {
  if (stored.empty()) return PasswordNeed::NotReceived;
  if (stored == "-") return PasswordNeed::NotRequired;
  return PasswordNeed::Ask;
}

PasswordTries::Outcome PasswordTries::enter(std::string_view password) {
  if (password.empty()) return {Kind::Empty, kEmptyText};
  if (CheckUninstallPassword(hash_, password)) return {Kind::Accepted, {}};
  ++tries_;
  if (tries_ >= kMaxTries) return {Kind::TooMany, kTooManyText};
  return {Kind::Wrong, kWrongText, kWaitStep * tries_};
}

}  // namespace tolvo::setup
