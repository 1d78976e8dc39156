#pragma once
// A session stream over a real loopback connection, for the link's tests: the client's
// end as a MuxStream, the other end a plain socket that plays the workspace.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "client/core/link/mux_stream.hpp"

namespace qm::mux::test {

// `client_fd`, when given, gets the client end's descriptor, for a test that makes a call
// on the socket itself.
inline std::pair<std::shared_ptr<MuxStream>, tcp::socket> loopback_stream(asio::io_context& io,
                                                                          int* client_fd = nullptr) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  if (client_fd != nullptr) *client_fd = client.native_handle();
  tcp::socket peer(io);
  acceptor.accept(peer);
  return {MuxStream::plain(std::move(client)), std::move(peer)};
}

}  // namespace qm::mux::test
