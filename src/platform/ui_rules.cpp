/*
 * Turns session data into what the windows show: pill texts and colours, status lines, initials,
 * clock times, line endings, checked form fields and button positions. Everything but the chat
 * outbox works on its arguments alone and keeps no state, so the results can be checked without a
 * display. Text is UTF-8; letter case and initials are worked out on whole code points, while
 * phrases are searched for as bytes. ChatOutbox holds a queue and a flag under one mutex and hands
 * typed lines to a background task in order.
 */
#include "platform/ui_rules.h"

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"

namespace tolvo::platform::ui {
namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Lower case of the letters a status or a name can hold: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic. Anything else is left as it is.
char32_t lowerChar(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // The three code points left out have no partner of the other case right beside them, so the
  // parity rule below would turn them into unrelated letters.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {
    // Capitals here have even numbers (0x100 pairs with 0x101), except in these two runs, where
    // they are odd (0x139 pairs with 0x13A).
    const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddPairs) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Upper case; a few letters become several (ß → SS).
std::u32string upperChar(char32_t c) {
  if (c >= U'a' && c <= U'z') return {static_cast<char32_t>(c - 32)};
  if (c == 0xDF) return U"SS";
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return {static_cast<char32_t>(c - 32)};
  if (c == 0xFF) return {0x178};
  if (c >= 0x100 && c <= 0x17E && c != 0x131 && c != 0x138 && c != 0x149) {
    const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddPairs) return {(c % 2 == 0) ? c - 1 : c};
    return {(c % 2 == 1) ? c - 1 : c};
  }
  // Final sigma shares its capital with the ordinary one; subtracting 32 would give 0x3A2, which
  // is no letter.
  if (c == 0x3C2) return {0x3A3};
  if (c >= 0x3B1 && c <= 0x3CB) return {static_cast<char32_t>(c - 32)};
  if (c >= 0x430 && c <= 0x44F) return {static_cast<char32_t>(c - 32)};
  if (c >= 0x450 && c <= 0x45F) return {static_cast<char32_t>(c - 80)};
  return {c};
}

bool isSpace(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) base::appendUtf8(out, lowerChar(base::decodeUtf8(s, pos)));
  return out;
}

// The status is lowered first, so the phrases here must be written in lower case. Having left is
// tested before the connection markers and wins when both appear; a status with no known phrase
// counts as in session.
Pill statusPill(std::string_view status) {
  const std::string s = lowerText(status);
  if (contains(s, "ha salido de la sesión")) return {"Sesión terminada", 0x56697F, 0xEEF3F9};
  for (std::string_view marker : {"conectando", "reintentando", "esperando", "inestable",
                                  "se ha desconectado", "espera un momento"}) {
    if (contains(s, marker)) return {"Conectando", 0x9A5600, 0xFFF4E0};
  }
  return {"En sesión", 0x1E7F4F, 0xE3F4EB};
}

Pill recordingPill() {
  return {"Grabando", 0xB42318, 0xFDECEA};
}

// Empty means the status says nothing about recording, so the caller keeps what it had. Unlike
// statusPill this matches case exactly: a sentence in capitals changes nothing.
std::optional<bool> recordingChange(std::string_view status) {
  if (contains(status, "se está grabando")) return true;
  if (contains(status, "grabación de la sesión ha terminado")) return false;
  return std::nullopt;
}

// Only the first line feed splits; later ones stay in the detail. A detail of nothing but blanks
// comes back empty.
StatusLines splitStatus(std::string_view status) {
  const auto nl = status.find('\n');
  if (nl == std::string_view::npos) return {std::string(status), {}};
  return {std::string(status.substr(0, nl)), std::string(base::trimSpace(status.substr(nl + 1)))};
}

std::string initials(std::string_view name) {
  std::u32string got;
  bool inWord = false;
  for (char32_t c : base::toUtf32(name)) {
    if (isSpace(c)) {
      inWord = false;
      continue;
    }
    // "Ana María López" gives "AM". The size is tested before adding, so a leading ß fills both
    // places with "SS".
    if (!inWord && got.size() < 2) got += upperChar(c);
    inWord = true;
  }
  return got.empty() ? "?" : base::toUtf8(got);
}

