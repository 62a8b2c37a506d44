#include "chipsim/replay_plan.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "chipsim/replay_writes.h"
#include "chipsim/text.h"

namespace chipsim {

namespace {

// Steps after which the loader had waited in vain: the chip's next bytes keep their distance.
constexpr const char* kSilences[] = {"silence:", "no header byte within", "no length request within",
                                     "no byte:", "no more bytes:", "no port open:"};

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
      if (event.direction == '<') {
        Add(ItemKind::kSend, event).item.bytes = event.bytes;
      } else if (event.direction == '>') {
        if (!Sent(event)) return false;
      } else if (!Step(event)) {
        return false;
      }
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

  bool Sent(const TraceEvent& event) {
    return writes_.Write(event, &Add(ItemKind::kExpect, event).item, error_);
  }

  bool Step(const TraceEvent& event) {
    const std::string& text = event.text;
    unsigned long count = 0;
    int code = 0;
    for (const char* silence : kSilences) {
      if (StartsWith(text, silence)) Add(ItemKind::kSilence, event);
    }
    if ((StartsWith(text, "open ") || StartsWith(text, "reopen ")) && text.find(": rate ") != std::string::npos) {
      char flow[4] = {};
      PlanItem& item = Add(ItemKind::kOpen, event).item;
      item.reopen = text[0] == 'r';
      if (std::sscanf(text.c_str() + text.find(": rate "), ": rate %d asked, %d read back; flow control %3[a-z]",
                      &item.rate, &item.readBack, flow) != 3) {
        *error_ = Format("%s, line %d: an open without its rate and flow control", trace_.name.c_str(), event.number);
        return false;
      }
      item.flowControl = std::strcmp(flow, "on") == 0;
    } else if (writes_.Step(event, error_)) {
      return error_->empty();
    } else if (std::sscanf(text.c_str(), "input flushed: %lu bytes discarded", &count) == 1) {
      Add(ItemKind::kSilence, event).flushed = count;
    } else if (text.find(" bytes waiting before the next request is read") != std::string::npos &&
               std::sscanf(text.c_str(), "%lu", &count) == 1) {
      Add(ItemKind::kSilence, event).waiting = count;
    } else if (std::sscanf(text.c_str(), "write stopped after %lu of", &count) == 1) {
      for (auto it = raw_.rbegin(); it != raw_.rend(); ++it) {
        if (it->item.kind == ItemKind::kExpect) {
          it->stoppedAfter = static_cast<long>(count);
          break;
        }
      }
    } else if (StartsWith(text, "port lost")) {
      Add(ItemKind::kSilence, event).loss = true;
    } else if (std::sscanf(text.c_str(), "ended by signal %d", &code) == 1) {
      Add(ItemKind::kSignal, event).item.code = code;
      PlanItem& end = Add(ItemKind::kEnd, event).item;
      end.code = code;
      end.bySignal = true;
    } else if (std::sscanf(text.c_str(), "exit status %d", &code) == 1) {
      Add(ItemKind::kEnd, event).item.code = code;
    } else if (text == "close with no port open: the process ends with 255") {
      Add(ItemKind::kEnd, event).item.code = 255;
    } else if (StartsWith(text, "CTS watch: asserted")) {
      Note(event, "the recorded run saw CTS asserted; a pseudo-terminal has no CTS line (the loader reads it as high)");
    } else if (StartsWith(text, "output held:")) {
      Note(event, "the recorded line held the loader's output; a pseudo-terminal does not");
    } else if (StartsWith(text, "open ") && text.find(" failed: ") != std::string::npos) {
      Note(event, "the recorded open failed; the pseudo-terminal opens");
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
  error->clear();
  return Builder(trace, image, plan, error).Build();
}

}  // namespace chipsim
