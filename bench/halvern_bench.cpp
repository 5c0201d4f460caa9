// Hot paths of the tray's core: decoding the daemon's replies, the menu key, and one unchanged
// poll cycle against a loopback HTTP server (in this process, or in a forked child so that the
// measured CPU is the client's alone).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/address.h"
#include "daemon/daemon_client.h"
#include "daemon/decode.h"
#include "daemon/listener.h"
#include "menu/content.h"
#include "status/status_poller.h"

namespace {

using namespace halvern;

std::string fixture(const char* name) {
  const std::filesystem::path path = std::filesystem::path(HALVERN_BENCH_DATA) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& state_body() {
  static const std::string body = fixture("state.json");
  return body;
}
const std::string& harnesses_body() {
  static const std::string body = fixture("harnesses.json");
  return body;
}
const std::string& connect_body() {
  static const std::string body = fixture("connect.json");
  return body;
}

void serve_fixtures(httplib::Server& server) {
  server.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(state_body(), "application/json");
  });
  server.Get("/api/harnesses", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(harnesses_body(), "application/json");
  });
  server.Get("/api/connect", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(connect_body(), "application/json");
  });
  // Without it the reply's head and body wait on the client's delayed ACK (~40 ms a request).
  server.set_tcp_nodelay(true);
  // One connection for the whole run, as with a daemon that keeps it alive between cycles.
  server.set_keep_alive_max_count(1u << 30);
  server.set_keep_alive_timeout(3600);
}

std::filesystem::path bench_home;

void point_at(int port) {
  std::ofstream(bench_home / ".halvern" / "daemon.addr", std::ios::trunc)
      << "http://127.0.0.1:" << port << "\n";
}

// A server in a child process, forked before any thread exists. The child stops serving when
// the parent's end of `lifeline` closes, so it never outlives the benchmark.
struct ChildServer {
  pid_t pid = -1;
  int port = 0;
  int lifeline = -1;

  void start() {
    int port_pipe[2], life_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(life_pipe[1]);
      httplib::Server server;
      serve_fixtures(server);
      const int bound = server.bind_to_any_port("127.0.0.1");
      if (::write(port_pipe[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
      ::close(port_pipe[1]);
      std::thread watch([&server, fd = life_pipe[0]] {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
      });
      server.listen_after_bind();
      watch.join();
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(life_pipe[0]);
    lifeline = life_pipe[1];
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("child");
    ::close(port_pipe[0]);
  }

  void stop() {
    if (pid <= 0) return;
    ::close(lifeline);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

ChildServer child_server;

struct CpuSeconds {
  double user = 0, system = 0;
};

CpuSeconds process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
          usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

void BM_DecodeState(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(decode_state(state_body()));
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(state_body().size()));
}
BENCHMARK(BM_DecodeState);

void BM_DecodeHarnesses20(benchmark::State& bench) {
  if (!decode_harnesses(harnesses_body()) || decode_harnesses(harnesses_body())->size() != 20) {
    bench.SkipWithError("fixture does not decode to 20 harnesses");
  }
  for (auto _ : bench) benchmark::DoNotOptimize(decode_harnesses(harnesses_body()));
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(harnesses_body().size()));
}
BENCHMARK(BM_DecodeHarnesses20);

void BM_DecodeConnect(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(decode_connect(connect_body()));
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(connect_body().size()));
}
BENCHMARK(BM_DecodeConnect);

void BM_MenuFingerprint(benchmark::State& bench) {
  const auto state = decode_state(state_body());
  const auto harnesses = decode_harnesses(harnesses_body());
  const auto connect = decode_connect(connect_body());
  if (!state || !harnesses || !connect) bench.SkipWithError("fixtures do not decode");
  const std::vector<Harness> list = harnesses.value_or(std::vector<Harness>{});
  for (auto _ : bench) benchmark::DoNotOptimize(menu_fingerprint(tray_view(state, list, connect)));
}
BENCHMARK(BM_MenuFingerprint);

void BM_MenuItems(benchmark::State& bench) {
  const auto state = decode_state(state_body());
  const auto harnesses = decode_harnesses(harnesses_body()).value_or(std::vector<Harness>{});
  const auto connect = decode_connect(connect_body());
  for (auto _ : bench) benchmark::DoNotOptimize(menu_items(state, harnesses, connect));
}
BENCHMARK(BM_MenuItems);

// Read three times a cycle: the address is never cached.
void BM_DaemonUrl(benchmark::State& bench) {
  point_at(7777);
  for (auto _ : bench) benchmark::DoNotOptimize(daemon_url());
}
BENCHMARK(BM_DaemonUrl);

// Who listens on the daemon's address: done before every request, so three times a cycle. The
// kernel's tables are as long as the machine's sockets are many.
void BM_DaemonListenerCheck(benchmark::State& bench) {
  point_at(7777);
  const std::string url = daemon_url();
  for (auto _ : bench) benchmark::DoNotOptimize(check_daemon_listener(url));
}
BENCHMARK(BM_DaemonListenerCheck);

// The cycle the poller runs every 5 s while nothing the menu shows changes: three GETs over the
// kept-alive connection, three reads of the address file and of the listener tables, decoding, the
// key and its comparison.
void unchanged_cycles(benchmark::State& bench) {
  DaemonClient client;
  std::string last = menu_fingerprint(tray_view(std::nullopt, {}, std::nullopt));
  if (!poll_cycle(client, last) || last.find("studio-mbp") == std::string::npos) {
    bench.SkipWithError("the server's replies did not make a menu");
    return;
  }
  const CpuSeconds before = process_cpu();
  for (auto _ : bench) {
    if (poll_cycle(client, last)) bench.SkipWithError("an unchanged cycle changed the menu");
  }
  const CpuSeconds after = process_cpu();
  const double per_cycle_us = 1e6 / static_cast<double>(bench.iterations());
  bench.counters["proc_user_us"] = (after.user - before.user) * per_cycle_us;
  bench.counters["proc_sys_us"] = (after.system - before.system) * per_cycle_us;
  bench.counters["proc_cpu_us"] =
      (after.user - before.user + after.system - before.system) * per_cycle_us;
}

// Server threads in this process: "CPU" is this thread's (the client's) time, the proc_ counters
// add the server's work.
void BM_UnchangedCycleInProcessServer(benchmark::State& bench) {
  httplib::Server server;
  serve_fixtures(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  point_at(port);
  unchanged_cycles(bench);
  server.stop();
  thread.join();
}
BENCHMARK(BM_UnchangedCycleInProcessServer)->Unit(benchmark::kMicrosecond);

// Server in a child process: both the thread CPU and the proc_ counters are the client's alone.
void BM_UnchangedCycleServerProcess(benchmark::State& bench) {
  point_at(child_server.port);
  unchanged_cycles(bench);
}
BENCHMARK(BM_UnchangedCycleServerProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/halvern-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  bench_home = pattern;
  std::filesystem::create_directories(bench_home / ".halvern");
  ::setenv("HOME", pattern, 1);
  ::signal(SIGPIPE, SIG_IGN);
  state_body(), harnesses_body(), connect_body();
  child_server.start();

  benchmark::Initialize(&argc, argv);
  int status = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  child_server.stop();
  std::error_code ec;
  std::filesystem::remove_all(bench_home, ec);
  return status;
}
