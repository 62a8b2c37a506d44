/*
 * Walks the plan's items in order against a running loader, reading everything the loader writes
 * on the pseudo-terminal into one byte queue through Pump, the only reader. Chip writes, the close
 * and the signal are timed from an anchor: the recorded time of the loader's last open or write
 * that was seen, paired with the monotonic time it was seen. Opens, writes and the end are each
 * awaited until a limit derived from the same anchor. Diverge keeps only the first difference in
 * result_, and Run's loop stops there. CheckEnd is meant to run afterwards, once it is known how
 * the loader ended.
 */
#include "replay/player.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "ptyline/text.h"

namespace replay {

using ptyline::Format;
using ptyline::Hex;
using ptyline::MonotonicMs;
using ptyline::MonotonicNs;
using ptyline::PtyLine;

namespace {

constexpr int kSliceMs = 2;         // how often a wait looks at the line and the loader
constexpr int kSettleMs = 50;       // after an open whose speed shows nothing new: its flushes pass
constexpr int kMarginMs = 5000;     // beyond the recorded time, for the loader's next action
constexpr int kContextMs = 50;      // to collect the bytes after a difference
constexpr std::size_t kShown = 16;  // bytes quoted in a difference
constexpr int kIdleMs = 20;         // a pause where the line has nothing to give

// Describes a line's settings in a difference message; ", not raw" is added only when PtyLine::Raw
// rejects them.
std::string Rates(const termios& t) {
  return Format("%d baud, flow control %s%s", PtyLine::RateOf(t), (t.c_cflag & CRTSCTS) != 0 ? "on" : "off",
                PtyLine::Raw(t) ? "" : ", not raw");
}

std::string Describe(const PlanItem& item) {
  switch (item.kind) {
    case ItemKind::kOpen:
      return Format("the line %sopened at %d baud, flow control %s", item.reopen ? "re" : "", item.rate,
                    item.flowControl ? "on" : "off");
    // Quotes at most kShown bytes, however many the chip writes.
    case ItemKind::kSend: return "the chip's bytes " + Hex(item.bytes.data(), std::min(item.bytes.size(), kShown)) + " read";
    case ItemKind::kClose: return "the line lost";
    case ItemKind::kSignal: return Format("signal %d", item.code);
    case ItemKind::kEnd: return item.bySignal ? Format("the end by signal %d", item.code) : Format("exit status %d", item.code);
    default: return "the loader's write";
  }
}

std::string Describe(const LoaderExit& end) {
  return end.exited ? Format("exit status %d", end.status) : Format("the end by signal %d", end.status);
}

}  // namespace

// A difference outranks the recording's end; Run sets recordingEndsAt only when nothing diverged.
std::string ReplayResult::Verdict() const {
  if (diverged) return Format("diverged at event %d", event);
  if (recordingEndsAt > 0) return Format("same run up to event %d, where the recording ends", recordingEndsAt);
  return "same run";
}

std::string ReplayResult::Difference() const {
  // Long event texts are cut to 67 characters plus "...", so `what` shows at most 70.
  std::string shown = what.size() > 70 ? what.substr(0, 67) + "..." : what;
  return Format("event %d (%s ms: %s): expected %s; got %s", event, stamp.c_str(), shown.c_str(), expected.c_str(),
                got.c_str());
}

Player::Player(const Plan& plan, const ReplayOptions& options) : plan_(plan), options_(options) {}

std::string Player::Open() { return line_.Open(&error_); }

// Returns false in every case so callers can return its result directly. A second difference is
// ignored, and the first one's details stay.
bool Player::Diverge(const PlanItem& item, const std::string& expected, const std::string& got) {
  if (result_.diverged) return false;
  const TraceEvent& event = plan_.Event(item.event);
  result_.diverged = true;
  result_.event = item.event;
  result_.stamp = event.stamp;
  result_.what = std::string(1, event.direction) + " " + event.text;
  result_.expected = expected;
  result_.got = got;
  return false;
}

// Times before the anchor clamp to it. Example: anchor at 1,000,000 us, item at 1,250,000 us: due
// 250 ms after anchorNs_.
std::int64_t Player::DueNs(std::int64_t us) const { return anchorNs_ + std::max<std::int64_t>(0, us - anchorUs_) * 1000; }

// Allows 5 s plus a quarter of the recorded gap. Example: a gap of 2,000,000 us gives due +
// (5,000,000 + 500,000) us, that is 5.5 s after the due time.
std::int64_t Player::LimitNs(const PlanItem& item) const {
  const std::int64_t gapUs = std::max<std::int64_t>(0, item.us - anchorUs_);
  return DueNs(item.us) + (std::int64_t{kMarginMs} * 1000 + gapUs / 4) * 1000;
}

// Returns true so Opened and Expected can end with it.
bool Player::Anchor(const PlanItem& item) {
  anchorUs_ = item.us;
  anchorNs_ = MonotonicNs();
  return true;
}

// Each call waits at most 1000 ms. Once the line is closed or the deadline passed, it no longer
// reads, and only sleeps up to kIdleMs.
void Player::Pump(std::uint64_t untilMs) {
  const std::uint64_t now = MonotonicMs();
  const int waitMs = untilMs > now ? static_cast<int>(std::min<std::uint64_t>(untilMs - now, 1000)) : 0;
  if (Stopped()) {
    ptyline::SleepMs(std::min(waitMs, kIdleMs));
    return;
  }
  std::uint8_t chunk[4096];
  const ssize_t got = line_.ReadWithin(chunk, sizeof chunk, waitMs);
  if (got > 0) {
    fromLoader_.insert(fromLoader_.end(), chunk, chunk + got);
  } else if (got < 0) {
    // Only the first read error is kept. The sleep keeps a failing line from turning this into a
    // busy loop.
    if (lineErrors_.empty()) lineErrors_.push_back(Format("reading the line failed: %s", std::strerror(errno)));
    ptyline::SleepMs(kIdleMs);
  }
}

// Reads the loader's bytes into the queue while waiting, so nothing it writes meanwhile is lost.
// The loader's end is checked before the deadline, and after the chip's close the deadline no
// longer fails the wait.
bool Player::WaitDue(const PlanItem& item) {
  const std::int64_t due = DueNs(item.us);
  for (;;) {
    if (Gone()) {
      result_.loaderEnded = true;
      return Diverge(item, Describe(item), "");
    }
    if (TimeUp() && !closed_) return Diverge(item, Describe(item), "nothing before the replay's time ran out");
    const std::int64_t left = due - MonotonicNs();
    if (left <= 0) return true;
    // The +1 rounds up, so a remainder below 1 ms still waits; slices are capped at 20 ms so Gone
    // and the deadline are checked often.
    Pump(MonotonicMs() + static_cast<std::uint64_t>(std::min<std::int64_t>(left / 1000000 + 1, 20)));
  }
}

bool Player::Opened(const PlanItem& item) {
  // The speed is compared only when the option allows it and the recorded read-back matched a
  // positive requested rate.
  const bool speedKnown = options_.verifyLineSpeed && item.readBack == item.rate && item.rate > 0;
  const std::int64_t limit = LimitNs(item);
  termios now{};
  for (;;) {
    if (line_.Settings(&now) && PtyLine::Raw(now) && ((now.c_cflag & CRTSCTS) != 0) == item.flowControl &&
        (!speedKnown || PtyLine::RateOf(now) == item.rate)) {
      break;
    }
    if (Gone()) {
      result_.loaderEnded = true;
      return Diverge(item, Describe(item), "");
    }
    // The difference reports the settings last read, which may be all zero if Settings never
    // succeeded.
    if (Stopped() || MonotonicNs() > limit) return Diverge(item, Describe(item), "a line at " + Rates(now));
    Pump(MonotonicMs() + kSliceMs);
  }
  // Only a new speed shows that the open is over; otherwise its flushes may still come.
  if (!speedKnown || cfgetospeed(&now) == cfgetospeed(&settings_)) Pump(MonotonicMs() + kSettleMs);
  // Kept for the next open's speed comparison and for Expected's check of a reopen.
  settings_ = now;
  return Anchor(item);
}

// Returns the index of the next item to play; items.size() on a failed wait, which ends Run's
// loop.
std::size_t Player::SendFrom(std::size_t index) {
  const std::vector<PlanItem>& items = plan_.items;
  if (!WaitDue(items[index])) return items.size();
  std::vector<std::uint8_t> bytes;
  std::size_t next = index;
  // Bytes due together go out in one write, as the chip wrote them.
  while (next < items.size() && items[next].kind == ItemKind::kSend && DueNs(items[next].us) <= MonotonicNs()) {
    bytes.insert(bytes.end(), items[next].bytes.begin(), items[next].bytes.end());
    ++next;
  }
  // A failed write is noted once and does not diverge the replay; it is still counted as a chip
  // write.
  if (!line_.WriteAll(bytes.data(), bytes.size()) && lineErrors_.empty()) {
    lineErrors_.push_back(Format("writing the line failed: %s", std::strerror(errno)));
  }
  ++result_.chipWrites;
  return next;
}

// Takes `count` bytes from the queue but compares only the first bytes.size() of them; bytes past
// those are accepted as they come.
bool Player::Expected(std::size_t index) {
  const PlanItem& item = plan_.items[index];
  // The reopening that follows the loader's last writes flushes what the pseudo-terminal still
  // held of them (a UART would have sent it before the close returned). Where the recording ends
  // right after them, the loader may reopen too.
  bool reopenNext = !plan_.complete;
  // The scan stops at the first item that is neither a write nor a silence. An open there decides
  // by its reopen flag, anything else rules the reopen out, and reaching the plan's end keeps the
  // value set from !complete.
  for (std::size_t i = index + 1; i < plan_.items.size(); ++i) {
    const ItemKind kind = plan_.items[i].kind;
    if (kind == ItemKind::kOpen) reopenNext = plan_.items[i].reopen;
    if (kind != ItemKind::kExpect && kind != ItemKind::kSilence) {
      if (kind != ItemKind::kOpen) reopenNext = false;
      break;
    }
  }
  const std::int64_t limit = LimitNs(item);
  std::size_t got = 0;
  while (got < item.count) {
    if (!fromLoader_.empty()) {
      const std::uint8_t byte = fromLoader_.front();
      if (got < item.bytes.size() && byte != item.bytes[got]) {
        const std::size_t wanted = std::min(kShown, item.count - got);
        // Waits up to kContextMs for enough bytes to quote, at most kShown, beside the expected
        // ones.
        for (const std::uint64_t until = MonotonicMs() + kContextMs; fromLoader_.size() < wanted && MonotonicMs() < until;) {
          Pump(MonotonicMs() + kSliceMs);
        }
        const std::size_t shown = std::min(kShown, item.bytes.size() - got);
        std::vector<std::uint8_t> came(fromLoader_.begin(), fromLoader_.begin() + static_cast<long>(std::min(shown, fromLoader_.size())));
        const std::string from = got == 0 ? "" : Format(" from byte %zu on", got);
        return Diverge(item, Format("the loader to write %zu bytes%s: %s", item.count, from.c_str(),
                                    Hex(item.bytes.data() + got, shown).c_str()),
                       Hex(came.data(), came.size()));
      }
      fromLoader_.pop_front();
      ++got;
      continue;
    }
    // A short write cut off by the loader's reopen is accepted: one more read, then a note, and
    // the item counts as written and anchors.
    if (reopenNext && line_.Reopened(settings_)) {
      Pump(MonotonicMs() + kSliceMs);
      if (!fromLoader_.empty()) continue;
      result_.notes.push_back(Format("event %d: %zu of %zu bytes came; the loader's reopening of the "
                                     "pseudo-terminal dropped the rest",
                                     item.event, got, item.count));
      break;
    }
    const bool gone = Gone();
    if (gone || Stopped() || MonotonicNs() > limit) {
      // A last read before judging, because bytes may still be in the line when the loader ends or
      // time runs out.
      Pump(MonotonicMs() + kSliceMs);  // what the loader wrote last
      if (!fromLoader_.empty()) continue;
      result_.loaderEnded = gone;
      return Diverge(item, Format("the loader to write %zu bytes: %s", item.count,
                                  Hex(item.bytes.data(), std::min(kShown, item.bytes.size())).c_str()),
                     Format("%zu of them%s", got, gone ? "" : ", then nothing"));
    }
    Pump(MonotonicMs() + kSliceMs);
  }
  ++result_.loaderWrites;
  return Anchor(item);
}

// Any byte still queued, or arriving, before the loader ends is a difference. The loader gone with
// an empty queue is success.
bool Player::Ended(const PlanItem& item) {
  const std::int64_t limit = LimitNs(item);
  for (;;) {
    if (!fromLoader_.empty()) {
      Pump(MonotonicMs() + kContextMs);
      std::vector<std::uint8_t> came(fromLoader_.begin(), fromLoader_.begin() + static_cast<long>(std::min(kShown, fromLoader_.size())));
      return Diverge(item, Format("nothing more from the loader, then %s", Describe(item).c_str()),
                     "the loader wrote " + Hex(came.data(), came.size()));
    }
    if (Gone()) {
      Pump(MonotonicMs() + kSliceMs);
      if (fromLoader_.empty()) return true;
      continue;
    }
    if (TimeUp() && !closed_) return Diverge(item, Describe(item), "the loader still ran when the replay's time ran out");
    if (MonotonicNs() > limit) {
      return Diverge(item, Describe(item),
                     Format("the loader still ran %lld ms after the recorded end",
                            static_cast<long long>((MonotonicNs() - DueNs(item.us)) / 1000000)));
    }
    Pump(MonotonicMs() + kSliceMs);
  }
}

// Resets all per-run state, so the same Player may run again. SendFrom sets `i` itself, since it
// may consume several items at once.
ReplayResult Player::Run(std::uint64_t deadlineMs, const std::function<bool()>& gone) {
  gone_ = &gone;
  result_ = ReplayResult();
  deadlineMs_ = deadlineMs;
  closed_ = false;
  line_.Settings(&settings_);
  anchorUs_ = 0;
  anchorNs_ = MonotonicNs();
  const std::vector<PlanItem>& items = plan_.items;
  for (std::size_t i = 0; i < items.size() && !result_.diverged;) {
    const PlanItem& item = items[i];
    switch (item.kind) {
      case ItemKind::kOpen: Opened(item); break;
      case ItemKind::kSend: i = SendFrom(i); continue;
      case ItemKind::kExpect: Expected(i); break;
      case ItemKind::kSilence: break;
      case ItemKind::kClose:
        if (WaitDue(item)) {
          line_.Close();
          closed_ = true;
        }
        break;
      case ItemKind::kSignal:
        // The signal is sent only once a loader pid has been set.
        if (WaitDue(item) && pid_ > 0) kill(pid_, item.code);
        break;
      case ItemKind::kEnd: Ended(item); break;
    }
    ++i;
  }
  if (!plan_.complete && !result_.diverged) result_.recordingEndsAt = plan_.endsAt;
  for (const std::string& error : lineErrors_) result_.notes.push_back(error);
  // Plan notes go first, then notes from Expected, then the line errors.
  result_.notes.insert(result_.notes.begin(), plan_.notes.begin(), plan_.notes.end());
  return result_;
}

// With a difference, it only adds how the loader ended when Run saw it end. Otherwise it compares
// only a complete, non-empty plan's last item: a signal end needs a kill by the same signal, and
// any other end needs an exit with the same status.
void CheckEnd(const Plan& plan, const LoaderExit& end, ReplayResult* result) {
  if (result->diverged) {
    if (result->loaderEnded) result->got = (result->got.empty() ? "" : result->got + ", then ") + Describe(end);
    return;
  }
  if (!plan.complete || plan.items.empty()) return;  // nothing recorded of the run's end
  const PlanItem& last = plan.items.back();
  if (last.bySignal ? !end.exited && end.status == last.code : end.exited && end.status == last.code) return;
  const TraceEvent& event = plan.Event(last.event);
  result->diverged = true;
  result->event = last.event;
  result->stamp = event.stamp;
  result->what = "= " + event.text;
  result->expected = Describe(last);
  result->got = Describe(end);
}

}  // namespace replay
