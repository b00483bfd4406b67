#include "app/diag.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace tolvo::app {

namespace {
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

CandType candType(std::string_view line) {
  CandType out;
  auto w = words(line);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "typ") {
      out.type = std::string(w[i + 1]);
      break;
    }
  }
  out.mdns = w.size() >= 5 && endsWith(w[4], ".local");
  return out;
}

PairStats pairStats(const std::vector<net::CandidatePair>& pairs) {
  std::map<std::string, std::map<std::string, int>> byKey;
  PairStats out;
  for (const auto& p : pairs) {
    if (p.localType.empty() || p.remoteType.empty()) continue;
    std::string state = p.state;
    std::replace(state.begin(), state.end(), '-', '_');
    ++byKey[p.localType + "/" + p.remoteType][state];
    if (p.state == "succeeded" && p.localType != "relay" && p.remoteType != "relay") ++out.directOk;
  }
  bool firstKey = true;
  for (const auto& [key, states] : byKey) {
    if (!firstKey) out.text += ",";
    firstKey = false;
    out.text += key + ":";
    bool firstState = true;
    for (const auto& [state, n] : states) {
      if (!firstState) out.text += "+";
      firstState = false;
      out.text += state + std::to_string(n);
    }
  }
  return out;
}

void IceDiag::addLocal(std::string_view candidateLine) {
  auto t = candType(candidateLine);
  std::lock_guard lock(mu_);
  // A candidate whose type the stack cannot name still counts, under a name that says so.
  ++local_[t.type.empty() ? std::string("tipo desconocido") : t.type];
}

void IceDiag::addRemote(std::string_view candidateLine, Clock::time_point now) {
  auto t = candType(candidateLine);
  if (t.type.empty()) return;
  std::lock_guard lock(mu_);
  auto elapsed = now - start_;
  if (firstRemote_ == Clock::duration::zero()) firstRemote_ = elapsed;
  lastRemote_ = elapsed;
  ++remote_[t.type];
  if (t.mdns) ++remoteMDNS_;
}

void IceDiag::connected(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (connected_ == Clock::duration::zero()) connected_ = now - start_;
}

base::Json IceDiag::summary(const net::IceStats& stats) {
  auto ps = pairStats(stats.pairs);
  std::lock_guard lock(mu_);
  base::Json local = base::Json::object(), remote = base::Json::object();
  for (const auto& [k, n] : local_) local[k] = n;
  for (const auto& [k, n] : remote_) remote[k] = n;
  return base::Json{{"t", "ice"},
                    {"sel", stats.selectedPair},
                    {"local", local},
                    {"remote", remote},
                    {"mdns", remoteMDNS_},
                    {"pairs", ps.text},
                    {"directOk", ps.directOk},
                    {"firstRemoteMs", ms(firstRemote_)},
                    {"lastRemoteMs", ms(lastRemote_)},
                    {"connectedMs", ms(connected_)}};
}

}  // namespace tolvo::app
