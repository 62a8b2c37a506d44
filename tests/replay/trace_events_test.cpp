// Every kind of the trace's vocabulary written by the loader's writer and read back by the
// replay's reader: the same kind, with the same fields.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "replay/trace_reader.h"
#include "support/child_process.h"
#include "trace/trace.h"

namespace {

// Each sample holds one event kind, the call that writes that event through the loader's trace
// writer, and the field texts the reader should recover from the written line, in order.
struct Sample {
  TraceKind kind;
  std::function<void()> write;
  std::vector<std::string> fields;
};

// Twenty bytes is more than the 16 a tx line shows, so the Sent sample ends in "..." while its
// count still reads back as 20.
const std::uint8_t kBytes[20] = {0xa5, 0x10, 0x00, 0xef, 0xff, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// Values at the edges of their fields: negative counts the loader prints, the largest offsets,
// free texts with the field separators of other kinds in them, control characters.
const std::vector<Sample>& Samples() {
  // The samples are built once and kept in one order, because the test writes them in this order
  // and then compares the read events by the same index. The checks at the end reach events 2 and
  // 28 by position, so inserting a sample before either shifts what they test.
  static const std::vector<Sample> samples = {
      {TraceKind::kReceived, [] { fw_upload_TraceReceived(kBytes, 3); }, {"a5 10 00"}},
      {TraceKind::kSent, [] { fw_upload_TraceSent(kBytes, 20); },
       {"20", "a5 10 00 ef ff 05 06 07 08 09 0a 0b 0c 0d 0e 0f ..."}},
      {TraceKind::kPortOpened,
       [] {
         // These free texts contain the ":" and "," that separate other forms' fields, and each
         // must come back whole as a single field. The -1 is read back later as a signed number.
         trace::PortOpened("reopen", "/dev/serial/by-id/usb adapter", 3000000, -1, "on",
                           "refused: another process holds it", "off before, now on", "CTS=1 DSR=0 DCD=0 RI=0 RTS=1 DTR=1");
       },
       {"reopen", "/dev/serial/by-id/usb adapter", "3000000", "-1", "on", "refused: another process holds it",
        "off before, now on", "CTS=1 DSR=0 DCD=0 RI=0 RTS=1 DTR=1"}},
      // A line break in a name from the command line would forge an event of its own.
      {TraceKind::kPortOpenFailed, [] { trace::PortOpenFailed("open", "/dev/tty\n 1.000 = exit status 0", "Can't set baud rate", ""); },
       {"open", "/dev/tty? 1.000 = exit status 0", "Can't set baud rate", ""}},
      {TraceKind::kPortClosed, [] { trace::PortClosed("/dev/ttyUSB0", 3, 12, "given back"); },
       {"/dev/ttyUSB0", "3", "12", "given back"}},
      {TraceKind::kCloseWithNoPort, [] { trace::CloseWithNoPort(255); }, {"255"}},
      {TraceKind::kPortLost, [] { trace::PortLost("No such device", 7); }, {"No such device", "7"}},
      {TraceKind::kPortLostOnWrite, [] { trace::PortLostOnWrite("Input/output error"); }, {"Input/output error"}},
      {TraceKind::kOutputHeld, [] { trace::OutputHeld(4095, 20000u, "not known", 8); }, {"4095", "20000", "not known", "8"}},
      {TraceKind::kInputFlushed, [] { trace::InputFlushed(std::size_t{2}); }, {"2"}},
      {TraceKind::kNoPortWait, [] { trace::NoPortWait(2000u); }, {"2000"}},
      {TraceKind::kSilence, [] { trace::Silence(2000u); }, {"2000"}},
      {TraceKind::kNoByte, [] { trace::NoByte(2000u); }, {"2000"}},
      {TraceKind::kSilencePart, [] { trace::SilencePart(std::size_t{1}, 2, 2000u); }, {"1", "2", "2000"}},
      {TraceKind::kNoMoreBytes, [] { trace::NoMoreBytes(std::size_t{0}, 4, 2000u); }, {"0", "4", "2000"}},
      {TraceKind::kNotWritten, [] { trace::NotWritten(16u); }, {"16"}},
      {TraceKind::kWriteStopped, [] { trace::WriteStopped(std::size_t{3}, 16u, "Resource temporarily unavailable"); },
       {"3", "16", "Resource temporarily unavailable"}},
      {TraceKind::kHeader, [] { trace::Header(0xa7, "offset-request", " (ignored: the run keeps the latched one)"); },
       {"a7", "offset-request", " (ignored: the run keeps the latched one)"}},
      {TraceKind::kNoHeader, [] { trace::NoHeader(20000u, 18446744073709551ull); }, {"20000", "18446744073709551"}},
      {TraceKind::kBlockPiece, [] { trace::BlockPiece("payload", 16u, 4096u); }, {"payload", "16", "4096"}},
      {TraceKind::kLengthAck, [] { trace::LengthAck(16u, " (found by resynchronising)"); },
       {"16", " (found by resynchronising)"}},
      {TraceKind::kLengthRequest, [] { trace::LengthRequest("a5 10 00 ef ff", 16u, 0xffefu, "valid"); },
       {"a5 10 00 ef ff", "16", "ffef", "valid"}},
      {TraceKind::kWaiting, [] { trace::Waiting(-5); }, {"-5"}},
      {TraceKind::kUnwindAa, [] { trace::UnwindAa(); }, {}},
      {TraceKind::kLengthNak, [] { trace::LengthNak(); }, {}},
      {TraceKind::kUnwindDamaged, [] { trace::UnwindDamaged(); }, {}},
      {TraceKind::kNoLengthRequest, [] { trace::NoLengthRequest(2000u); }, {"2000"}},
      {TraceKind::kUnfitRequest, [] { trace::UnfitRequest(7u); }, {"7"}},
      {TraceKind::kOffsetRequest,
       [] { trace::OffsetRequest("a7 10 00 ff ff ff ff 04 00 ad", 16u, 4294967295u, 0x0004u, 0xadu, 0x05u, "bad"); },
       {"a7 10 00 ff ff ff ff 04 00 ad", "16", "4294967295", "0004", "ad", "05", "bad"}},
      {TraceKind::kAnnouncement, [] { trace::Announcement("ab 34 12 01 9c", 0x1234u, 0x01u, 0x9cu, 0x9cu, "ok"); },
       {"ab 34 12 01 9c", "1234", "01", "9c", "9c", "ok"}},
      {TraceKind::kUnwindAnnouncement, [] { trace::UnwindAnnouncement(); }, {}},
      {TraceKind::kNoRequest, [] { trace::NoRequest(0x5au); }, {"5a"}},
      {TraceKind::kReplyAck, [] { trace::ReplyAck(); }, {}},
      {TraceKind::kReplyCrcError, [] { trace::ReplyCrcError(); }, {}},
      {TraceKind::kReplyNak, [] { trace::ReplyNak(4096u); }, {"4096"}},
      {TraceKind::kZeroPadding, [] { trace::ZeroPadding(36u); }, {"36"}},
      {TraceKind::kSyncWaiting, [] { trace::SyncWaiting(); }, {}},
      {TraceKind::kSyncRejected, [] { trace::SyncRejected(0x0004u, 1, 6); }, {"0004", "1", "6"}},
      {TraceKind::kSyncGivenUp, [] { trace::SyncGivenUp(0x0004u, 6); }, {"0004", "6"}},
      {TraceKind::kSyncBootBlock, [] { trace::SyncBootBlock(0u, 16u); }, {"0", "16"}},
      {TraceKind::kSyncDone, [] { trace::SyncDone(32u); }, {"32"}},
      {TraceKind::kImageLoaded, [] { trace::ImageLoaded(262144LL); }, {"262144"}},
      {TraceKind::kSwitchStart, [] { trace::SwitchStart(3000000, 115200); }, {"3000000", "115200"}},
      {TraceKind::kSwitchReopening, [] { trace::SwitchReopening(3000000, "on"); }, {"3000000", "on"}},
      {TraceKind::kSwitchFallback, [] { trace::SwitchFallback(3000000, 115200); }, {"3000000", "115200"}},
      {TraceKind::kSwitchBlock, [] { trace::SwitchBlock("03 00 00 00 34 00"); }, {"03 00 00 00 34 00"}},
      {TraceKind::kSwitchSilentBeforePayload, [] { trace::SwitchSilentBeforePayload(); }, {}},
      {TraceKind::kSwitchPayloadRequested, [] { trace::SwitchPayloadRequested(52u, "00 c6 2d 00"); },
       {"52", "00 c6 2d 00"}},
      {TraceKind::kSwitchHeader, [] { trace::SwitchHeader(); }, {}},
      {TraceKind::kSwitchPayload, [] { trace::SwitchPayload(64u, "00 c6 2d 00"); }, {"64", "00 c6 2d 00"}},
      {TraceKind::kSwitchDone, [] { trace::SwitchDone(3000000, ", on the second try after the fallback"); },
       {"3000000", ", on the second try after the fallback"}},
      {TraceKind::kSwitchAbandoned, [] { trace::SwitchAbandoned(); }, {}},
      {TraceKind::kSwitchFailed, [] { trace::SwitchFailed(); }, {}},
      {TraceKind::kBlock,
       [] { trace::Block(1024LL, 1u, 0x00100000u, 0x10u, 0x46u, 0xa3u, 0x04u, 0x92u, 32u, "end block: its header alone"); },
       {"1024", "1", "00100000", "00000010", "46", "a3", "04", "92", "32", "end block: its header alone"}},
      {TraceKind::kTransferSilent, [] { trace::TransferSilent(); }, {}},
      {TraceKind::kTransferEnds, [] { trace::TransferEnds(); }, {}},
      {TraceKind::kRestart, [] { trace::Restart(); }, {}},
      {TraceKind::kRange, [] { trace::Range(16u, -16LL, 4096u, 4080LL); }, {"16", "-16", "4096", "4080"}},
      {TraceKind::kRangeAgain, [] { trace::RangeAgain(32u); }, {"32"}},
      {TraceKind::kPassAbandoned, [] { trace::PassAbandoned(); }, {}},
      {TraceKind::kResult, [] { trace::Result(4); }, {"4"}},
      {TraceKind::kCtsWatch, [] { trace::CtsWatch(100, 1000); }, {"100", "1000"}},
      {TraceKind::kCtsAsserted, [] { trace::CtsAsserted(3ul); }, {"3"}},
      {TraceKind::kCtsNotAsserted, [] { trace::CtsNotAsserted(334552ul); }, {"334552"}},
      {TraceKind::kExitStatus, [] { trace::ExitStatus(255); }, {"255"}},
      {TraceKind::kEndedBySignal, [] { fw_upload_TraceSignal(SIGUSR1); }, {"10", "SIGUSR1"}},
      {TraceKind::kDropped, [] { trace::Dropped(std::size_t{3}); }, {"3"}},
  };
  return samples;
}

TEST(TraceEvents, EveryKindReadsBackAsWritten) {
  std::set<TraceKind> covered;
  // The set can only show that each kind from 0 up to kCount has at least one sample. A second
  // sample of the same kind would not fail here, though it would still be written and compared
  // below.
  for (const Sample& sample : Samples()) covered.insert(sample.kind);
  for (int k = 0; k < static_cast<int>(TraceKind::kCount); ++k) {
    EXPECT_EQ(1u, covered.count(static_cast<TraceKind>(k))) << kTraceEventForms[k].name << " has no sample";
  }

  // The trace goes to a real file in a temporary directory and is read back from disk.
  TempDir dir;
  const std::string path = dir.File("trace.txt");
  char program[] = "tarnstep";
  char* argv[] = {program};
  // The writer is driven in this order: Begin with the path and a one-word command line, then Open
  // with a default RunFiles, then each sample's call, then Finish and Stop. Only after that is the
  // file read.
  fw_upload_TraceBegin(path.c_str(), 1, argv);
  fw_upload_TraceOpen(RunFiles{});
  for (const Sample& sample : Samples()) sample.write();
  fw_upload_TraceFinish();
  fw_upload_TraceStop();

  replay::Trace trace;
  std::string error;
  // On failure, ReadTrace's message is printed with the assertion.
  ASSERT_TRUE(replay::ReadTrace(path, &trace, &error)) << error;
  // Exactly one read event must match each sample. Whatever Begin, Open and Finish write is not
  // counted among the events, and an event split or merged in writing would shift every later
  // comparison.
  ASSERT_EQ(Samples().size(), trace.events.size());
  for (std::size_t i = 0; i < trace.events.size(); ++i) {
    const replay::TraceEvent& event = trace.events[i];
    const Sample& sample = Samples()[i];
    // Failures below are labelled with the form's name, looked up in kTraceEventForms by the
    // sample's kind.
    SCOPED_TRACE(kTraceEventForms[static_cast<int>(sample.kind)].name);
    // On a kind mismatch, the raw line is shown.
    EXPECT_EQ(sample.kind, event.kind) << event.text;
    std::vector<std::string> fields;
    for (const replay::TraceField& field : event.fields) fields.push_back(field.text);
    EXPECT_EQ(sample.fields, fields);
    // A form's field names name its conversions, one each.
    const std::string names = kTraceEventForms[static_cast<int>(sample.kind)].fields;
    // Field names are separated by single spaces, so their count is the number of spaces plus one,
    // and an empty string means none. For example, "a b c" has two spaces and names three fields.
    EXPECT_EQ(sample.fields.size(), names.empty() ? 0 : std::count(names.begin(), names.end(), ' ') + 1) << names;
  }
  // Number reads a field by index as a number. Field 3 of the PortOpened event, the sample at
  // index 2, is the -1 passed as its fourth argument.
  EXPECT_EQ(-1, trace.events[2].Number(3));         // read back: -1
  // This is field 2 of the OffsetRequest sample at index 28, which must read back without
  // wrapping.
  EXPECT_EQ(4294967295, trace.events[28].Number(2)); // an offset request's largest offset
  // The hex on a received line is also decoded into the event's bytes.
  EXPECT_EQ((std::vector<std::uint8_t>{0xa5, 0x10, 0x00}), trace.events[0].bytes);
  // A sent line keeps the written count of 20, even though it shows only 16 bytes.
  EXPECT_EQ(20u, trace.events[1].count);
}

}  // namespace
