// What the relay's Linear proxy adds on loopback. Run: build/bench/relay/bench_relay_proxy
//   BM_GraphqlDirect      a small GraphQL call straight to a Linear stand-in (kept-alive)
//   BM_GraphqlViaRelay    the same call through /v1/linear/graphql: the difference of the two
//                         medians is what the proxy adds
//   BM_McpFirstEvent      a tool call answered as an event stream: the time from the stand-in
//                         writing its first event to the machine receiving it through the relay
// Each repeated (--benchmark_repetitions, default 5 here); read the median rows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench_world.h"

namespace {

using namespace kep;
using namespace kep::relayd;
using Clock = std::chrono::steady_clock;

const std::string kMachineToken = crypto::sha256Hex("bench-proxy-machine");
constexpr const char* kAnswer = R"({"data":{"viewer":{"id":"app-user","name":"kep"}}})";

std::atomic<long long> g_written_ns{0};  // when the stand-in wrote the first event

long long nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct World {
  httplib::Server linear;
  std::thread linear_thread;
  int linear_port = 0;
  std::unique_ptr<bench::BenchRelay> relay;
  int relay_port = 0;

  World() {
    linear.Post("/graphql", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-RateLimit-Requests-Remaining", "4999");
      res.set_content(kAnswer, "application/json");
    });
    linear.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
        const std::string ev = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
        g_written_ns = nowNs();
        sink.write(ev.data(), ev.size());
        sink.done();
        return true;
      });
    });
    // As Linear's own servers: small writes leave at once (Nagle's delay, met with a delayed
    // acknowledgement, would add 40 ms to every call and say nothing about the relay).
    linear.set_tcp_nodelay(true);
    linear_port = linear.bind_to_any_port("127.0.0.1");
    linear_thread = std::thread([this] { linear.listen_after_bind(); });
    while (!linear.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    relay = std::make_unique<bench::BenchRelay>("http://127.0.0.1:" + std::to_string(linear_port));
    // One machine of the organization, whose token the benchmarks use.
    (void)relay->store().createMachine(relay->seeded.org, relay->seeded.person, crypto::sha256Hex(kMachineToken),
                                       service::nowMillis());
    relay->start();
    relay_port = relay->port;
  }
  ~World() {
    relay.reset();
    linear.stop();
    linear_thread.join();
  }
};

World& world() {
  static World w;
  return w;
}

const std::string kQuery = R"({"query":"query { viewer { id name } }","variables":{}})";

void graphql(benchmark::State& state, bool via_relay) {
  World& w = world();
  httplib::Client cli("127.0.0.1", via_relay ? w.relay_port : w.linear_port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers h = {{"Authorization", "Bearer " + (via_relay ? kMachineToken : std::string("bench-app-token"))}};
  const std::string path = via_relay ? "/v1/linear/graphql" : "/graphql";
  for (auto _ : state) {
    auto res = cli.Post(path, h, kQuery, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
}

void BM_GraphqlDirect(benchmark::State& state) { graphql(state, false); }
void BM_GraphqlViaRelay(benchmark::State& state) { graphql(state, true); }

void BM_McpFirstEvent(benchmark::State& state) {
  World& w = world();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})";
  const std::string req = "POST /v1/linear/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kMachineToken +
                          "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(w.relay_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  char buf[8192];
  for (auto _ : state) {
    g_written_ns = 0;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      state.SkipWithError("send");
      break;
    }
    std::string got;
    long long first_ns = 0;
    // The event, then the stream's end (the last chunk), on the kept-alive connection.
    while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (first_ns == 0 && got.find("data: ") != std::string::npos) first_ns = nowNs();
    }
    if (first_ns == 0 || g_written_ns == 0) {
      state.SkipWithError("no event");
      break;
    }
    state.SetIterationTime(static_cast<double>(first_ns - g_written_ns.load()) / 1e9);
  }
  ::close(fd);
}

BENCHMARK(BM_GraphqlDirect)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphqlViaRelay)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpFirstEvent)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