std::string clockText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto local = at + seconds(base::localOffsetSeconds(at));
  // Rounding down, not towards zero, keeps the time of day positive for instants before 1970 too.
  const auto inDay = floor<minutes>(local) - floor<days>(local);
  const auto hh = duration_cast<hours>(inDay).count();
  const auto mm = (duration_cast<minutes>(inDay) - duration_cast<hours>(inDay)).count();
  std::string out(5, ':');
  out[0] = static_cast<char>('0' + hh / 10);
  out[1] = static_cast<char>('0' + hh % 10);
  out[3] = static_cast<char>('0' + mm / 10);
  out[4] = static_cast<char>('0' + mm % 10);
  return out;
}

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line feed that already follows a carriage return is left alone, so converting twice
    // changes nothing.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string chatPlain(std::span<const ChatMsg> msgs) {
  std::string out;
  for (const ChatMsg& m : msgs) {
    out += m.from;
    out += " (";
    out += clockText(m.at);
    out += "): ";
    out += crlf(m.text);
    out += "\r\n";
  }
  return out;
}

FeedbackCheck checkFeedback(std::string_view name, std::string_view company,
                            std::string_view comment) {
  FeedbackCheck c{std::string(base::trimSpace(name)), std::string(base::trimSpace(company)),
                  std::string(base::trimSpace(comment)), std::nullopt};
  // The order of the tests is the order in which fields are reported: with name and comment both
  // empty, Name is returned.
  if (c.name.empty()) {
    c.firstEmpty = FeedbackField::Name;
  } else if (c.company.empty()) {
    c.firstEmpty = FeedbackField::Company;
  } else if (c.comment.empty()) {
    c.firstEmpty = FeedbackField::Comment;
  }
  return c;
}

std::string lfOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the carriage return of a CR LF pair is dropped; a lone one, or one at the very end,
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

int scaleForDpi(int v, int dpi) {
  // Multiplies before dividing to keep the fraction until the end: 18 at 144 DPI is 27. Anything
  // under 96, zero included, counts as 96.
  return v * std::max(96, dpi) / 96;
}

SessionMetrics sessionMetrics(int dpi, std::span<const int> leftWidths, int rightWidth) {
  auto s = [dpi](int v) { return scaleForDpi(v, dpi); };
  const int m = s(18), g = s(8);
  SessionMetrics out;
  int x = m;
  for (int w : leftWidths) {
    out.leftX.push_back(x);
    x += w + g;
  }
  // After the loop x already includes one gap past the last left button. At 96 DPI, left widths
  // 100 and 120 give positions 18 and 126 and x = 254; with a right button of 90 the sum is 378,
  // so the minimum of 460 holds and rightX is 352.
  out.clientW = std::max(x + s(16) + rightWidth + m, s(460));
  out.btnTop = s(52) + s(14) + s(60) + s(10);
  out.clientH = s(36) + out.btnTop + s(16);
  out.rightX = out.clientW - m - rightWidth;
  return out;
}

// True means the line was queued, not that it was delivered. The running task keeps the deliver it
// was started with, so one passed while it drains is not used. The task holds this object's
// address, so the outbox must outlive it.
bool ChatOutbox::send(std::string line, std::function<void(const std::string&)> deliver,
                      base::TaskSet& tasks) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    if (draining_) return true;
    draining_ = true;
  }
  const bool started = tasks.spawn([this, deliver = std::move(deliver)](std::stop_token) {
    for (;;) {
      std::string next;
      {
        std::lock_guard lock(mu_);
        // Finding the queue empty and clearing the flag happen under one lock; otherwise a line
        // added in between would wait with no task to take it.
        if (lines_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(lines_.front());
        lines_.pop_front();
      }
      // Called without the lock, so a slow delivery does not hold up send.
      deliver(next);
    }
  });
  if (!started) {
    std::lock_guard lock(mu_);
    lines_.clear();
    // Without this reset, later sends would believe a task is running and never start one.
    draining_ = false;
  }
  return started;
}

}  // namespace tolvo::platform::ui
