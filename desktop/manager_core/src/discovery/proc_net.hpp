#pragma once
// The manager's names for the contract's /proc TCP table readers.
#include <lorq/platform/proc_net.hpp>

namespace lorq::manager {

using platform::endpoint_from_sockaddr;
using platform::endpoint_from_text;
using platform::kTcpEstablished;
using platform::kTcpListen;
using platform::parse_tcp_table;
using platform::peer_socket_inode;
using platform::process_holds_socket;
using platform::read_tcp_tables;
using platform::socket_owners;
using platform::TcpEndpoint;
using platform::TcpRow;

}  // namespace lorq::manager
