#include "clip/clip_share.h"

#include "base/text.h"

namespace tolvo::clip {

std::vector<std::string> splitParts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0, start = 0, count = 0;
  while (pos < text.size()) {
    (void)base::decodeUtf8(text, pos);
    if (++count == kPartCodePoints) {
      parts.emplace_back(text.substr(start, pos - start));
      start = pos;
      count = 0;
    }
  }
  if (start < text.size()) parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<base::Json> clipMessages(ClipState& state, std::string_view text) {
  const std::int64_t id = state.next.fetch_add(1) + 1;
  auto parts = splitParts(text);
  std::vector<base::Json> out;
  out.reserve(parts.size());
  const auto of = static_cast<std::int64_t>(parts.size());
  for (std::int64_t i = 0; i < of; ++i) {
    out.push_back(base::Json{{"t", "clip"},
                             {"id", id},
                             {"part", i},
                             {"of", of},
                             {"text", std::move(parts[static_cast<std::size_t>(i)])}});
  }
  return out;
}

std::optional<std::string> ClipIn::add(std::int64_t id, std::int64_t part, std::int64_t of,
                                       std::string_view text) {
  if (of < 1 || of > kMaxParts || part < 0 || part >= of) return std::nullopt;
  if (part == 0) {
    id_ = id;
    buf_.clear();
    n_ = 0;
  }
  if (id != id_ || part != n_) return std::nullopt;
  buf_.append(text);
  ++n_;
  if (buf_.size() > kMaxIncomingBytes) {
    buf_.clear();
    buf_.shrink_to_fit();
    n_ = -1;
    return std::nullopt;
  }
  if (n_ < of) return std::nullopt;
  n_ = -1;
  std::string whole = std::move(buf_);
  buf_.clear();
  return whole;
}

base::Status setClipboard(platform::Clipboard& board, ClipState& state, std::string_view text) {
  std::lock_guard lock(state.mu);
  if (auto st = board.setText(text); !st) return st;
  state.ignore = board.seq();
  return base::ok();
}

namespace {
// One local change: its text to the technicians, unless it cannot be shared.
void shareChange(const WatchLinks& l, base::Logger& log) {
  auto text = l.board->text();
  if (!text) {
    log.warn("portapapeles: no se puede leer", {{"err", text.error()}});
    return;
  }
  if (text->empty()) return;
  if (base::countCodePoints(*text) > kMaxLocalCodePoints) {
    if (l.noticeAll) l.noticeAll(std::string(kTooLongNotice));
    return;
  }
  if (l.share) l.share(*text);
}
}  // namespace

void watch(const WatchLinks& l, std::stop_token st) {
  auto log = l.log ? l.log : base::discardLogger();
  auto clock = l.clock ? l.clock : base::steadyTime();
  std::uint32_t prev = l.since ? *l.since : l.board->seq();
  while (clock->sleep(kPollEvery, st)) {
    const std::uint32_t seq = l.board->seq();
    std::uint32_t ignore = 0;
    {
      std::lock_guard lock(l.state->mu);
      ignore = l.state->ignore;
    }
    if (seq != prev && seq != ignore) shareChange(l, *log);
    prev = seq;
  }
}

std::string toLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string toCrLf(std::string_view text) {
  const std::string lf = toLineFeeds(text);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string withoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

}  // namespace tolvo::clip
