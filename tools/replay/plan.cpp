#include "replay/plan.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "ptyline/text.h"
#include "replay/loader_writes.h"

namespace replay {

using ptyline::Format;

namespace {

// An item on its way into the plan, with what only the building needs.
struct Raw {
  PlanItem item;
  long owner = -1;           // kSend: the marker of the look that found these bytes waiting
  std::vector<std::size_t> after;  // moved kSends that go right after this item
  std::size_t waiting = 0;   // a marker: the next `waiting` bytes were waiting here
  std::size_t flushed = 0;   // a marker: the `flushed` bytes just before were thrown away here
  long stoppedAfter = -1;    // kExpect: the write broke off after this many bytes
  bool loss = false;         // a marker: the loader found the line lost here
};

class Builder {
 public:
  Builder(const Trace& trace, const std::vector<std::uint8_t>* image, Plan* plan, std::string* error)
      : trace_(trace), plan_(plan), error_(error), writes_(trace.name, image) {}

  bool Build() {
    for (const TraceEvent& event : trace_.events) {
      if (event.kind == TraceKind::kDropped) {
        Note(event, "events were left out of the recording here: the replay ends before them");
        plan_->complete = false;
        break;
      }
      if (!Take(event)) return false;
      plan_->endsAt = event.number;
    }
    if (!trace_.complete) {
      plan_->complete = false;
      if (plan_->endsAt == 0) plan_->endsAt = 1;
    }
    if (trace_.incompleteLine > 0) {
      plan_->notes.push_back(Format("line %d is cut in its middle: left out", trace_.incompleteLine));
    }
    plan_->imageBytesChecked = writes_.imageBytesChecked();
    MarkWaiting();
    Order();
    return true;
  }

 private:
  Raw& Add(ItemKind kind, const TraceEvent& event) {
    raw_.emplace_back();
    raw_.back().item.kind = kind;
    raw_.back().item.event = event.number;
    raw_.back().item.us = event.us;
    return raw_.back();
  }

