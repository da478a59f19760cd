#pragma once
// The manager's names for the contract's /proc TCP table readers.
#include <lorq/platform/proc_net.hpp>

namespace lorq::manager {

using contract::endpoint_from_sockaddr;
using contract::endpoint_from_text;
using contract::kTcpEstablished;
using contract::kTcpListen;
using contract::parse_tcp_table;
using contract::peer_socket_inode;
using contract::process_holds_socket;
using contract::read_tcp_tables;
using contract::socket_owners;
using contract::TcpEndpoint;
using contract::TcpRow;

}  // namespace lorq::manager
