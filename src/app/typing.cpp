/*
 * Types text and presses keys on the machine along two paths that use one Shared block. typeText
 * claims the busy flag and hands the whole text to typeTask, which reports back through send;
 * queueChars starts charsLoop and then feeds it through a bounded queue, with no replies. Both
 * loops run on tasks from links.spawn, and their lambdas hold a reference to Shared. The paths do
 * not exclude each other: queued pieces ignore busy and stop, so their characters can land between
 * those of a running text.
 */
#include "app/typing.h"

#include "base/text.h"

namespace tolvo::app {

struct PeerTyping::Shared {
  explicit Shared(TypingLinks l) : links(std::move(l)) {
    // Clock and log get defaults because the loops dereference them unchecked; send, spawn and
    // injected may stay empty and are tested at each use.
    if (!links.clock) links.clock = base::steadyTime();
    if (!links.log) links.log = base::discardLogger();
  }

  TypingLinks links;
  std::mutex mu;
  std::shared_ptr<base::BoundedQueue<CharsItem>> charsQ;  // guarded by mu; made on first use

  platform::Typer* typer() const { return links.input ? links.input->typer() : nullptr; }
  void typeRune(platform::Typer& t, char32_t ch) const {
    auto st = t.typeRune(ch);
    if (links.injected) links.injected(st);
  }
  void send(const base::Json& v) const {
    if (links.send) links.send(v);
  }
  void refuse(std::string_view error) const {
    send(base::Json{{"t", "typed"}, {"end", true}, {"error", error}});
  }
  void tap(std::string_view code) const {
    // A refused key shows on the technician's screen; the pointer and keys report it.
    (void)links.input->key(code, true);
    (void)links.input->key(code, false);
  }
};

namespace {

// Gives the busy flag back however the task ends, once: after the early release, the flag may
// already be another text's.
struct BusyRelease {
  TypingState* state;
  bool released = false;
  void release() {
    if (!released) state->busy = false;
    released = true;
  }
  ~BusyRelease() { release(); }
};

}  // namespace

PeerTyping::PeerTyping(TypingLinks links) : s_(std::make_shared<Shared>(std::move(links))) {}

void PeerTyping::typeText(std::string_view text) {
  auto s = s_;
  TypingState* state = s->links.state;
  if (!s->typer() || !state) return s->refuse(kTypeUnsupported);
  std::u32string chars = base::toUtf32(text);
  if (chars.size() > kMaxTypeChars) return s->refuse(kTypeTooLong);
  // The exchange tests and claims in one step, so two peers calling together cannot both start.
  if (state->busy.exchange(true)) return s->refuse(kTypeBusy);
  // Cleared only once busy is won, so a refused text cannot cancel a stop meant for the running
  // one, and before the spawn, so a later stop is kept.
  state->stop = false;

  auto task = [s, chars = std::move(chars)](std::stop_token peerGone) {
    typeTask(*s, chars, peerGone);
  };
  // With no task to give the flag back, it is returned here; no message is sent.
  if (!s->links.spawn || !s->links.spawn(std::move(task))) state->busy = false;
}

void PeerTyping::typeTask(Shared& s, const std::u32string& chars, std::stop_token peerGone) {
  TypingState* state = s.links.state;
  BusyRelease release{state};
  base::TimeSource& clock = *s.links.clock;
  const auto total = static_cast<long long>(chars.size());
  s.links.log->info("escribiendo texto del técnico", {{"caracteres", total}});
  long long done = 0;
  auto last = clock.now();
  for (char32_t ch : chars) {
    if (state->stop) break;
    // A peer that left gets no report: there is nobody to read it.
    if (peerGone.stop_requested()) return;
    if (auto* t = s.typer()) s.typeRune(*t, ch);
    ++done;
    // With 12 ms pauses and instant typing, 21 pauses make 252 ms, so the first report comes after
    // character 22.
    if (const auto now = clock.now(); now - last > kTypedEvery) {
      last = now;
      s.send(base::Json{{"t", "typed"}, {"done", done}, {"total", total}});
    }
    if (!clock.sleep(kTypePause, peerGone)) return;
  }
  // A technician told that the text has ended may send the next one at once.
  release.release();
  // A stop that arrives during the last character still reports stopped as false, since done
  // equals total.
  s.send(base::Json{
      {"t", "typed"}, {"done", done}, {"total", total}, {"end", true}, {"stopped", done < total}});
}

void PeerTyping::charsLoop(Shared& s, base::BoundedQueue<CharsItem>& q, std::stop_token peerGone) {
  base::TimeSource& clock = *s.links.clock;
  while (auto item = q.pop(peerGone)) {
    if (!item->code.empty()) {
      s.tap(item->code);
      continue;
    }
    for (char32_t ch : base::toUtf32(item->text)) {
      if (peerGone.stop_requested()) return;
      if (ch == U'\n') {
        s.tap("Enter");
      } else if (ch == U'\t') {
        s.tap("Tab");
      } else if (auto* t = s.typer()) {
        s.typeRune(*t, ch);
      }
      // The pause also follows tapped keys and characters skipped for lack of a typer.
      if (!clock.sleep(kCharsPause, peerGone)) return;
    }
  }
}

void PeerTyping::queueChars(std::string_view text, std::string_view code) {
  if (text.empty() && code.empty()) return;
  if (base::countCodePoints(text) > kMaxCharsChars) return;
  auto s = s_;
  std::shared_ptr<base::BoundedQueue<CharsItem>> q;
  {
    // The lock keeps two callers from starting two workers, which could break the typing order.
    std::lock_guard lock(s->mu);
    if (!s->charsQ) {
      auto made = std::make_shared<base::BoundedQueue<CharsItem>>(kCharsQueueSize);
      auto loop = [s, made](std::stop_token peerGone) { charsLoop(*s, *made, peerGone); };
      // charsQ is still null when the spawn fails, so this piece is dropped and the next call
      // tries again.
      if (!s->links.spawn || !s->links.spawn(std::move(loop))) return;
      s->charsQ = std::move(made);
    }
    q = s->charsQ;
  }
  (void)q->tryPost(CharsItem{std::string(text), std::string(code)});
}

}  // namespace tolvo::app
