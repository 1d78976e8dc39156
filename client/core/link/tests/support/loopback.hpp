#pragma once
// A session stream over a real loopback connection, for the link's tests: the client's
// end as a MuxStream, the other end a plain socket that plays the workspace.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "client/core/link/mux_stream.hpp"

namespace qm::mux::test {

inline std::pair<std::shared_ptr<MuxStream>, tcp::socket> loopback_stream(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket peer(io);
  acceptor.accept(peer);
  return {MuxStream::plain(std::move(client)), std::move(peer)};
}

}  // namespace qm::mux::test
