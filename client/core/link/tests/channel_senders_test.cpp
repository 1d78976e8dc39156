// The payload senders of one link over a real loopback connection, sharing the writer and
// the stats as the runner has them share: each queued payload becomes one frame on its own
// channel, in queue order, and only the file sender's frames count as uploads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/core/link/mux_session.hpp"
#include "client/core/runtime/runtime.hpp"
#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace qm::mux {
namespace {

Payload bytes(std::string_view s) { return Payload(s.begin(), s.end()); }

// The three senders write to one connection at the same time, so the order of frames between
// channels is open. The test therefore compares per channel, where queue order must hold.
TEST(ChannelSenders, EachPayloadIsOneFrameOnItsChannelAndOnlyFileFramesCountAsUploads) {
  rt::Runtime runtime;
  auto h = runtime.handle();
  // Port 0 lets the system pick a free port, which the client then reads from `local_endpoint()`.
  tcp::acceptor acceptor(rt::executor_of(h), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(rt::executor_of(h));
  tcp::socket peer(rt::executor_of(h));
  // Connecting before accepting on one thread works because the listening socket queues the
  // connection.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  auto writer = std::make_shared<MuxWriter>(MuxStream::plain(std::move(client)), [](std::optional<std::string>) {});
  auto stats = std::make_shared<MuxStats>();

  auto [clip_tx, clip_rx] = rt::make_channel<Payload>(kPayloadQueueCapacity);
  auto [file_tx, file_rx] = rt::make_channel<Payload>(kPayloadQueueCapacity);
  auto [chat_tx, chat_rx] = rt::make_channel<Payload>(kPayloadQueueCapacity);
  auto clipboard = rt::spawn(h, mux_clipboard_sender_task(std::move(clip_rx), writer), "clipboard");
  auto file = rt::spawn(h, mux_file_sender_task(std::move(file_rx), writer, stats), "file");
  auto chat = rt::spawn(h, mux_chat_sender_task(std::move(chat_rx), writer), "chat");

  const std::map<std::uint8_t, std::vector<std::string>> sent = {
      {kClipboardChannel, {"a clipboard envelope", "and a second, longer clipboard envelope"}},
      {kFileChannel, {"file bytes"}},
      {kChatChannel, {R"({"text":"a chat message that is longer than the file's"})"}},
  };
  std::size_t frames_sent = 0;
  for (const auto& [channel, texts] : sent) {
    auto& tx = channel == kClipboardChannel ? clip_tx : channel == kFileChannel ? file_tx : chat_tx;
    for (const auto& t : texts) {
      // `try_send` does not wait for room, so a full queue would fail the test here.
      ASSERT_TRUE(tx.try_send(bytes(t)).ok());
      ++frames_sent;
    }
  }

  auto reader = rt::spawn(h, [&]() -> rt::Task<std::map<std::uint8_t, std::vector<std::string>>> {
    std::map<std::uint8_t, std::vector<std::string>> got;
    // Reads exactly as many frames as were queued. The connection stays open, so a loop that read
    // until the end of the stream would hang.
    for (std::size_t i = 0; i < frames_sent; ++i) {
      auto frame = co_await read_mux_frame(peer);
      if (!frame || !frame.value()) break;
      got[frame.value()->channel].emplace_back(frame.value()->payload.begin(), frame.value()->payload.end());
    }
    co_return got;
  });
  auto got = reader.blocking_join().value;
  // The queues' sending ends are still alive, so the senders would go on waiting for payloads;
  // they are aborted instead.
  clipboard.abort();
  file.abort();
  chat.abort();

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);
  // The count covers the frame header as well as the payload: 10 bytes of text plus
  // `kFrameHeaderBytes`.
  EXPECT_EQ(stats->file_upload_bytes.load(), std::string("file bytes").size() + kFrameHeaderBytes);
  EXPECT_EQ(stats->file_upload_frames.load(), 1u);
  EXPECT_EQ(stats->vnc_in_bytes.load(), 0u);
  EXPECT_EQ(stats->file_download_bytes.load(), 0u);
}

}  // namespace
}  // namespace qm::mux