  // What an event means for the chip's side. Every kind is named: a new one must be placed here.
  bool Take(const TraceEvent& event) {
    switch (event.kind) {
      case TraceKind::kReceived: Add(ItemKind::kSend, event).item.bytes = event.bytes; break;
      case TraceKind::kSent: return writes_.Write(event, &Add(ItemKind::kExpect, event).item, error_);
      case TraceKind::kPortOpened: {  // how port rate readBack flowControl ...
        PlanItem& item = Add(ItemKind::kOpen, event).item;
        item.reopen = event.Text(0) == "reopen";
        item.rate = static_cast<std::int32_t>(event.Number(2));
        item.readBack = static_cast<std::int32_t>(event.Number(3));
        item.flowControl = event.Text(4) == "on";
        break;
      }
      // After these the loader had waited in vain: the chip's next bytes keep their distance.
      case TraceKind::kNoPortWait:
      case TraceKind::kSilence:
      case TraceKind::kNoByte:
      case TraceKind::kSilencePart:
      case TraceKind::kNoMoreBytes:
      case TraceKind::kNoHeader:
      case TraceKind::kNoLengthRequest: Add(ItemKind::kSilence, event); break;
      case TraceKind::kInputFlushed: Add(ItemKind::kSilence, event).flushed = static_cast<std::size_t>(event.Number(0)); break;
      case TraceKind::kWaiting:
        if (event.Number(0) > 0) Add(ItemKind::kSilence, event).waiting = static_cast<std::size_t>(event.Number(0));
        break;
      case TraceKind::kWriteStopped:  // written count error
        for (auto it = raw_.rbegin(); it != raw_.rend(); ++it) {
          if (it->item.kind == ItemKind::kExpect) {
            it->stoppedAfter = static_cast<long>(event.Number(0));
            break;
          }
        }
        break;
      case TraceKind::kPortLost:
      case TraceKind::kPortLostOnWrite: Add(ItemKind::kSilence, event).loss = true; break;
      case TraceKind::kEndedBySignal: {
        Add(ItemKind::kSignal, event).item.code = static_cast<int>(event.Number(0));
        PlanItem& end = Add(ItemKind::kEnd, event).item;
        end.code = static_cast<int>(event.Number(0));
        end.bySignal = true;
        break;
      }
      case TraceKind::kExitStatus: Add(ItemKind::kEnd, event).item.code = static_cast<int>(event.Number(0)); break;
      case TraceKind::kCloseWithNoPort: Add(ItemKind::kEnd, event).item.code = static_cast<int>(event.Number(0)); break;
      case TraceKind::kCtsAsserted:
        Note(event, "the recorded run saw CTS asserted; a pseudo-terminal has no CTS line (the loader reads it as high)");
        break;
      case TraceKind::kOutputHeld: Note(event, "the recorded line held the loader's output; a pseudo-terminal does not"); break;
      case TraceKind::kPortOpenFailed: Note(event, "the recorded open failed; the pseudo-terminal opens"); break;
      // What the loader's next writes carry.
      case TraceKind::kRange:
      case TraceKind::kRangeAgain:
      case TraceKind::kBlock:
      case TraceKind::kSwitchBlock:
      case TraceKind::kBlockPiece:
      case TraceKind::kSwitchPayload:
      case TraceKind::kSwitchPayloadRequested:
      case TraceKind::kZeroPadding:
      case TraceKind::kSyncBootBlock:
      case TraceKind::kSwitchHeader:
      case TraceKind::kReplyAck:
      case TraceKind::kReplyCrcError:
      case TraceKind::kReplyNak:
      case TraceKind::kLengthAck:
      case TraceKind::kLengthNak:
      case TraceKind::kNotWritten:
      case TraceKind::kImageLoaded: return writes_.Step(event, error_);
      // The loader's own reasoning: what it does about it shows in its writes, opens and end.
      case TraceKind::kPortClosed:
      case TraceKind::kHeader:
      case TraceKind::kLengthRequest:
      case TraceKind::kUnwindAa:
      case TraceKind::kUnwindDamaged:
      case TraceKind::kUnfitRequest:
      case TraceKind::kOffsetRequest:
      case TraceKind::kAnnouncement:
      case TraceKind::kUnwindAnnouncement:
      case TraceKind::kNoRequest:
      case TraceKind::kSyncWaiting:
      case TraceKind::kSyncRejected:
      case TraceKind::kSyncGivenUp:
      case TraceKind::kSyncDone:
      case TraceKind::kSwitchStart:
      case TraceKind::kSwitchReopening:
      case TraceKind::kSwitchFallback:
      case TraceKind::kSwitchSilentBeforePayload:
      case TraceKind::kSwitchDone:
      case TraceKind::kSwitchAbandoned:
      case TraceKind::kSwitchFailed:
      case TraceKind::kTransferSilent:
      case TraceKind::kTransferEnds:
      case TraceKind::kRestart:
      case TraceKind::kPassAbandoned:
      case TraceKind::kResult:
      case TraceKind::kCtsWatch:
      case TraceKind::kCtsNotAsserted:
      case TraceKind::kDropped: break;
      case TraceKind::kCount: return false;
    }
    return true;
  }

  void Note(const TraceEvent& event, const char* text) {
    plan_->notes.push_back(Format("event %d (%s ms): %s", event.number, event.stamp.c_str(), text));
  }

  // The chip's bytes that the loader found already waiting where it looked (an input flush, the
  // count before a length request) must be on the line by then, although the loader read them
  // only later: they go out with the chip's write before them. Where that write went out early
  // itself, found waiting at an earlier look that did not count these, they go out right after
  // the loader's first write that followed it instead: they were not there at that look.
  void MarkWaiting() {
    SplitWaiting();
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      std::vector<std::size_t> claimed;
      if (raw_[i].flushed > 0) {
        std::size_t left = raw_[i].flushed;
        for (std::size_t j = i; j > 0 && left > 0 && raw_[j - 1].item.kind == ItemKind::kSend; --j) {
          left -= std::min(left, raw_[j - 1].item.bytes.size());
          if (raw_[j - 1].owner < 0) claimed.insert(claimed.begin(), j - 1);
        }
      }
      std::size_t left = raw_[i].waiting;
      for (std::size_t j = i + 1; j < raw_.size() && left > 0; ++j) {
        if (raw_[j].item.kind == ItemKind::kOpen) break;  // an open throws waiting bytes away
        if (raw_[j].item.kind != ItemKind::kSend) continue;
        left -= std::min(left, raw_[j].item.bytes.size());
        if (raw_[j].owner < 0) claimed.push_back(j);
      }
      if (claimed.empty()) continue;
      const long target = Target(raw_[i].waiting > 0 ? i : claimed.front());
      for (std::size_t j : claimed) {
        raw_[j].owner = static_cast<long>(i);
        raw_[j].item.us = target >= 0 ? raw_[static_cast<std::size_t>(target)].item.us : raw_[j].item.us;
        (target >= 0 ? raw_[static_cast<std::size_t>(target)].after : atStart_).push_back(j);
      }
    }
  }

