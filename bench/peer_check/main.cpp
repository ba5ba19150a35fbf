// peer_check_bench [CONNECTIONS] [ROUNDS]: what the peer check costs a new
// connection. A loopback listener accepts connections from a client thread
// in this process; each connection gets one byte and is closed (the client
// resets it, so no TIME_WAIT piles up). Rounds alternate between accepting
// as is and running web::PeerCheck::Admit on each connection first, and the
// median connections per second of each are printed, with the cost of one
// web::PeerUid lookup on a live connection.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include "app/web/peer_check.hpp"

namespace net = boost::asio;
using net::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

double round(tcp::acceptor& acceptor, web::PeerCheck* check, int connections) {
  net::io_context& io = static_cast<net::io_context&>(acceptor.get_executor().context());
  const auto port = acceptor.local_endpoint().port();
  int refused = 0;
  std::thread server([&] {
    for (int i = 0; i < connections; ++i) {
      tcp::socket s(io);
      acceptor.accept(s);
      char answer = 'y';
      if (check != nullptr && !check->Admit(s.local_endpoint(), s.remote_endpoint()).Allowed) answer = 'n', ++refused;
      boost::system::error_code ec;
      net::write(s, net::buffer(&answer, 1), ec);
    }
  });
  const auto start = clock_type::now();
  for (int i = 0; i < connections; ++i) {
    tcp::socket c(io);
    c.connect({net::ip::make_address("127.0.0.1"), port});
    char answer;
    net::read(c, net::buffer(&answer, 1));
    c.set_option(net::socket_base::linger(true, 0));
    c.close();
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  server.join();
  if (refused != 0) std::fprintf(stderr, "refused %d connections\n", refused);
  return connections / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  web::PeerCheck check(::geteuid(), {});

  std::vector<double> without, with;
  for (int r = 0; r < rounds; ++r) {
    without.push_back(round(acceptor, nullptr, connections));
    with.push_back(round(acceptor, &check, connections));
  }

  // One lookup on a connection that stays open.
  tcp::socket client(io), accepted(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(accepted);
  const int lookups = 20000;
  const auto start = clock_type::now();
  for (int i = 0; i < lookups; ++i) {
    if (!web::PeerUid(accepted.local_endpoint(), accepted.remote_endpoint()).Ok()) return 1;
  }
  const double lookupMicros = std::chrono::duration<double, std::micro>(clock_type::now() - start).count() / lookups;

  const double a = median(without), b = median(with);
  std::printf("new loopback connections, %d per round, median of %d rounds, %u cores\n", connections, rounds,
              std::thread::hardware_concurrency());
  std::printf("  without the peer check: %8.0f connections/s\n", a);
  std::printf("  with the peer check:    %8.0f connections/s  (%+.1f%%)\n", b, (b / a - 1) * 100);
  std::printf("  one sock_diag lookup:   %8.1f us\n", lookupMicros);
  return 0;
}
