/*
 * Checks the shared board that holds transfer records, notices, an alert and audit lines, along
 * with the texts built for them. Most tests fill a SharedTransferBoard through insert_transfer,
 * let transfers fail or end, and then read the lists back. New records go to the front of their
 * list, while notices and audit lines are added at the back. The remaining tests cover plain
 * helpers: error texts, byte sizes, upload ids and display names.
 */
#include "client/core/files/transfer_board.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"

namespace qm {
namespace {

// Without a status the record is pending, the default state of TransferStatus.
TransferRecord record(std::string id, std::string name, TransferDirection dir, TransferStatus st = {}) {
  TransferRecord r;
  r.transfer_id = std::move(id);
  r.filename = std::move(name);
  r.direction = dir;
  r.status = std::move(st);
  return r;
}

TEST(TransferBoard, FailureReasonsBecomeUserTexts) {
  struct Case {
    std::string_view reason;
    std::string_view text;
  };
  // Reasons are trimmed first, Unicode blanks included, and then matched with case. Details may
  // follow "over-ui-cap", but a known reason inside a longer sentence does not count, so "offer
  // send failed (connection closed)" stays as it is. Unknown reasons pass through unchanged and a
  // blank one gets a general text.
  const Case cases[] = {
      {" seq-gap\n", "The transfer stream arrived out of order. Retry the upload."},
      {"SEQ-GAP", "SEQ-GAP"},
      {"sha256 mismatch", "The file integrity check failed. Retry the transfer."},
      {"sha256-mismatch", "The file integrity check failed. Retry the transfer."},
      {"over-ui-cap:104857601>104857600", "The file is larger than the local transfer limit."},
      {"over-ui-ca", "over-ui-ca"},
      {"over-wire-cap", "The file is larger than the Quillmarsh transfer limit."},
      {"offer send failed (connection closed)", "offer send failed (connection closed)"},
      {"connection closed", "The connection closed before the transfer finished."},
      {"  ", "The transfer failed without a detailed reason."},
      {"\u00a0no-ability\u3000", "Upload or download is disabled by this session policy."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_user_text(c.reason), c.text) << c.reason;
}

TEST(TransferBoard, FailureMarksOnlyTheNewestRecordAndNamesIt) {
  SharedTransferBoard b;
  // Two records share the id "a". The later one stands at index 0 and is the only one the failure
  // may change.
  insert_transfer(b, record("a", "old.txt", TransferDirection::Download));
  insert_transfer(b, record("a", "report.pdf", TransferDirection::Download));
  record_transfer_failure(b, "a", "sha256 mismatch");
  // No record has this id, so the notice uses the id itself in place of a file name.
  record_transfer_failure(b, "nx-9-1", "server-aborted");
  ASSERT_EQ(b.board.transfers.size(), 2u);
  EXPECT_EQ(b.board.transfers[0].status,
            TransferStatus::failed("The file integrity check failed. Retry the transfer."));
  EXPECT_EQ(b.board.transfers[1].status, TransferStatus::pending());
  ASSERT_EQ(b.board.notices.size(), 2u);
  EXPECT_EQ(b.board.notices[0], "Download failed for report.pdf: The file integrity check failed. Retry the transfer.");
  EXPECT_EQ(b.board.notices[1], "Upload failed for nx-9-1: The server stopped the transfer before it completed.");
  // The failed download is also the alert shown over the session.
  ASSERT_TRUE(b.board.alert);
  // The upload failure came later and has not replaced the alert.
  EXPECT_EQ(b.board.alert->text, b.board.notices[0]);
}

// What the drawer should show at once wakes whoever draws it, with the board unlocked;
// byte counts and audit lines wait for the next frame.
TEST(TransferBoard, RecordsStatesAndNoticesAnnounceThemselvesUnlocked) {
  SharedTransferBoard b;
  int calls = 0;
  bool locked_during_call = false;
  // Counts the announcements and checks during each one whether the board's mutex is free, since a
  // drawer that is woken will want to lock it.
  b.on_change = [&] {
    ++calls;
    std::unique_lock<std::mutex> probe(b.mutex, std::try_to_lock);
    if (!probe.owns_lock()) locked_during_call = true;
  };
  insert_transfer(b, record("a", "report.pdf", TransferDirection::Upload));
  EXPECT_EQ(calls, 1);
  // A failure changes the record and adds a notice, yet it is announced only once.
  record_transfer_failure(b, "a", "server-aborted");
  EXPECT_EQ(calls, 2);
  push_notice(b, "downloads dir set");
  EXPECT_EQ(calls, 3);
  push_audit_line(b, "channel4: PASS accept received id=a");
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(locked_during_call);
}

TEST(TransferBoard, ListsAreCappedWhenPushed) {
  SharedTransferBoard b;
  // Of n0 to n39 the last 32 stay, so n8 is the oldest left: the cap drops from the front.
  for (int i = 0; i < 40; ++i) push_notice(b, "n" + std::to_string(i));
  for (std::size_t i = 0; i < kMaxAuditLines + 5; ++i) push_audit_line(b, "a" + std::to_string(i));
  ASSERT_EQ(b.board.notices.size(), kMaxNotices);
  EXPECT_EQ(b.board.notices.front(), "n8");
  EXPECT_EQ(b.board.notices.back(), "n39");
  ASSERT_EQ(b.board.audit_lines.size(), kMaxAuditLines);
  EXPECT_EQ(b.board.audit_lines.back(), "a" + std::to_string(kMaxAuditLines + 4));
}

TEST(TransferBoard, LiveCountsBothDirectionsPendingAndActive) {
  SharedTransferBoard b;
  // Only the first two count, one active and one pending by default; done and failed transfers are
  // over.
  insert_transfer(b, record("1", "a", TransferDirection::Upload, TransferStatus::active()));
  insert_transfer(b, record("2", "b", TransferDirection::Download));
  insert_transfer(b, record("3", "c", TransferDirection::Upload, TransferStatus::done()));
  insert_transfer(b, record("4", "d", TransferDirection::Upload, TransferStatus::failed("x")));
  EXPECT_EQ(live_transfer_count(b.board), 2u);
}

// The session's end fails what is still in flight, once, and tells every transfer the
// end cut off (also those whose own thread noticed first), newest first, names capped.
TEST(TransferBoard, TheSessionsEndFailsWhatIsInFlightAndTellsWhatItCutOff) {
  SharedTransferBoard b;
  int calls = 0;
  b.on_change = [&] { ++calls; };
  insert_transfer(b, record("done", "kept.txt", TransferDirection::Download, TransferStatus::done()));
  insert_transfer(b, record("refused", "refused.txt", TransferDirection::Upload, TransferStatus::failed("x")));
  insert_transfer(b, record("up", "up.txt", TransferDirection::Upload));
  // This one has failed before the session's end is handled. It must be counted among the
  // interrupted, but not be failed a second time.
  record_transfer_interrupted(b, "up", "connection closed before the file finished uploading");
  for (int i = 0; i < 6; ++i) {
    // Odd numbers are active and even ones pending, so both live states are covered.
    insert_transfer(b, record("d" + std::to_string(i), "d" + std::to_string(i) + ".bin", TransferDirection::Download,
                              i % 2 ? TransferStatus::active() : TransferStatus::pending()));
  }
  const std::size_t notices = b.board.notices.size();
  // The inserts above announced themselves too; from here on only the end of the session is
  // counted.
  calls = 0;
  const InterruptedTransfers cut = end_transfers_in_flight(b);
  // The six downloads and "up" make 7. The names stop at five, newest first, so "d0.bin" and
  // "up.txt" appear only in the count.
  EXPECT_EQ(cut, (InterruptedTransfers{{"d5.bin", "d4.bin", "d3.bin", "d2.bin", "d1.bin"}, 7}));
  EXPECT_EQ(calls, 1);
  // Six notices and not seven, because "up" had failed already. The last one is for d0, the
  // oldest, as the records are gone through from the newest on.
  EXPECT_EQ(b.board.notices.size(), notices + 6);
  EXPECT_EQ(b.board.notices.back(), "Download failed for d0.bin: The connection closed before the transfer finished.");
  EXPECT_EQ(live_transfer_count(b.board), 0u);
  const TransferRecord* d0 = find_transfer(b.board.transfers, "d0");
  EXPECT_TRUE(d0->status.interrupted);
  EXPECT_EQ(d0->status.failure, "The connection closed before the transfer finished.");
  EXPECT_EQ(find_transfer(b.board.transfers, "done")->status, TransferStatus::done());
  // Failed is not the same as interrupted: a transfer refused earlier stays out of the count.
  EXPECT_FALSE(find_transfer(b.board.transfers, "refused")->status.interrupted);
  // The reason given first is kept and not overwritten by the general one.
  EXPECT_EQ(find_transfer(b.board.transfers, "up")->status.failure,
            "connection closed before the file finished uploading");

  // A second look (the file handler's end after the end watcher's) fails nothing again.
  EXPECT_EQ(end_transfers_in_flight(b), cut);
  EXPECT_EQ(b.board.notices.size(), notices + 6);

  EXPECT_EQ(interrupted_transfers_text({}), "");
  EXPECT_EQ(interrupted_transfers_text({{"a.txt"}, 1}), "1 transfer was interrupted: a.txt");
  EXPECT_EQ(interrupted_transfers_text({{"a", "b"}, 2}), "2 transfers were interrupted: a, b");
  // 7 in total less the 5 named gives "and 2 more".
  EXPECT_EQ(interrupted_transfers_text(cut), "7 transfers were interrupted: d5.bin, d4.bin, d3.bin, d2.bin, d1.bin and 2 more");
}

TEST(TransferBoard, ErrorTexts) {
  // 104857601 is one byte over the cap of 100 MiB, the smallest size that is refused.
  EXPECT_EQ(transfer_error_message({TransferError::OverUiCap{104857601, 104857600}}),
            "drop rejected \u2014 104857601 bytes is over the 104857600-byte UI cap");
  EXPECT_EQ(transfer_error_message({TransferError::TooManyConcurrent{4, 4}}),
            "too many transfers in flight (4 of 4); finish or cancel one first");
  EXPECT_EQ(transfer_error_message({TransferError::NotARegularFile{}}), "drop ignored \u2014 not a regular file");
  EXPECT_EQ(transfer_error_message({TransferError::NoUploadAbility{}}),
            "upload denied \u2014 your session lacks the file_upload ability");
  EXPECT_EQ(transfer_error_message({TransferError::Io{"No such file or directory (os error 2)"}}),
            "could not read file: No such file or directory (os error 2)");
  EXPECT_EQ(transfer_error_debug({TransferError::OverUiCap{5, 4}}), "OverUiCap { len: 5, cap: 4 }");
}

TEST(TransferBoard, ByteSizes) {
  // The unit is chosen before rounding, so 1048575 stays in KiB and reads "1024.0 KiB". 1280 bytes
  // are exactly 1.25 KiB and print as "1.2".
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},         {1536, "1.5 KiB"},
      {1280, "1.2 KiB"},    {1048575, "1024.0 KiB"},   {1048576, "1.0 MiB"},      {104857600, "100.0 MiB"},
      {1073741824, "1.0 GiB"}, {5ULL * 1073741824, "5.0 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(TransferBoard, UploadIdsCountUpFromZero) {
  // Expects the first two ids of the process, so no other test that runs before this one in the
  // same process may ask for an upload id.
  const std::string a = next_upload_transfer_id();
  const std::string b = next_upload_transfer_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("nx-0-[0-9]{16,}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("nx-1-[0-9]{16,}"))) << b;
}

TEST(TransferBoard, DisplayNamesHideControlCharacters) {
  // The length 7 is given because the text holds a NUL. NUL and escape each become "_", while the
  // rest of the terminal sequence stays as harmless text.
  EXPECT_EQ(display_name(std::string("a\0b\x1b[2J", 7)), "a_b_[2J");
  // A name of megabytes keeps its first 200 bytes, on a character boundary.
  std::string huge;
  while (huge.size() < (16u << 20)) huge += "\u00e9\n";
  const std::string shown = display_name(huge);
  EXPECT_LE(shown.size(), 200u);
  // A UTF-8 character has at most 4 bytes, so backing up to a boundary gives away at most 3 of the
  // 200.
  EXPECT_GE(shown.size(), 197u);
  EXPECT_TRUE(is_valid_utf8(shown)) << shown;
}

// A workspace's own reason of any length is kept (in the record, the notice, the alert and
// the audit) in its first few hundred characters, and the download's name in its first 80,
// so that the reason follows it in the banner.
TEST(TransferBoard, APeersLongReasonsAndNamesAreKeptShort) {
  SharedTransferBoard board;
  insert_transfer(board, record("t1", std::string(5000, 'n'), TransferDirection::Download));
  // The opening words are 19 characters long, which is the 19 taken off the limit below.
  const std::string reason = "the workspace says " + std::string(1 << 20, 'r');
  record_transfer_failure(board, "t1", reason);
  push_audit_line(board, "channel4: FAIL reject received id=" + std::string(1 << 20, 'i'));
  std::lock_guard<std::mutex> lock(board.mutex);
  // The ellipsis comes on top of the limit, so a cut text has kShownTextMaxChars + 1 characters.
  const std::string kept = "the workspace says " + std::string(kShownTextMaxChars - 19, 'r') + "\u2026";
  EXPECT_EQ(board.board.transfers[0].status.failure, kept);
  const std::string notice = "Download failed for " + std::string(80, 'n') + "\u2026: the workspace says rrr";
  EXPECT_EQ(board.board.alert->text.substr(0, notice.size()), notice);
  // The alert joins a shortened name and a shortened reason and may therefore pass the limit for
  // one text; the notice is that same text shortened once more.
  EXPECT_EQ(board.board.notices.back(), shown_text(board.board.alert->text));
  EXPECT_LE(utf8::count(board.board.alert->text), 2 * kShownTextMaxChars);
  EXPECT_EQ(utf8::count(board.board.audit_lines.back()), kShownTextMaxChars + 1);
}

}  // namespace
}  // namespace qm