  // A read may have taken bytes that were waiting together with some that came later: the chip's
  // bytes are split where the count of waiting bytes ends.
  void SplitWaiting() {
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      std::size_t left = raw_[i].waiting;
      for (std::size_t j = i + 1; j < raw_.size() && left > 0; ++j) {
        if (raw_[j].item.kind == ItemKind::kOpen) break;
        if (raw_[j].item.kind != ItemKind::kSend) continue;
        std::vector<std::uint8_t>& bytes = raw_[j].item.bytes;
        if (bytes.size() > left) {
          Raw rest = raw_[j];
          rest.item.bytes.erase(rest.item.bytes.begin(), rest.item.bytes.begin() + static_cast<long>(left));
          bytes.resize(left);
          raw_.insert(raw_.begin() + static_cast<long>(j) + 1, std::move(rest));
        }
        left -= raw_[j].item.bytes.size();
      }
    }
  }

  // Where bytes that were waiting before raw item `from` go: after the item returned (-1: first).
  long Target(std::size_t from) const {
    long firstWrite = -1;  // the loader's first write after the stop
    for (std::size_t j = from; j > 0; --j) {
      const Raw& raw = raw_[j - 1];
      const auto at = static_cast<long>(j - 1);
      if (raw.item.kind == ItemKind::kExpect) {
        firstWrite = at;
      } else if (raw.item.kind == ItemKind::kSend) {
        return raw.owner < 0 || firstWrite < 0 ? at : firstWrite;
      } else if (raw.waiting > 0 || raw.flushed > 0) {
        return firstWrite < 0 ? at : firstWrite;
      } else if (raw.item.kind != ItemKind::kSilence || !raw.loss) {
        return at;  // an open, a silence, the end: nothing was waiting before it
      }
    }
    return firstWrite;
  }

  // The plan: the moved bytes where MarkWaiting put them, the chip's close where the line was lost.
  void Order() {
    for (std::size_t j : atStart_) Emit(j);
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i].owner < 0) Emit(i);
    }
  }

  void Emit(std::size_t index) {
    Raw& raw = raw_[index];
    std::vector<PlanItem>& items = plan_->items;
    if (raw.loss && !closed_) {
      closed_ = true;
      PlanItem close;
      close.kind = ItemKind::kClose;
      close.event = raw.item.event;
      // A write that broke off on the loss came after it: the close goes before it.
      if (!items.empty() && items.back().kind == ItemKind::kExpect && lastStoppedAfter_ >= 0) {
        const auto kept = static_cast<std::size_t>(lastStoppedAfter_);
        if (kept == 0) {
          items.pop_back();
        } else {
          items.back().count = kept;
          if (items.back().bytes.size() > kept) items.back().bytes.resize(kept);
          items.back().whole = items.back().bytes.size() == kept;
        }
      }
      close.us = items.empty() ? 0 : items.back().us;
      items.push_back(close);
    }
    if (raw.item.kind == ItemKind::kExpect) lastStoppedAfter_ = raw.stoppedAfter;
    const bool marker = raw.item.kind == ItemKind::kSilence && (raw.loss || raw.flushed > 0 || raw.waiting > 0);
    if (!marker) items.push_back(raw.item);
    for (std::size_t j : raw.after) Emit(j);
  }

  const Trace& trace_;
  Plan* plan_;
  std::string* error_;
  LoaderWrites writes_;
  std::vector<Raw> raw_;
  long lastStoppedAfter_ = -1;
  std::vector<std::size_t> atStart_;  // moved kSends that go first
  bool closed_ = false;
};

}  // namespace

bool BuildPlan(const Trace& trace, const std::vector<std::uint8_t>* image, Plan* plan, std::string* error) {
  plan->trace = &trace;
  plan->items.clear();
  plan->notes.clear();
  plan->imageBytesChecked = 0;
  plan->complete = true;
  plan->endsAt = 0;
  error->clear();
  return Builder(trace, image, plan, error).Build();
}

}  // namespace replay
